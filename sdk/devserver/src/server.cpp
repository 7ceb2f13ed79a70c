#include "server.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log.hpp"

namespace norve::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

bool isHttpParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category();
}

// Bytes asked of the socket per read: a whole request of the usual size in one system call.
constexpr std::size_t kReadChunk = 16 << 10;
// A connection keeps a body buffer up to this size for its next request.
constexpr std::size_t kKeptBodyCapacity = 64 << 10;

// What the service needs of one request, in buffers that a connection reuses from request to
// request, so that a warm connection parses without allocating.
struct RequestText {
  std::string method, target, agentId, body;
  int version = 11;

  void clear() {
    method.clear();
    target.clear();
    agentId.clear();
    if (body.capacity() > kKeptBodyCapacity) std::string().swap(body);
    body.clear();
  }
};

// Beast's HTTP/1 parser (limits, chunked bodies, keep-alive rules) writing into a RequestText
// instead of a field container.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(RequestText& out, const ServerOptions& options) : out_(out) {
    out_.clear();
    header_limit(static_cast<std::uint32_t>(options.headerLimit));
    body_limit(options.bodyLimit);
    eager(true);  // header and body in one pass over the buffer
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    out_.method.assign(method.data(), method.size());
    out_.target.assign(target.data(), target.size());
    out_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (!agentSeen_ && beast::iequals(name, "X-Agent-Id")) {  // the first one counts
      agentSeen_ = true;
      out_.agentId.assign(value.data(), value.size());
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // The parser has already refused a length over the body limit.
    if (length) out_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    out_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    out_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  RequestText& out_;
  bool agentSeen_ = false;
};

// The whole reply, status line to body, for one write.
void formatReply(std::string& out, const Reply& reply, bool keepAlive, bool headRequest,
                 int version) {
  char number[32];
  out.clear();
  out += "HTTP/1.1 ";
  std::snprintf(number, sizeof number, "%d ", reply.status);
  out += number;
  auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  out.append(reason.data(), reason.size());
  out += "\r\nServer: norve-devserver\r\nContent-Type: application/json\r\nContent-Length: ";
  std::snprintf(number, sizeof number, "%zu", reply.body.size());
  out += number;
  if (!keepAlive) {
    out += "\r\nConnection: close";
  } else if (version < 11) {
    out += "\r\nConnection: keep-alive";
  }
  out += "\r\n\r\n";
  if (!headRequest) out += reply.body;
}

