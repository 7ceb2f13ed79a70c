#include "session.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log.hpp"
#include "wire.hpp"

namespace norve::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

// Bytes asked of the socket per read: a whole request of the usual size in one system call.
constexpr std::size_t kReadChunk = 16 << 10;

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
    parser_.emplace(request_, options_.headerLimit, options_.bodyLimit);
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
    if (IsHttpParseError(ec))
      return send(ErrorReply(400, "BAD_REQUEST", "malformed HTTP request: " + ec.message()), false);
  }

  void answer() {
    keepAlive_ = parser_->keep_alive();
    // The reply may come from another thread (a durable assert is answered once it is synced);
    // dispatch runs it at once when it comes on this connection's own thread.
    service_.Handle(request_.method, request_.target, request_.agentId, request_.body,
                    [self = shared_from_this()](Reply reply) {
                      auto executor = self->socket_.get_executor();
                      asio::dispatch(executor,
                                     [self = std::move(self), reply = std::move(reply)]() mutable {
                                       self->replied(reply);
                                     });
                    });
  }

  void replied(const Reply& reply) {
    if (options_.logRequests) {
      std::string line = request_.method;
      line += ' ';
      line += std::string_view(request_.target).substr(0, 256);
      line += ' ';
      line += std::to_string(reply.status);
      Log(line);
    }
    send(reply, keepAlive_);
  }

  void send(const Reply& reply, bool keepAlive) {
    FormatReply(out_, reply, keepAlive, request_.method == "HEAD", request_.version);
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
  bool keepAlive_ = false;
  beast::flat_buffer in_;
  RequestText request_;
  std::optional<RequestParser> parser_;
  std::string out_;
  Service& service_;
  const ServerOptions& options_;
};

}  // namespace

Listener::Listener(std::vector<std::unique_ptr<asio::io_context>>& contexts, tcp::acceptor acceptor,
                   Service& service, const ServerOptions& options)
    : contexts_(contexts),
      acceptor_(std::move(acceptor)),
      retry_(*contexts.front()),
      service_(service),
      options_(options) {}

void Listener::Accept() {
  asio::io_context& next = *contexts_[nextContext_++ % contexts_.size()];
  acceptor_.async_accept(next, beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

void Listener::onAccept(boost::system::error_code ec, tcp::socket socket) {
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

}  // namespace norve::devserver
