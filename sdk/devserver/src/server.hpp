// The HTTP side of the server: Asio with one event loop per thread and Beast's HTTP/1.1 parser, an
// asynchronous session per connection (no thread per idle connection), time and size limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "service.hpp"

namespace norve::devserver {

struct ServerOptions {
  /// Time a client has to send one whole request (headers and body), and to take the reply.
  /// Also how long an idle keep-alive connection is kept.
  std::chrono::milliseconds readTimeout{10'000};
  std::size_t bodyLimit = 1 << 20;  // larger bodies get 413
  std::size_t headerLimit = 16 << 10;
  bool logRequests = true;
  int threads = 0;  // 0: one per hardware thread
};

class Devserver {
 public:
  /// Binds host:port (port 0 picks a free one) and starts serving at once.
  /// Throws std::system_error (via Boost) when the address cannot be resolved or bound.
  Devserver(const std::string& host, unsigned short port, ServerOptions options = {});
  ~Devserver();  // stops and joins

  Devserver(const Devserver&) = delete;
  Devserver& operator=(const Devserver&) = delete;

  /// The address actually bound, e.g. "127.0.0.1".
  std::string address() const;
  unsigned short port() const;
  Service& service();

  /// Stops on SIGINT or SIGTERM (for the program; tests stop by destruction).
  void StopOnSignals();
  /// Blocks until stopped.
  void Wait();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norve::devserver
