// A small real HTTP/1.1 server for tests: it listens on 127.0.0.1 on a port the system picks,
// records every request byte for byte and answers from a script of replies.
//
// A reply is a list of steps (send bytes, wait, close, reset, hang until stopped), so a test can
// script well-formed answers as easily as broken ones: a status line that is not HTTP, a body
// shorter than its Content-Length, a connection dropped part-way, a reply that never ends.
// Connections are kept alive between requests unless a step closes them, and each accepted
// connection is counted, so tests can check reuse. The TLS variant serves the same script behind
// a self-signed certificate made at start-up.
//
// Example:
//
//   norve::testing::ScriptedServer server;
//   server.Push(norve::testing::Reply::Http(404, "<html>gone</html>"));
//   auto client = norve::NewClient(server.BaseURL(), signer);
//   ... client.Skeptic(...) ...
//   EXPECT_EQ(server.Requests().at(0).target, "/v1/skeptic?...");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace norve::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// One step of a scripted reply.
struct Step {
  enum class Kind {
    Send,   ///< write `bytes`
    Delay,  ///< wait `delay` (ends early when the server stops)
    Close,  ///< close the connection in an orderly way (FIN)
    Reset,  ///< abort the connection (RST)
    Hang,   ///< send nothing more until the peer goes away or the server stops
  };
  Kind kind = Kind::Send;
  std::string bytes;
  std::chrono::milliseconds delay{0};

  static Step Send(std::string bytes) { return {Kind::Send, std::move(bytes), {}}; }
  static Step Delay(std::chrono::milliseconds d) { return {Kind::Delay, {}, d}; }
  static Step Close() { return {Kind::Close, {}, {}}; }
  static Step Reset() { return {Kind::Reset, {}, {}}; }
  static Step Hang() { return {Kind::Hang, {}, {}}; }
};

/// The bytes of a complete HTTP/1.1 reply with a Content-Length header; `headers` come after the
/// status line and before Content-Length.
std::string HttpResponse(int status, std::string_view body, const Headers& headers = {});

/// What the server does for one request.
struct Reply {
  std::vector<Step> steps;

  /// A complete reply on a kept-alive connection.
  static Reply Http(int status, std::string_view body, const Headers& headers = {}) {
    return {{Step::Send(HttpResponse(status, body, headers))}};
  }
  /// Exactly these bytes, then the connection stays open for the next request.
  static Reply Raw(std::string bytes) { return {{Step::Send(std::move(bytes))}}; }
};

/// One request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string target;          ///< the request target exactly as sent, e.g. "//v1/skeptic?a=b"
  std::string version;         ///< e.g. "HTTP/1.1"
  Headers headers;             ///< in the order sent, names as sent
  std::string body;            ///< decoded from chunked framing when the request used it
  std::string raw;             ///< every byte of the request: head and body as they came
  std::size_t connection = 0;  ///< 1-based number of the connection it came on

  /// The value of the first header with this name (any letter case), if any.
  std::optional<std::string> Header(std::string_view name) const;
  /// How many headers with this name (any letter case) the request carried.
  std::size_t HeaderCount(std::string_view name) const;
};

class ScriptedServer {
 public:
  enum class Transport { Plain, Tls };

  /// Starts listening at once; a failure to start aborts the test program (fixtures must work).
  explicit ScriptedServer(Transport transport = Transport::Plain);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  /// Queues a reply; queued replies answer requests in arrival order, across connections.
  void Push(Reply reply);
  /// Answers every request that finds the queue empty. Called on the connection's thread, maybe
  /// from several threads at once. Without one, such a request gets a 500 and a closed connection.
  void SetResponder(std::function<Reply(const RecordedRequest&)> responder);

  std::uint16_t Port() const { return port_; }
  /// "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string BaseURL() const;

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  /// Waits until at least `n` requests have been recorded; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  /// TCP connections accepted so far.
  std::size_t ConnectionsAccepted() const;
  /// TLS handshakes that completed (always 0 for plain HTTP).
  std::size_t HandshakesCompleted() const;

  /// Ends hanging replies, closes every connection and joins all threads. Idempotent.
  void Stop();

 private:
  class Connection;
  void acceptLoop();
  void serve(int fd, std::size_t number);
  Reply nextReply(const RecordedRequest& request);

  Transport transport_;
  int listenFd_ = -1;
  int wakeRead_ = -1;  // readable once Stop() is called: wakes every poll
  int wakeWrite_ = -1;
  std::uint16_t port_ = 0;
  void* tlsContext_ = nullptr;  // SSL_CTX*, kept opaque so tests need no OpenSSL headers

  mutable std::mutex mutex_;
  mutable std::condition_variable requestArrived_;
  std::deque<Reply> script_;
  std::function<Reply(const RecordedRequest&)> responder_;
  std::vector<RecordedRequest> requests_;
  std::size_t accepted_ = 0;
  std::size_t handshakes_ = 0;
  bool stopped_ = false;

  std::thread acceptor_;
  std::vector<std::thread> connections_;  // guarded by mutex_
};

}  // namespace norve::testing
