#include "session.hpp"

#include <sys/resource.h>

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "log.hpp"
#include "wire.hpp"

namespace norve::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace ssl = asio::ssl;

namespace {

// Bytes asked of the socket per read: a whole request of the usual size in one system call.
constexpr std::size_t kReadChunk = 16 << 10;
// A reply this small is always sent: it holds no more memory than the connection itself.
constexpr std::size_t kSmallReply = 64 << 10;
// The kernel's send buffer of a connection.
constexpr int kSendBuffer = 256 << 10;
// Descriptors kept free of connections: the store's files, the log, the listeners, resolvers.
constexpr rlim_t kSpareDescriptors = 64;

std::size_t connectionCap(const ServerOptions& options) {
  if (options.maxConnections > 0) return options.maxConnections;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return limit.rlim_cur > 2 * kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors
                                                : limit.rlim_cur / 2;
}

std::uint64_t unixMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The "code" of an error body ({"error":…,"code":"X",…}); "" for other replies. The first
// '"code":"' is the member: inside a JSON string every quote follows a backslash.
std::string_view codeOf(const Reply& reply) {
  if (reply.status < 400) return {};
  std::string_view body = reply.body;
  constexpr std::string_view kMember = "\"code\":\"";
  std::size_t at = body.find(kMember);
  if (at == std::string_view::npos) return {};
  body.remove_prefix(at + kMember.size());
  return body.substr(0, body.find('"'));
}

// The first byte of a TLS record that starts a handshake.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

}  // namespace

