#include "http.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace norve::detail {
namespace {

using Clock = std::chrono::steady_clock;

void curlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// What the callbacks of one transfer see.
struct Progress {
  std::string body;
  bool headersDone = false;  // the reply's headers have all arrived
  CURL* easy = nullptr;
  std::size_t maxBody = 0;  // 0: no limit
  enum class Cut { No, OverLimit, OutOfMemory };
  Cut cut = Cut::No;  // why the body was cut off, if it was
};

// Counts the body after decompression, so a small compressed reply cannot grow past the limit.
// Returning less than was given stops the transfer; nothing may be thrown into libcurl.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<Progress*>(user);
  p->headersDone = true;
  size_t len = size * n;
  if (p->maxBody != 0 && len > p->maxBody - p->body.size()) {
    p->cut = Progress::Cut::OverLimit;
    return 0;
  }
  try {
    p->body.append(data, len);
  } catch (...) {  // std::bad_alloc or std::length_error: no room for the body
    p->cut = Progress::Cut::OutOfMemory;
    return 0;
  }
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<Progress*>(user);
  size_t len = size * n;
  if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    p->headersDone = false;  // a new reply begins (after a 1xx)
  } else if ((len == 2 && data[0] == '\r') || (len == 1 && data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) p->headersDone = true;
  }
  return len;
}

// The class of a failed transfer, by libcurl's code.
ErrorCode curlErrorCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorCode::DeadlineExceeded;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return ErrorCode::Unavailable;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorCode::InvalidArgument;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
      return ErrorCode::InvalidReply;
    case CURLE_OUT_OF_MEMORY:
    default:
      return ErrorCode::Internal;
  }
}

Error curlError(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return Error::Plain(detail, curlErrorCode(code));
  return Error::Plain(curl_easy_strerror(code), curlErrorCode(code));
}

// Checks that the URL parses and names a scheme; libcurl would otherwise guess one.
Result<void> checkURL(const std::string& url) {
  if (url.find('\0') != std::string::npos)
    return Error::Plain("parse: URL holds a NUL byte", ErrorCode::InvalidArgument);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (u == nullptr) return Error::Plain("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    return Error::Plain("parse \"" + url + "\": " + curl_url_strerror(rc),
                        ErrorCode::InvalidArgument);
  }
  return {};
}

// The hosts never sent through a proxy: those of the environment's no_proxy (or NO_PROXY), and
// this machine's own names and loopback addresses, which a proxy elsewhere cannot reach. Setting
// the list replaces libcurl's own reading of no_proxy, so that is folded in here.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || env[0] == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;  // libcurl reads "*" only as the whole list
  if (!list.empty()) list += ',';
  return list + "localhost,127.0.0.0/8,::1";
}

bool isHttps(const char* url) {
  return curl_strnequal(url, "https://", 8) != 0;
}

// How one run of a transfer ended.
struct Outcome {
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  std::string detail;  // libcurl's own description of a failure, if any
};

}  // namespace

HeaderList::HeaderList(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      complete_ = false;
      break;
    }
    list = next;
  }
  list_.reset(list);
}

struct HttpClient::Transfer {
  CurlMulti multi{curl_multi_init()};
  CurlEasy easy{curl_easy_init()};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The URL last given to libcurl, and whether `checkURL` passed it (a redirect's target is
  // left to libcurl): a caller's repeated URL is neither parsed again nor copied again.
  std::string url;
  bool urlChecked = false;

  // The settings every exchange shares; the per-request ones are made by `configure`.
  Transfer() {
    CURL* e = easy.get();
    if (e == nullptr) return;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Proxies from the environment (http_proxy, https_proxy, all_proxy) are used, except for
    // this machine: a local server is reached directly.
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxyList().c_str());
    // Redirects are followed by `exchange` itself, by the SDK's rules, never by libcurl.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    // A cancelled or timed-out transfer must not wait for a name lookup still running in
    // libcurl's resolver thread.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  }
  bool usable() const { return multi != nullptr && easy != nullptr; }
};

namespace {

// Step 1: the request's own settings on a pooled transfer.
void configure(HttpClient::Transfer& t, const char* method, const std::string& url,
               const HeaderList& headers, const std::string* body, std::chrono::milliseconds limit,
               Progress& progress) {
  CURL* easy = t.easy.get();
  progress.easy = easy;
  t.errorBuffer[0] = '\0';
  if (url != t.url) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    t.url = url;
    t.urlChecked = false;
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.native());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &progress);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &progress);
  if (std::strcmp(method, "GET") == 0 && body == nullptr) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                   std::strcmp(method, "POST") == 0 ? nullptr : method);
}

// Step 2: perform, poll and read the transfer's end, as libcurl's multi examples do. A stop from
// another thread wakes the poll at once instead of at its next timeout.
Outcome run(HttpClient::Transfer& t, const std::stop_token& ctx) {
  CURLM* multi = t.multi.get();
  CURL* easy = t.easy.get();
  Outcome out;
  std::atomic<bool> stop{false};
  curl_multi_add_handle(multi, easy);
  {
    std::stop_callback onStop(ctx, [&stop, multi] {
      stop = true;
      curl_multi_wakeup(multi);
    });
    int running = 1;
    CURLMcode mc = CURLM_OK;
    while (running != 0 && !stop) {
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0 || stop) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
    out.cancelled = stop;
    out.result = CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) out.result = msg->data.result;
    }
    out.detail = t.errorBuffer;
    if (mc != CURLM_OK && out.result == CURLE_FAILED_INIT) out.detail = curl_multi_strerror(mc);
  }
  curl_multi_remove_handle(multi, easy);
  return out;
}

