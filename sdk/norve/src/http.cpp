#include "http.hpp"

#include <curl/curl.h>

#include <cstring>

namespace norve::detail {
namespace {

void curlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// What the callbacks of one exchange see.
struct Progress {
  std::string body;
  bool headersDone = false;  // the final reply's headers have all arrived
  bool sawLocation = false;  // the reply being read names a redirect target
  CURL* easy = nullptr;
};

// libcurl follows every 3xx reply that carries a Location: its headers are not the final ones.
bool followedRedirect(long code) { return code >= 300 && code < 400; }

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<Progress*>(user);
  p->headersDone = true;
  p->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<Progress*>(user);
  size_t len = size * n;
  if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    p->headersDone = false;  // a new reply begins (after a 1xx or a redirect)
    p->sawLocation = false;
  } else if (len >= 9 && curl_strnequal(data, "location:", 9)) {
    p->sawLocation = true;
  } else if ((len == 2 && data[0] == '\r') || (len == 1 && data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !(followedRedirect(code) && p->sawLocation)) p->headersDone = true;
  }
  return len;
}

Error curlError(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return Error::Plain(detail);
  return Error::Plain(curl_easy_strerror(code));
}

// Checks that the URL parses and names a scheme; libcurl would otherwise guess one.
Result<void> checkURL(const std::string& url) {
  if (url.find('\0') != std::string::npos) return Error::Plain("parse: URL holds a NUL byte");
  CURLU* u = curl_url();
  if (u == nullptr) return Error::Plain("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Error::Plain("parse \"" + url + "\": " + curl_url_strerror(rc));
  }
  return {};
}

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
  list_ = list;
}

HeaderList::~HeaderList() {
  curl_slist_free_all(static_cast<curl_slist*>(list_));
}

struct HttpClient::Transfer {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Transfer() {
    if (easy == nullptr) return;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    // A cancelled or timed-out transfer must not wait for a name lookup still running in
    // libcurl's resolver thread.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  }
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  bool usable() const { return multi != nullptr && easy != nullptr; }
};

HttpClient::HttpClient(std::chrono::milliseconds limit) : limitMs_(limit.count()) {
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
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(t));
}

Result<HttpReply> HttpClient::exchange(std::stop_token ctx, const char* method,
                                       const std::string& url, const HeaderList& headers,
                                       const std::string* body) {
  if (auto ok = checkURL(url); !ok) {
    return Error::Wrap("norve: failed to create request: ", ok.error());
  }
  const auto requestFailed = [](Error e) { return Error::Wrap("norve: request failed: ", e); };
  if (ctx.stop_requested()) return requestFailed(Error::Plain("context canceled"));

  if (!headers.complete()) return requestFailed(Error::Plain("out of memory"));

  std::unique_ptr<Transfer> t = acquire();
  if (!t->usable()) return requestFailed(Error::Plain("libcurl could not create a transfer"));
  CURL* easy = t->easy;

  Progress progress;
  progress.easy = easy;
  t->errorBuffer[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limitMs_.load()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers.native()));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &progress);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &progress);
  if (std::strcmp(method, "GET") == 0 && body == nullptr) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                     std::strcmp(method, "POST") == 0 ? nullptr : method);
  }

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    std::atomic<bool> stop{false};
    CURLM* multi = t->multi;
    curl_multi_add_handle(multi, easy);
    // A stop from another thread wakes the poll at once instead of at its next timeout.
    std::stop_callback onStop(ctx, [&stop, multi] {
      stop = true;
      curl_multi_wakeup(multi);
    });
    int running = 1;
    CURLMcode mc = CURLM_OK;
    while (!stop) {
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0 || stop) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
    cancelled = stop;
    if (!cancelled) {
      result = CURLE_FAILED_INIT;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      if (mc != CURLM_OK && result == CURLE_FAILED_INIT) {
        std::snprintf(t->errorBuffer, sizeof t->errorBuffer, "%s", curl_multi_strerror(mc));
      }
    }
    curl_multi_remove_handle(multi, easy);
  }

  long opened = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened);
  connectionsOpened_ += static_cast<std::size_t>(opened);
  HttpReply reply;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  std::string detail = t->errorBuffer;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  release(std::move(t));

  // libcurl takes a connection closed in the middle of the header block as the end of a reply
  // without a body; without the blank line that ends the headers there is no reply at all.
  if (!cancelled && result == CURLE_OK && !progress.headersDone) {
    return requestFailed(Error::Plain("connection closed before the reply's headers ended"));
  }
  if (cancelled || result != CURLE_OK) {
    Error cause = cancelled ? Error::Plain("context canceled") : curlError(result, detail.c_str());
    if (progress.headersDone) return Error::Wrap("norve: failed to read response: ", cause);
    return requestFailed(cause);
  }
  reply.body = std::move(progress.body);
  return reply;
}

}  // namespace norve::detail