// One connection: read a request, answer it, write the reply, and keep alive until the client is
// done or idle. Each step is one function below, in the order a request goes through them.
//
// Per request it makes one read and one write system call: the parser works on what one read
// brought, the reply is written directly (and only queued when the socket is full), and the time
// limit costs no timer operation (see setDeadline).
//
// With TLS the same steps run over an ssl_stream on the socket, after a handshake bounded by the
// same time limit as a request; replies are then always written asynchronously, since a direct
// write that the socket takes only in part would leave the TLS record half sent.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Service& service, Connections& connections, std::size_t loop)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        service_(service),
        connections_(connections),
        loop_(connections.loop(loop)),
        options_(connections.options()) {}

  ~Session() {
    stopWaiting();
    if (registered_) loop_.all.erase(self_);
    if (unread_ > 0) connections_.Unread(-unread_);
    connections_.Closed();
  }

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->begin(); });
  }

  // The server is stopping: a request in hand is answered (its commit included) and the
  // connection then closed; one waiting for a request is closed now.
  void Stop() {
    keepAlive_ = false;
    if (waiting_) close();
  }

  // The connection cap is reached and this one has waited longest for a request.
  void Evict() { close(); }

 private:
  // 1. Set up the socket and wait for the first request.
  void begin() {
    if (loop_.stopping) return;  // accepted while the server stops: closed unanswered
    self_ = loop_.all.insert(loop_.all.end(), this);
    registered_ = true;
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // A fixed send buffer: the kernel's share of a reply that is not read stays small, and the
    // rest waits in the server, where it is counted against the unread-reply limit.
    socket_.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    socket_.non_blocking(true, ignored);  // a direct write gives would_block instead of waiting
    if (connections_.security.tls) return awaitHandshake();
    readRequest();
  }

  // 1b. With TLS, the first bytes say whether the client speaks it: a handshake record goes on
  //     to the handshake, with those bytes; anything else (plain HTTP, usually) is told in plain
  //     HTTP that this port speaks https, and the connection closed.
  void awaitHandshake() {
    setDeadline(options_.readTimeout);
    startWaiting();
    socket_.async_read_some(in_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->onFirstBytes(ec, n);
                            });
  }

  void onFirstBytes(beast::error_code ec, std::size_t n) {
    if (closed_) return;
    in_.commit(n);
    if (ec || in_.size() == 0) return;  // gone before a word: the session ends
    if (static_cast<const unsigned char*>(in_.data().data())[0] != kTlsHandshakeRecord) {
      stopWaiting();
      keepAlive_ = false;
      return write(ErrorReply(400, "BAD_REQUEST",
                              "this port speaks https: a plain http request cannot be answered"));
    }
    tls_.emplace(socket_, *connections_.security.tls);
    // (The second parameter has a default because Beast 1.81 checks this handler against the
    // one-argument signature of the unbuffered handshake.)
    tls_->async_handshake(ssl::stream_base::server, in_.data(),
                          [self = shared_from_this()](beast::error_code e, std::size_t = 0) {
                            self->onHandshake(e);
                          });
  }

  void onHandshake(beast::error_code ec) {
    if (closed_) return;
    in_.consume(in_.size());  // all of it went to the TLS engine
    if (ec) {
      // Not a client of ours (wrong version, no common cipher, a certificate it refused): the
      // alert is its answer; no request was made, so nothing is logged.
      tlsDone_ = true;
      return lingerClose();
    }
    readRequest();
  }

  // 2. A new request: a fresh parser, and one deadline for all of it, so that a client trickling
  //    its headers is cut off.
  void readRequest() {
    parser_.emplace(request_, options_.headerLimit, options_.targetLimit, options_.bodyLimit);
    continueSent_ = false;
    setDeadline(options_.readTimeout);
    startWaiting();
    parse();
  }

  // 3. Feed what is buffered to the parser; read more only when it needs more.
  void parse() {
    while (in_.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser_->put(in_.data(), ec);
      in_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return refuse(ec);
      if (parser_->is_done()) return handle();
      if (used == 0) break;
    }
    if (parser_->is_header_done() && parser_->expectsContinue() && !continueSent_) sendContinue();
    auto onRead = [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->onRead(ec, n);
    };
    if (tls_) return tls_->async_read_some(in_.prepare(kReadChunk), std::move(onRead));
    socket_.async_read_some(in_.prepare(kReadChunk), std::move(onRead));
  }

  void onRead(beast::error_code ec, std::size_t n) {
    // Bytes read just before the connection was closed by Stop or Evict are not a request it
    // takes: it could no longer answer them.
    if (closed_) return;
    in_.commit(n);
    // A TLS client that closes without close_notify ends its side all the same.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return onEnd();
    if (!ec) return parse();
    // Other errors (reset, closed at the deadline or by Stop): the session ends here.
  }

  // The client has sent "Expect: 100-continue" and waits before it sends the body.
  void sendContinue() {
    continueSent_ = true;
    if (tls_) {
      // Written alongside the read of the body; a reply ready before it is written waits for it.
      continueWriting_ = true;
      asio::async_write(*tls_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->continueWriting_ = false;
                          if (!ec && self->replyWaiting_) {
                            self->replyWaiting_ = false;
                            self->writeRest(0);
                          }
                        });
      return;
    }
    beast::error_code ignored;
    socket_.write_some(asio::buffer(kContinue.data(), kContinue.size()), ignored);
  }

  void onEnd() {
    if (!parser_->got_some()) return lingerClose();  // the client is done
    beast::error_code ec;
    parser_->put_eof(ec);
    if (ec) return refuse(ec);
    if (parser_->is_done()) return handle();
  }

  // 3b. A request that cannot be read is answered, and the connection closed.
  void refuse(const beast::error_code& ec) {
    stopWaiting();
    keepAlive_ = false;
    const std::string targetTooLong = "request target exceeds the size limit of " +
                                      std::to_string(options_.targetLimit) + " bytes";
    Reply reply;
    if (ec == http::error::body_limit) {
      reply = ErrorReply(413, "TOO_LARGE",
                         "request body exceeds the size limit of " +
                             std::to_string(options_.bodyLimit) + " bytes");
    } else if (ec == http::error::header_limit) {
      // Past the limit before its line was read, a request's line may be what is too long.
      std::string_view head(static_cast<const char*>(in_.data().data()), in_.size());
      if (request_.method.empty() && RequestLineTooLong(head, options_.targetLimit)) {
        reply = ErrorReply(414, "TOO_LARGE", targetTooLong);
      } else {
        reply = ErrorReply(431, "TOO_LARGE",
                           "request header exceeds the size limit of " +
                               std::to_string(options_.headerLimit) + " bytes");
      }
    } else if (parser_->problem() && parser_->problemStatus() == 414) {
      reply = ErrorReply(414, "TOO_LARGE", targetTooLong);
    } else if (parser_->problem()) {
      reply = ErrorReply(400, "BAD_REQUEST",
                         std::string("malformed HTTP request: ") + parser_->problem());
    } else if (IsHttpParseError(ec)) {
      reply = ErrorReply(400, "BAD_REQUEST", "malformed HTTP request: " + ec.message());
    } else {
      return;
    }
    record(reply);
    write(reply);
  }

  // 4a. Whether the service may see the request at all: a host the server answers to (the
  //     door DNS rebinding would open), and the bearer token where one is asked.
  std::optional<Reply> admit() {
    const Connections::Security& security = connections_.security;
    if (security.hosts && request_.host && !security.hosts->Allows(*request_.host, localAddress()))
      return ErrorReply(421, "HOST_NOT_ALLOWED",
                        "this server does not answer for the host \"" + request_.host->host +
                            "\" (it answers for localhost, loopback addresses and the address it "
                            "listens on); to allow this name, start it with --allowed-host " +
                            request_.host->host);
    std::string_view path = std::string_view(request_.target).substr(0, request_.target.find('?'));
    if (security.token && (path.starts_with("/v1/") || path == "/v1")) {
      auto verdict = security.token->Check(request_.authorization);
      if (verdict != BearerToken::Verdict::Right) {
        Reply reply = ErrorReply(401, "UNAUTHENTICATED",
                                 verdict == BearerToken::Verdict::Missing
                                     ? "this server needs \"Authorization: Bearer TOKEN\" with "
                                       "the token it was started with"
                                     : "the bearer token is not the one this server was started "
                                       "with");
        reply.headers = "WWW-Authenticate: Bearer realm=\"norve-devserver\"";  // RFC 9110 11.6.1
        return reply;
      }
    }
    return std::nullopt;
  }

  boost::asio::ip::address localAddress() const {
    beast::error_code ec;
    auto endpoint = socket_.local_endpoint(ec);
    return ec ? boost::asio::ip::address() : endpoint.address();
  }

  // 4. Have the service answer. The reply may come from another thread (a durable assert is
  //    answered once it is synced); dispatch runs it at once when it comes on this thread.
  void handle() {
    stopWaiting();
    keepAlive_ = keepAlive_ && parser_->keep_alive();
    if (auto refusal = admit()) return replied(std::move(*refusal));
    service_.Handle(request_.method, request_.target, request_.agentId, request_.body,
                    // Mutable, so that the session moves on with the reply: whichever thread
                    // lets go of this handler then, the session ends on its own thread.
                    [self = shared_from_this()](Reply reply) mutable {
                      auto executor = self->socket_.get_executor();
                      asio::dispatch(executor,
                                     [self = std::move(self), reply = std::move(reply)]() mutable {
                                       self->replied(std::move(reply));
                                     });
                    });
  }

  void replied(Reply reply) {
    // Replies that clients leave unread are bounded in bytes over all connections: past the
    // bound, a large reply is refused at once (small ones cost no more than their connection).
    // (A reply to HEAD sends no body, so it is small whatever its length says.)
    if (reply.body.size() > kSmallReply && request_.method != "HEAD" && !connections_.ReplyRoom())
      reply = ErrorReply(503, "OVERLOADED",
                         "too many replies are waiting to be read by their clients; try again "
                         "shortly");
    if (options_.logRequests) {
      std::string line = request_.method;
      line += ' ';
      line += std::string_view(request_.target).substr(0, 256);
      line += ' ';
      line += std::to_string(reply.status);
      Log(line);
    }
    record(reply);
    write(reply);
  }

  // The exchange, for GET /v1/requests; not that reader's own polls, which would crowd out
  // everything else.
  void record(const Reply& reply) {
    std::string_view path = std::string_view(request_.target).substr(0, request_.target.find('?'));
    if (reply.status == 200 && path == "/v1/requests") return;
    service_.Requests().Record(unixMillis(), request_.method, path, reply.status, codeOf(reply),
                               request_.agentId);
  }

  // 5. Write the reply directly; only what the socket does not take is queued, within the time
  //    limit, and counted as unread until it is written.
  void write(const Reply& reply) {
    FormatReply(out_, reply, keepAlive_, request_.method == "HEAD", request_.version);
    if (tls_) {
      if (continueWriting_) {
        replyWaiting_ = true;
        return;
      }
      return writeRest(0);
    }
    beast::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(out_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return;
    if (n == out_.size()) return written();
    writeRest(n);
  }

  // The reply from byte `n` on, asynchronously.
  void writeRest(std::size_t n) {
    setDeadline(options_.readTimeout);
    unread_ = static_cast<std::ptrdiff_t>(out_.size() - n);
    connections_.Unread(unread_);
    auto done = [self = shared_from_this()](beast::error_code e, std::size_t) {
      self->connections_.Unread(-self->unread_);
      self->unread_ = 0;
      if (!e) self->written();
    };
    auto rest = asio::buffer(out_.data() + n, out_.size() - n);
    if (tls_) return asio::async_write(*tls_, rest, std::move(done));
    asio::async_write(socket_, rest, std::move(done));
  }

  // 6. Keep alive for the next request, or close.
  void written() {
    if (out_.capacity() > (64 << 10)) std::string().swap(out_);  // a large reply is not kept
    if (!keepAlive_) return lingerClose();
    if (in_.size() == 0) return readRequest();
    // Pipelined requests wait their turn behind other connections' handlers, and the stack does
    // not grow with their number.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

  // Closing with unread request bytes would reset the connection and could lose the reply, so
  // the send side is shut first and the rest is read and dropped for a short while.
  // With TLS, close_notify goes first (and the client's is awaited, within the same 2 s).
  void lingerClose() {
    setDeadline(std::chrono::seconds(2));
    if (tls_ && !tlsDone_) {
      tlsDone_ = true;
      return tls_->async_shutdown(
          [self = shared_from_this()](beast::error_code) { self->shutdownSend(); });
    }
    shutdownSend();
  }

  void shutdownSend() {
    if (closed_) return;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drain();
  }

  void drain() {
    in_.clear();
    socket_.async_read_some(in_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->drain();
                            });
  }

  void close() {
    closed_ = true;
    stopWaiting();
    beast::error_code ignored;
    socket_.close(ignored);  // pending operations end with an error, and with them the session
  }

  // The connection's deadline moves with every request, but its timer is armed only when the
  // deadline comes earlier than the armed time; a timer that fires early sleeps on until the
  // deadline. So a busy keep-alive connection re-arms about once per time limit.
  void setDeadline(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    if (!timerArmed_ || deadline_ < timerAt_) armTimer();
  }

  void armTimer() {
    timerArmed_ = true;
    timerAt_ = deadline_;
    timer_.expires_at(timerAt_);  // a wait still pending ends with operation_aborted
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // re-armed, or the session is gone
      if (auto self = weak.lock()) self->onTimer();
    });
  }

  void onTimer() {
    timerArmed_ = false;
    if (Clock::now() < deadline_) return armTimer();
    close();  // out of time: the pending read or write ends, and with it the session
  }

  // While it waits for a request, a connection may be closed to make room for a new one, or
  // because the server stops.
  void startWaiting() {
    if (waiting_) return;
    waiting_ = true;
    wait_ = loop_.reading.insert(loop_.reading.end(), this);
  }
  void stopWaiting() {
    if (!waiting_) return;
    waiting_ = false;
    loop_.reading.erase(wait_);
  }

  tcp::socket socket_;
  std::optional<beast::ssl_stream<tcp::socket&>> tls_;  // with TLS, once the handshake begins
  bool tlsDone_ = false;          // the TLS side is closed or failed: only the socket is left
  bool continueWriting_ = false;  // with TLS, "100 Continue" is being written
  bool replyWaiting_ = false;     // and a reply waits for it
  asio::steady_timer timer_;
  Clock::time_point deadline_{};
  Clock::time_point timerAt_{};
  bool timerArmed_ = false;
  bool keepAlive_ = true;  // false once the connection is to close after this reply
  bool continueSent_ = false;
  bool closed_ = false;
  bool waiting_ = false;
  bool registered_ = false;
  std::ptrdiff_t unread_ = 0;
  std::list<Session*>::iterator self_, wait_;
  beast::flat_buffer in_;
  RequestText request_;
  std::optional<RequestParser> parser_;
  std::string out_;
  Service& service_;
  Connections& connections_;
  Connections::Loop& loop_;
  const ServerOptions& options_;
};

