// One HTTP exchange over libcurl, with the SDK's settings: a time limit over the whole exchange,
// certificate checks, the path sent as given, transparent decompression, no 100-continue, and
// redirects followed only when they keep the method and the body.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "norve/result.hpp"

namespace norve::detail {

struct CurlEasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

/// Request header lines, built once and reused by every exchange that sends them.
class HeaderList {
 public:
  explicit HeaderList(const std::vector<std::string>& lines);
  curl_slist* native() const { return list_.get(); }
  /// False when memory ran out while the list was built.
  bool complete() const { return complete_; }

 private:
  CurlSlist list_;
  bool complete_ = true;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

/// Where a reply with `status` and the (absolute) `location` sends a request to `from` next, or
/// nothing when it is the final reply. A redirect is followed only when it keeps the method and
/// the body: 301, 302, 303, 307 and 308 for a GET without body, only 307 and 308 otherwise (the
/// others would turn a POST into a GET without its body). A reply without a location is final.
/// Fails on a redirect from https to anything else.
Result<std::optional<std::string>> redirectTarget(long status, bool isGet, const std::string& from,
                                                  const char* location);

/// A thread-safe HTTP client: a pool of transfer handles, each keeping its connections alive
/// between exchanges, so concurrent callers never share a handle.
class HttpClient {
 public:
  /// Idle transfer handles kept for reuse; more concurrent callers than this make handles (and
  /// connections) that are closed when their exchange ends.
  static constexpr std::size_t kMaxIdle = 16;
  /// Redirects followed by one exchange.
  static constexpr int kMaxRedirects = 10;

  /// `limit` bounds each whole exchange; `maxBody` (0: none) the reply body after decompression.
  HttpClient(std::chrono::milliseconds limit, std::size_t maxBody);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends the request and reads the whole reply. Errors come wrapped by the stage that failed:
  /// "norve: failed to create request: ", "norve: request failed: " (before the reply's headers)
  /// or "norve: failed to read response: " (after them).
  Result<HttpReply> exchange(std::stop_token ctx, const char* method, const std::string& url,
                             const HeaderList& headers, const std::string* body);

  std::size_t connectionsOpened() const { return connectionsOpened_; }

  struct Transfer;

 private:
  std::unique_ptr<Transfer> acquire();
  void release(std::unique_ptr<Transfer> t);

  const std::chrono::milliseconds limit_;
  const std::size_t maxBody_;
  std::atomic<std::size_t> connectionsOpened_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> idle_;
};

}  // namespace norve::detail
