// One HTTP exchange over libcurl, with the SDK's settings: a time limit over the whole exchange,
// certificate checks, the path sent as given, transparent decompression, no 100-continue.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "norve/result.hpp"

namespace norve::detail {

/// Request header lines, built once and reused by every exchange that sends them.
class HeaderList {
 public:
  explicit HeaderList(const std::vector<std::string>& lines);
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void* native() const { return list_; }
  bool complete() const { return complete_; }

 private:
  void* list_ = nullptr;  // a curl_slist
  bool complete_ = true;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

/// A thread-safe HTTP client: a pool of transfer handles, each keeping its connections alive
/// between exchanges, so concurrent callers never share a handle.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds limit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends the request and reads the whole reply. Errors come wrapped by the stage that failed:
  /// "norve: failed to create request: ", "norve: request failed: " (before the reply's headers)
  /// or "norve: failed to read response: " (after them).
  Result<HttpReply> exchange(std::stop_token ctx, const char* method, const std::string& url,
                             const HeaderList& headers, const std::string* body);

  void setLimit(std::chrono::milliseconds limit) { limitMs_ = limit.count(); }
  std::size_t connectionsOpened() const { return connectionsOpened_; }

  struct Transfer;

 private:
  std::unique_ptr<Transfer> acquire();
  void release(std::unique_ptr<Transfer> t);

  std::atomic<long long> limitMs_;
  std::atomic<std::size_t> connectionsOpened_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> idle_;
};

}  // namespace norve::detail