// Step 3: the reply, or the error of the stage that failed.
Result<HttpReply> readOutcome(HttpClient::Transfer& t, const Outcome& outcome, Progress& progress) {
  const auto requestFailed = [](Error e) { return Error::Wrap("norve: request failed: ", e); };
  if (progress.cut != Progress::Cut::No && !outcome.cancelled) {
    std::string why = progress.cut == Progress::Cut::OutOfMemory
                          ? std::string("out of memory for the reply body")
                          : "reply body is larger than " + std::to_string(progress.maxBody) +
                                " bytes (ClientOptions::MaxReplyBytes)";
    const ErrorCode code =
        progress.cut == Progress::Cut::OutOfMemory ? ErrorCode::Internal : ErrorCode::ReplyTooLarge;
    return Error::Wrap("norve: failed to read response: ", Error::Plain(why, code));
  }
  if (outcome.cancelled || outcome.result != CURLE_OK) {
    Error cause = outcome.cancelled ? Error::Plain("context canceled", ErrorCode::Cancelled)
                                    : curlError(outcome.result, outcome.detail.c_str());
    if (progress.headersDone) return Error::Wrap("norve: failed to read response: ", cause);
    return requestFailed(cause);
  }
  // libcurl takes a connection closed in the middle of the header block as the end of a reply
  // without a body; without the blank line that ends the headers there is no reply at all.
  if (!progress.headersDone) {
    return requestFailed(
        Error::Plain("connection closed before the reply's headers ended", ErrorCode::Unavailable));
  }
  HttpReply reply;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(progress.body);
  return reply;
}

}  // namespace

Result<std::optional<std::string>> redirectTarget(long status, bool isGet, const std::string& from,
                                                  const char* location) {
  const bool keepsMethod = status == 307 || status == 308;
  const bool followable =
      keepsMethod || (isGet && (status == 301 || status == 302 || status == 303));
  if (!followable || location == nullptr || location[0] == '\0') {
    return std::optional<std::string>();
  }
  if (isHttps(from.c_str()) && !isHttps(location)) {
    return Error::Plain("refused a redirect from https to " + std::string(location),
                        ErrorCode::InvalidReply);
  }
  return std::optional<std::string>(location);
}

// A longer limit would overflow the clock arithmetic of the deadline; a year is no limit at all.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365);

HttpClient::HttpClient(std::chrono::milliseconds limit, std::size_t maxBody)
    : limit_(std::min(limit, kLongestLimit)), maxBody_(maxBody) {
  curlGlobalInit();
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Transfer> HttpClient::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto t = std::move(idle_.back());
      idle_.pop_back();
      return t;
    }
  }
  return std::make_unique<Transfer>();
}

void HttpClient::release(std::unique_ptr<Transfer> t) {
  // The header list belongs to the caller's client; nothing may point at it once pooled.
  curl_easy_setopt(t->easy.get(), CURLOPT_HTTPHEADER, nullptr);
  std::unique_lock lock(mu_);
  if (idle_.size() >= kMaxIdle) {
    lock.unlock();
    return;  // closing its connections happens outside the lock
  }
  idle_.push_back(std::move(t));
}

Result<HttpReply> HttpClient::exchange(std::stop_token ctx, const char* method,
                                       const std::string& url, const HeaderList& headers,
                                       const std::string* body) {
  std::unique_ptr<Transfer> t = acquire();
  // A transfer that was last given this very URL after checking it needs no second parse.
  if (!t->urlChecked || t->url != url) {
    if (auto ok = checkURL(url); !ok) {
      if (t->usable()) release(std::move(t));
      return Error::Wrap("norve: failed to create request: ", ok.error());
    }
  }
  const auto requestFailed = [](Error e) { return Error::Wrap("norve: request failed: ", e); };
  if (ctx.stop_requested() || !headers.complete() || !t->usable()) {
    const char* why = ctx.stop_requested()  ? "context canceled"
                      : !headers.complete() ? "out of memory"
                                            : "libcurl could not create a transfer";
    if (t->usable()) release(std::move(t));
    const ErrorCode code = ctx.stop_requested() ? ErrorCode::Cancelled : ErrorCode::Internal;
    return requestFailed(Error::Plain(why, code));
  }

  const bool isGet = std::strcmp(method, "GET") == 0 && body == nullptr;
  const auto deadline = Clock::now() + limit_;
  const std::string* target = &url;
  std::string redirected;  // the target after the first redirect
  for (int redirects = 0;; ++redirects) {
    // The limit covers the whole exchange, redirects included; libcurl reports running out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    Progress progress;
    progress.maxBody = maxBody_;
    configure(*t, method, *target, headers, body, std::max(left, std::chrono::milliseconds(1)),
              progress);
    if (redirects == 0) t->urlChecked = true;  // checked above
    Outcome outcome = run(*t, ctx);

    long opened = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_NUM_CONNECTS, &opened);
    connectionsOpened_ += static_cast<std::size_t>(opened);

    // A failed or cancelled transfer is dropped with whatever its connection was left holding.
    auto reply = readOutcome(*t, outcome, progress);
    if (!reply) return reply.error();

    char* location = nullptr;  // absolute: libcurl resolves it against `target`
    curl_easy_getinfo(t->easy.get(), CURLINFO_REDIRECT_URL, &location);
    auto next = redirectTarget(reply->status, isGet, *target, location);
    if (next && next->has_value() && redirects == kMaxRedirects) {
      next = Error::Plain("stopped after " + std::to_string(kMaxRedirects) + " redirects",
                          ErrorCode::InvalidReply);
    }
    if (!next || !next->has_value()) release(std::move(t));
    if (!next) return requestFailed(next.error());
    if (!next->has_value()) return reply;
    redirected = std::move(**next);
    target = &redirected;
  }
}

}  // namespace norve::detail
