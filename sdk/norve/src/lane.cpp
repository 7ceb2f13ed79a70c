#include "lane.hpp"

#include <utility>

#include "engine_clock.hpp"

namespace norve::detail {
namespace {

// The longest one poll waits; libcurl shortens it to its own next timeout.
constexpr int kLongestPollMs = 1000;
// libcurl's own limit ends a run about when it is due, with its own account of what had
// arrived; a run that outlives it by this much is ended here.
constexpr std::chrono::milliseconds kOutlivedBy{250};

// A multi handle that keeps at most one connection, with a working wake-up pair.
Result<CURLM*> newMulti() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Error::Plain("libcurl could not create a multi handle");
  for (auto ok : {NORVE_MULTI_SETOPT(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L),
                  NORVE_MULTI_SETOPT(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L),
                  NORVE_MULTI_SETOPT(multi, CURLMOPT_MAXCONNECTS, 1L)}) {
    if (!ok) {
      curl_multi_cleanup(multi);
      return ok.error();
    }
  }
  // libcurl goes on without its wake-up pair when it cannot make one (out of descriptors); a
  // stop would then wait for the next poll's end. Such a lane is refused instead.
  if (CURLMcode mc = curl_multi_wakeup(multi); mc != CURLM_OK) {
    curl_multi_cleanup(multi);
    return Error::Plain(std::string("libcurl could not make the wake-up pair of a connection (") +
                        curl_multi_strerror(mc) + "); out of file descriptors?");
  }
  return multi;
}

}  // namespace

Result<std::unique_ptr<Lane>> Lane::open(SocketBook::Totals* totals,
                                         const TransportSettings& transport) {
  std::unique_ptr<Lane> lane(new Lane());
  lane->book_.countInto(totals);
  auto multi = newMulti();
  if (!multi) return multi.error();
  lane->multi_ = *multi;
  auto transfer = Transfer::make(lane->book_, transport);
  if (!transfer) return transfer.error();
  lane->transfer_ = std::move(*transfer);
  return lane;
}

Lane::~Lane() {
  // The transfer goes first; the multi handle then closes the kept connection through the
  // socket book, which goes last.
  transfer_.reset();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

std::size_t Lane::connectionsOpened() const {
  return static_cast<std::size_t>(transfer_->connectionsOpened());
}

Result<LaneRun> Lane::run(const RunRequest& request, const std::stop_token& stop) {
  if (request.freshConnection) {
    // The kept connection is closed before a new one is opened in its place (libcurl's fresh
    // connect would keep it until the new one is cached): a lane never holds two.
    auto multi = newMulti();
    if (!multi) return multi.error();
    curl_multi_cleanup(multi_);
    multi_ = *multi;
  }
  if (auto ok = transfer_->prepare(request, nullptr); !ok) return ok.error();
  CURL* easy = transfer_->easy();
  if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
    return Error::Plain(std::string("curl_multi_add_handle: ") + curl_multi_strerror(mc));
  }
  LaneRun out;
  const auto giveUpAt = Clock::now() + request.limit + kOutlivedBy;
  {
    // A stop from any thread wakes the poll below; the loop then sees the token.
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
    for (;;) {
      if (stop.stop_requested()) {
        out.stopped = true;
        break;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      CURLMsg* msg = nullptr;
      while ((msg = curl_multi_info_read(multi_, &queued)) != nullptr) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) break;
      }
      if (msg != nullptr) {
        const CURLcode result = msg->data.result;  // `msg` is gone once the handle is removed
        out.outcome = transfer_->finish(result);
        if (out.outcome.end == RunEnd::Reply) {
          char* where = nullptr;  // absolute: libcurl resolves it against the target
          curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &where);
          if (where != nullptr) out.location = where;
        }
        break;
      }
      if (Clock::now() >= giveUpAt) {
        out.outlived = true;
        break;
      }
      curl_multi_poll(multi_, nullptr, 0, kLongestPollMs, nullptr);
    }
  }
  curl_multi_remove_handle(multi_, easy);
  book_.runEnded();
  // The header list belongs to the caller's client; nothing may point at it between runs.
  (void)NORVE_SETOPT(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  return out;
}

}  // namespace norve::detail
