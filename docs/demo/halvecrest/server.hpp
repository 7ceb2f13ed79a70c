// A plain-HTTP/1.1 server that answers every request through a Router.
//
// One io_context runs on a few threads with one coroutine per connection: accept, read a request,
// reply, keep alive. Routes marked blocking run on a thread of their own so that a slow upstream
// never stalls other connections. No read, write or idle time limits apply; request headers may
// take up to 1 MiB, and request bodies of any size are read and thrown away.
//
//   std::string error;
//   auto server = Server::Listen("0.0.0.0", 8080, router, &error);
//   if (!server) LogFatal(error);
//   error = server->Serve(4);  // returns once stopped or the listener fails
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "router.hpp"

namespace halvecrest {

class Server {
 public:
  // nullptr, with the reason in *error ("listen tcp :8080: Address already in use"), when the
  // address cannot be bound. Port 0 picks a free port. `router` must outlive the server.
  static std::unique_ptr<Server> Listen(std::string_view host, std::uint16_t port,
                                        const Router& router, std::string* error);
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
  explicit Server(const Router& router) : router_(router) {}
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> RunSession(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<Response> RunBlocking(const Route& route, const Request& request);
  void BlockingStarted();
  void BlockingFinished();

  const Router& router_;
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