Connections::Connections(std::vector<std::unique_ptr<asio::io_context>>& contexts,
                         const ServerOptions& options)
    : options_(options), cap_(connectionCap(options)) {
  for (auto& c : contexts) loops_.push_back({c.get(), {}, {}, false});
}

bool Connections::Opened() {
  return open_.fetch_add(1) + 1 > cap_;
}

void Connections::Closed() {
  if (open_.fetch_sub(1) == 1) {
    std::lock_guard lock(mu_);
    allClosed_.notify_all();
  }
}

void Connections::CloseLongestWaiting(std::size_t from) {
  closeLongestWaiting(from % loops_.size(), loops_.size());
}

void Connections::closeLongestWaiting(std::size_t at, std::size_t hops) {
  asio::post(*loops_[at].context, [this, at, hops] {
    Loop& loop = loops_[at];
    if (!loop.reading.empty()) return loop.reading.front()->Evict();
    if (hops > 1) closeLongestWaiting((at + 1) % loops_.size(), hops - 1);
  });
}

bool Connections::Drain(Clock::time_point deadline) {
  for (Loop& loop : loops_) {
    asio::post(*loop.context, [&loop] {
      loop.stopping = true;
      // Stop may close a session, which leaves the lists: walk a copy.
      std::vector<std::weak_ptr<Session>> sessions;
      for (Session* s : loop.all) sessions.push_back(s->weak_from_this());
      for (auto& weak : sessions)
        if (auto s = weak.lock()) s->Stop();
    });
  }
  std::unique_lock lock(mu_);
  return allClosed_.wait_until(lock, deadline, [&] { return abandoned_ || open_.load() == 0; }) &&
         open_.load() == 0;
}

