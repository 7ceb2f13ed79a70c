// A plain-HTTP/1.1 server that answers every request through a Router.
//
// One io_context runs on a few threads with one coroutine per connection: accept, read a request,
// reply, keep alive. Routes marked blocking run on a thread of their own so that a slow upstream
// never stalls other connections. A client gets ServerOptions::header_timeout to deliver each
// request's headers (also the wait for the next request on a kept-alive connection), headers are
// limited in size, and request bodies, which no route reads, are capped and thrown away.
//
//   std::string error;
//   auto server = Server::Listen("0.0.0.0", 8080, router, &error);
//   if (!server) LogFatal(error);
//   error = server->Serve(4);  // returns once stopped or the listener fails
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "router.hpp"

namespace halvecrest {

struct ServerOptions {
  std::chrono::milliseconds header_timeout{
      10'000};                                      // from waiting for a request to its last header
  std::chrono::milliseconds body_timeout{30'000};   // to read the (thrown away) body
  std::chrono::milliseconds write_timeout{30'000};  // to send a reply
  std::uint32_t header_limit = 64 * 1024;           // more gets 431
  std::uint64_t body_limit = 1024 * 1024;           // more gets 413
  int max_blocking = 256;                           // blocking handlers at once; more get 503
};

class Server {
 public:
  // nullptr, with the reason in *error ("listen tcp :8080: Address already in use"), when the
  // address cannot be bound. Port 0 picks a free port. `router` must outlive the server.
  static std::unique_ptr<Server> Listen(std::string_view host, std::uint16_t port,
                                        const Router& router, std::string* error,
                                        const ServerOptions& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const { return port_; }

  // Serves on `threads` threads (the caller's among them) until Stop() or a listener failure;
  // returns the failure's text, or "" after Stop().
  std::string Serve(unsigned threads);

  // Safe from any thread.
  void Stop();

 private:
  Server(const Router& router, const ServerOptions& options) : router_(router), options_(options) {}
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> RunSession(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<Response> RunBlocking(const Route& route, const Request& request);
  bool BlockingStarted();
  void BlockingFinished();

  const Router& router_;
  const ServerOptions options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::string failure_;

  // Blocking handlers in flight; the destructor waits for them before the io_context goes.
  std::mutex blocking_mutex_;
  std::condition_variable blocking_done_;
  int blocking_active_ = 0;
};

}  // namespace halvecrest
