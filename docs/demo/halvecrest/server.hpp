// A plain-HTTP/1.1 server that answers every request through a Router.
//
// Each I/O thread runs an event loop of its own with its own acceptor on the shared port
// (SO_REUSEPORT), so no lock is taken per request; a connection stays on the loop that accepted
// it, served by one coroutine: read the head, refuse it or read the body, make the reply, write
// it, keep alive, and after the last reply close without losing it (lingering close). A
// connection between requests holds only its socket: bytes are read into the loop's buffer,
// and a request's parser and reply buffer come from a pool of the loop's own for as long as the
// request lasts. Time limits are deadlines on the connection that each loop checks a few times a
// second, rather than a timer per request. Relay routes run on the Relay's threads under its
// slot and memory limits, so a slow upstream never stalls a loop. Headers are limited in size,
// and request bodies, which no route reads, are capped and thrown away.
//
//   std::string error;
//   auto server = Server::Listen("0.0.0.0", 8080, router, &error);
//   if (!server) LogFatal(error);
//   error = server->Serve(4);  // returns once stopped or a listener fails
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay.hpp"
#include "router.hpp"

namespace halvecrest {

struct ServerOptions {
  std::chrono::milliseconds header_timeout{
      10'000};                                      // from waiting for a request to its last header
  std::chrono::milliseconds body_timeout{30'000};   // to read the (thrown away) body
  std::chrono::milliseconds write_timeout{30'000};  // to send a reply
  std::uint32_t header_limit =
      64 * 1024;  // bytes from the request line to the blank line; more get 431
  // Fields of a head (more get 431) and of a chunked body's trailer section, which is also held
  // to header_limit bytes (more of either get 400).
  std::size_t field_limit = 100;
  std::uint64_t body_limit = 1024 * 1024;  // more get 413
  RelayLimits relay;                       // past either limit a relay request gets 503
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

  // Serves on `threads` event loops (one on the caller's thread) until Stop() or a listener
  // failure; returns the failure's text, or "" after Stop(). Call once.
  std::string Serve(unsigned threads);

  // Safe from any thread.
  void Stop();

  const Relay& RelayState() const { return relay_; }

 private:
  struct Loop;        // one thread's event loop, its acceptor and its connections
  struct Connection;  // a socket, its buffers and its deadline
  struct Exchange;    // one request and its reply, lent by the loop's pool
  struct HeadScan;    // how far the bytes at hand make a request head
  struct LeaveWatch;  // a relay request's watch for its client leaving
  struct ConnectionDeleter {
    void operator()(Connection* c) const;
  };
  using ConnectionPtr = std::unique_ptr<Connection, ConnectionDeleter>;

  Server(const Router& router, const ServerOptions& options);
  bool OpenLoop(std::string* error);
  void Fail(std::string failure);
  void Sweep(Loop& loop);
  boost::asio::awaitable<void> AcceptLoop(Loop& loop);
  void Serve(Connection* c);
  void Park(Connection* c);
  void Hand(Connection* c, std::unique_ptr<Exchange> x, std::optional<http::status> refusal);
  boost::asio::awaitable<void> FinishRequest(ConnectionPtr c,
                                             std::unique_ptr<Exchange> x,
                                             std::optional<http::status> refusal);
  HeadScan ScanHead(Connection& c) const;
  std::optional<http::status> ParseHead(Connection& c, Exchange& x, std::size_t head_size) const;
  static bool WantsContinue(const Exchange& x);
  bool ReplyAtOnce(Exchange& x) const;
  static void WriteHead(Exchange& x);
  boost::asio::awaitable<bool> Receive(Connection& c);
  boost::asio::awaitable<std::optional<http::status>> ReadBody(Connection& c, Exchange& x);
  boost::asio::awaitable<void> MakeReply(Connection& c, Exchange& x);
  boost::asio::awaitable<bool> Send(Connection& c, std::string_view head, std::string_view body);
  boost::asio::awaitable<bool> SendError(Connection& c, http::status status);
  boost::asio::awaitable<void> LingeringClose(Connection& c);
  boost::asio::awaitable<Response> RunRelay(const RelayHandler& relay, Connection& c,
                                            Exchange& x);
  boost::asio::awaitable<void> WatchForLeaving(Connection& c, LeaveWatch& watch,
                                               std::shared_ptr<Relay::Leaving> leaving);
  boost::asio::awaitable<Response> Fetch(const RelayHandler& relay, Exchange& x);

  const Router& router_;
  const ServerOptions options_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::uint16_t port_ = 0;
  std::mutex loops_mutex_;  // Serve() adds loops while Stop() may walk them
  bool stopped_ = false;
  std::mutex failure_mutex_;
  std::string failure_;
  // Declared before the loops: their connections hold leases, which must find the relay alive.
  Relay relay_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace halvecrest