void Connections::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  allClosed_.notify_all();
}

Listener::Listener(Connections& connections, tcp::acceptor acceptor, Service& service)
    : connections_(connections),
      acceptor_(std::move(acceptor)),
      retry_(acceptor_.get_executor()),
      service_(service) {}

void Listener::Accept() {
  acceptedOn_ = nextLoop_++ % connections_.loops();
  acceptor_.async_accept(*connections_.loop(acceptedOn_).context,
                         beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

void Listener::Stop() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->retry_.cancel();
    self->acceptor_.close(ignored);
  });
}

void Listener::logAcceptFailure(const boost::system::error_code& ec) {
  constexpr auto kInterval = std::chrono::seconds(10);
  auto now = Clock::now();
  if (lastFailureLog_ != Clock::time_point{} && now - lastFailureLog_ < kInterval) {
    ++failuresUnlogged_;
    return;
  }
  std::string line = "accept failed: " + ec.message();
  if (failuresUnlogged_ > 0)
    line += " (" + std::to_string(failuresUnlogged_) + " more times since the last such line)";
  Log(line);
  lastFailureLog_ = now;
  failuresUnlogged_ = 0;
}

void Listener::onAccept(boost::system::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors or similar: make room, and pause instead of spinning.
    logAcceptFailure(ec);
    connections_.CloseLongestWaiting(acceptedOn_);
    retry_.expires_after(std::chrono::milliseconds(50));
    retry_.async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e) self->Accept();
    });
    return;
  }
  bool full = connections_.Opened();
  if (full && connections_.Open() > connections_.Cap() + kSpareDescriptors / 2) {
    // Far past the cap and no connection could be closed for room yet: this one is not served.
    beast::error_code ignored;
    socket.close(ignored);
    connections_.Closed();
    return Accept();
  }
  auto session = std::make_shared<Session>(std::move(socket), service_, connections_, acceptedOn_);
  if (full) connections_.CloseLongestWaiting(acceptedOn_);
  session->Start();
  Accept();
}

}  // namespace norve::devserver
