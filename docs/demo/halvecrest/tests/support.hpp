// Shared test pieces: token minting, a small HTTP client, raw loopback sockets and exchanges, a
// scripted upstream and a server run on a background thread. Everything binds and dials 127.0.0.1
// only, on ports the system picks.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fetch.hpp"
#include "router.hpp"
#include "server.hpp"

namespace halvecrest::test {

namespace http = boost::beast::http;

std::string Base64Url(std::string_view bytes);

// "header.claims.signature" with an HMAC over the first two parts; `mac_alg` picks the digest
// ("HS256", "HS384", "HS512") independently of what the header says.
std::string MintToken(std::string_view header_json, std::string_view claims_json,
                      std::string_view key, std::string_view mac_alg = "HS256");

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  http::fields headers;
  std::string body;
  std::string Header(std::string_view name) const { return std::string(headers[name]); }
};

// One connection to 127.0.0.1:port that may carry several exchanges.
class Client {
 public:
  explicit Client(std::uint16_t port);
  Reply Send(http::verb method, std::string target, const Headers& headers = {},
             std::string body = {}, unsigned version = 11);
  // Writes raw bytes and reads one reply.
  Reply SendRaw(std::string_view bytes);
  // True once the server has closed its end (the next read, within 10 s, sees end of stream).
  bool PeerClosed();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

inline Reply Fetch(std::uint16_t port, http::verb method, std::string target,
                   const Headers& headers = {}) {
  return Client(port).Send(method, std::move(target), headers);
}

// Accepts connections on 127.0.0.1 and answers each request with the raw bytes `script` gives for
// its target, then closes the connection. One connection at a time.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::function<std::string(std::string_view target)> script);
  ~ScriptedUpstream();
  std::uint16_t Port() const { return port_; }
  std::string Url(std::string_view target) const;
  int Requests() const { return requests_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::function<std::string(std::string_view)> script_;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A Server on 127.0.0.1, port 0, serving `router` on two threads until destroyed.
class RunningServer {
 public:
  explicit RunningServer(const Router& router, const ServerOptions& options = {});
  ~RunningServer();
  std::uint16_t Port() const { return server_->Port(); }
  const Server& server() const { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Holds callers of Wait() until Open() or a time limit.
class Gate {
 public:
  void Open();
  bool Wait(std::chrono::milliseconds limit);  // true when opened

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Relay options that allow the test upstreams: the address entry 127.0.0.1, which lifts the
// loopback refusal for that address alone.
FetchOptions AllowTestUpstream();

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

// A socket connected to 127.0.0.1:port, or -1; the caller closes it. A `receive_buffer` above 0
// is set as the socket's receive buffer first (a client that takes in little).
int ConnectLoopback(std::uint16_t port, int receive_buffer = 0);

// What one raw request brought back.
struct RawExchange {
  bool replied = false;  // a whole reply was read
  std::string error;     // why not, when none was
  int status = 0;
  unsigned version = 0;
  bool keep_alive = false;
  std::string body;
  bool closed_after = false;  // the server ended the connection after the reply, or in its place
  int next_status = 0;        // the reply to `next`, when it was sent
};

// Sends `raw` as it stands to 127.0.0.1:port, from a thread of its own so that a server which
// stops reading cannot hold the test, and reads one reply. Then, when the reply keeps the
// connection and `next` is given, sends `next` and reads its reply; otherwise waits (10 s at
// most) for the server to end the connection.
RawExchange ExchangeRaw(std::uint16_t port, std::string_view raw, std::string_view next = {});

}  // namespace halvecrest::test