// One connection: read a request, answer it, and keep alive until the client is done or idle.
//
// Per request it makes one read and one write system call: the parser works on what one read
// brought, the reply is written directly (and only queued when the socket is full), and the time
// limit costs no timer operation (see setDeadline).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Service& service, const ServerOptions& options)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        service_(service),
        options_(options) {}

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->begin(); });
  }

 private:
  void begin() {
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);  // a direct write gives would_block instead of waiting
    nextRequest();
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
    // Out of time: the pending read or write ends with an error, and with it the session.
    beast::error_code ignored;
    socket_.close(ignored);
  }

  void nextRequest() {
    parser_.emplace(request_, options_);
    // One deadline for the whole request: a client trickling its headers is cut off.
    setDeadline(options_.readTimeout);
    parse();
  }

  // Feeds what is buffered to the parser, and reads more only when it needs more.
  void parse() {
    while (in_.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser_->put(in_.data(), ec);
      in_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return refuse(ec);
      if (parser_->is_done()) return answer();
      if (used == 0) break;
    }
    socket_.async_read_some(in_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->in_.commit(n);
                              if (ec == asio::error::eof) return self->onEnd();
                              if (!ec) self->parse();
                              // Other errors (reset, closed at the deadline): drop the connection.
                            });
  }

  void onEnd() {
    if (!parser_->got_some()) return lingerClose();  // the client is done
    beast::error_code ec;
    parser_->put_eof(ec);
    if (ec) return refuse(ec);
    if (parser_->is_done()) return answer();
  }

  void refuse(const beast::error_code& ec) {
    if (ec == http::error::body_limit)
      return send(ErrorReply(413, "TOO_LARGE",
                             "request body exceeds the size limit of " +
                                 std::to_string(options_.bodyLimit) + " bytes"),
                  false);
    if (ec == http::error::header_limit)
      return send(ErrorReply(413, "TOO_LARGE",
                             "request header exceeds the size limit of " +
                                 std::to_string(options_.headerLimit) + " bytes"),
                  false);
    if (isHttpParseError(ec))
      return send(ErrorReply(400, "BAD_REQUEST", "malformed HTTP request: " + ec.message()), false);
  }

  void answer() {
    bool keepAlive = parser_->keep_alive();
    Reply reply =
        service_.Handle(request_.method, request_.target, request_.agentId, request_.body);
    if (options_.logRequests) {
      std::string line = request_.method;
      line += ' ';
      line += std::string_view(request_.target).substr(0, 256);
      line += ' ';
      line += std::to_string(reply.status);
      Log(line);
    }
    send(reply, keepAlive);
  }

  void send(const Reply& reply, bool keepAlive) {
    formatReply(out_, reply, keepAlive, request_.method == "HEAD", request_.version);
    beast::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(out_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return;
    if (n == out_.size()) return sent(keepAlive);
    // The socket is full (a slow reader): queue the rest, within the time limit.
    setDeadline(options_.readTimeout);
    asio::async_write(socket_, asio::buffer(out_.data() + n, out_.size() - n),
                      [self = shared_from_this(), keepAlive](beast::error_code e, std::size_t) {
                        if (!e) self->sent(keepAlive);
                      });
  }

  void sent(bool keepAlive) {
    if (!keepAlive) return lingerClose();
    if (in_.size() == 0) return nextRequest();
    // Pipelined requests wait their turn behind other connections' handlers, and the stack does
    // not grow with their number.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->nextRequest(); });
  }

  // Closing with unread request bytes would reset the connection and could lose the reply, so
  // the send side is shut first and the rest is read and dropped for a short while.
  void lingerClose() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    in_.clear();
    socket_.async_read_some(in_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->drain();
                            });
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_{};
  Clock::time_point timerAt_{};
  bool timerArmed_ = false;
  beast::flat_buffer in_;
  RequestText request_;
  std::optional<RequestParser> parser_;
  std::string out_;
  Service& service_;
  const ServerOptions& options_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Accepts on the first context and hands connections round-robin to all of them.
  Listener(std::vector<std::unique_ptr<asio::io_context>>& contexts, tcp::endpoint endpoint,
           Service& service, const ServerOptions& options)
      : contexts_(contexts),
        acceptor_(*contexts.front()),
        retry_(*contexts.front()),
        service_(service),
        options_(options) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }

  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  void Accept() {
    asio::io_context& next = *contexts_[nextContext_++ % contexts_.size()];
    acceptor_.async_accept(next,
                           beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

  void Close() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or similar: pause instead of spinning.
      Log("accept failed: " + ec.message());
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->Accept();
      });
      return;
    }
    std::make_shared<Session>(std::move(socket), service_, options_)->Start();
    Accept();
  }

  std::vector<std::unique_ptr<asio::io_context>>& contexts_;
  std::size_t nextContext_ = 0;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  Service& service_;
  const ServerOptions& options_;
};

}  // namespace

// One io_context per thread: a connection lives on one thread for good, so handlers never wake
// another thread and need no strand.
struct Devserver::Impl {
  ServerOptions options;
  Service service;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::shared_ptr<Listener> listener;
  std::optional<asio::signal_set> signals;
  std::vector<std::thread> threads;
  tcp::endpoint bound;
};

Devserver::Devserver(const std::string& host, unsigned short port, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  int n = options.threads > 0 ? options.threads
                              : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
  tcp::resolver resolver(*impl_->contexts.front());
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
  impl_->listener = std::make_shared<Listener>(impl_->contexts, results.begin()->endpoint(),
                                               impl_->service, impl_->options);
  impl_->bound = impl_->listener->endpoint();
  impl_->listener->Accept();
  for (auto& ctx : impl_->contexts) {
    impl_->threads.emplace_back([c = ctx.get()] {
      auto work = asio::make_work_guard(*c);  // idle contexts wait for connections
      c->run();
    });
  }
}

Devserver::~Devserver() {
  Stop();
  Wait();
}

std::string Devserver::address() const {
  return impl_->bound.address().to_string();
}
unsigned short Devserver::port() const {
  return impl_->bound.port();
}
Service& Devserver::service() {
  return impl_->service;
}

void Devserver::StopOnSignals() {
  impl_->signals.emplace(*impl_->contexts.front(), SIGINT, SIGTERM);
  impl_->signals->async_wait([this](beast::error_code ec, int) {
    if (!ec) Stop();
  });
}

void Devserver::Wait() {
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

void Devserver::Stop() {
  for (auto& ctx : impl_->contexts) ctx->stop();
}

}  // namespace norve::devserver
