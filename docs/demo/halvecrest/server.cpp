#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace halvecrest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kMaxDrain = 256 * 1024;

// The "Date" header value, formatted at most once a second per thread.
const char* HttpDate() {
  thread_local std::time_t cached_at = -1;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_at = now;
  }
  return text;
}

// Accept failures that come and go (out of descriptors or memory, a peer that gave up early).
bool Temporary(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec.value() == ENFILE;
}

// A parse error of the request itself (as opposed to the connection going away).
bool Malformed(const beast::error_code& ec) {
  return &ec.category() == &beast::http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string ListenLabel(std::string_view host, std::uint16_t port) {
  std::string label = "listen tcp ";
  if (host.find(':') != std::string_view::npos) {
    label.append("[").append(host).append("]");
  } else {
    label.append(host);
  }
  return label.append(":").append(std::to_string(port)).append(": ");
}

// Cuts a connection off when its current phase (headers, body, reply) overruns. Re-arming starts
// a new phase; a timer that fired for an earlier phase or after the session ended does nothing.
class Deadline {
 public:
  explicit Deadline(tcp::socket& socket)
      : timer_(socket.get_executor()), state_(std::make_shared<State>(State{&socket, 0})) {}
  ~Deadline() {
    state_->socket = nullptr;
    timer_.cancel();
  }
  void Arm(std::chrono::milliseconds limit) {
    unsigned phase = ++state_->phase;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, phase](const beast::error_code& ec) {
      if (ec || state->socket == nullptr || state->phase != phase) return;
      // Closing, not cancelling: a cancel only stops the operation waiting at this moment, and a
      // read that has just finished would start the next one with no limit armed.
      beast::error_code ignored;
      state->socket->close(ignored);
    });
  }
  void Disarm() {
    ++state_->phase;
    timer_.cancel();
  }

 private:
  struct State {
    tcp::socket* socket;
    unsigned phase;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// The reply to a request that cannot be read, or nullopt when the connection just went away.
std::optional<http::status> RefusalFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (Malformed(ec)) return http::status::bad_request;
  return std::nullopt;
}

// An error reply for a request that cannot be served, after which the connection closes.
asio::awaitable<void> SendAndClose(tcp::socket& socket, Deadline& deadline,
                                   std::chrono::milliseconds limit, http::status status) {
  std::string message = std::to_string(static_cast<unsigned>(status));
  message.append(" ").append(http::obsolete_reason(status));
  Response reply = PlainError(status, message);
  reply.keep_alive(false);
  reply.set(http::field::date, HttpDate());
  reply.prepare_payload();
  deadline.Arm(limit);
  auto [ec, n] = co_await http::async_write(socket, reply, kAwait);
  if (ec) co_return;
  // Read what the client still sends for a moment before closing: closing with unread data
  // would reset the connection and could destroy the reply before the client reads it.
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  deadline.Arm(kLinger);
  char sink[4096];
  for (std::size_t drained = 0; drained < kMaxDrain;) {
    auto [read_ec, read_n] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
    if (read_ec) break;
    drained += read_n;
  }
}

}  // namespace

std::unique_ptr<Server> Server::Listen(std::string_view host, std::uint16_t port,
                                       const Router& router, std::string* error,
                                       const ServerOptions& options) {
  std::unique_ptr<Server> server(new Server(router, options));
  auto& acceptor = server->acceptor_;
  beast::error_code ec;
  // "" means every interface: IPv6 and IPv4 on one dual-stack socket where the host has IPv6.
  std::vector<std::string> tries =
      host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector{std::string(host)};
  for (const std::string& name : tries) {
    ec = {};
    auto address = asio::ip::make_address(name, ec);
    if (ec) break;
    tcp::endpoint endpoint(address, port);
    acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Only a missing IPv6 stack moves on to IPv4; "address in use" is the answer.
    if (!ec || ec == asio::error::address_in_use) break;
  }
  if (ec) {
    *error = ListenLabel(host, port) + ec.message();
    return nullptr;
  }
  server->port_ = acceptor.local_endpoint().port();
  return server;
}

Server::~Server() {
  Stop();
  std::unique_lock lock(blocking_mutex_);
  blocking_done_.wait(lock, [this] { return blocking_active_ == 0; });
}

std::string Server::Serve(unsigned threads) {
  asio::co_spawn(io_, AcceptLoop(), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : pool) t.join();
  return failure_;
}

void Server::Stop() {
  io_.stop();
}

asio::awaitable<void> Server::AcceptLoop() {
  asio::steady_timer backoff(io_);
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && Temporary(ec)) {
      backoff.expires_after(delay);
      co_await backoff.async_wait(kAwait);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    if (ec) {
      failure_ = "accept tcp: " + ec.message();
      io_.stop();
      co_return;
    }
    delay = std::chrono::milliseconds(5);
    asio::co_spawn(socket.get_executor(), RunSession(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::RunSession(tcp::socket socket) {
  beast::flat_buffer buffer;
  Deadline deadline(socket);
  char scratch[8192];
  for (;;) {
    // Read the head of the next request.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(options_.header_limit);
    parser.body_limit(options_.body_limit);
    deadline.Arm(options_.header_timeout);
    auto [read_ec, read_n] = co_await http::async_read_header(socket, buffer, parser, kAwait);
    if (read_ec) {
      if (auto status = RefusalFor(read_ec)) {
        co_await SendAndClose(socket, deadline, options_.write_timeout, *status);
      }
      break;
    }

    // Throw the body away. A client waiting for "100 Continue" gets its reply without one and
    // the connection closes after it, since its body may or may not follow.
    bool body_consumed = true;
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      body_consumed = parser.is_done();
    } else {
      deadline.Arm(options_.body_timeout);
      beast::error_code body_ec;
      while (!parser.is_done() && !body_ec) {
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, kAwait);
        body_ec = ec == http::error::need_buffer ? beast::error_code{} : ec;
      }
      if (body_ec) {
        if (auto status = RefusalFor(body_ec)) {
          co_await SendAndClose(socket, deadline, options_.write_timeout, *status);
        }
        break;
      }
    }
    deadline.Disarm();

    // Route it and make the reply.
    const Request& request = parser.get();
    Router::Decision decision = router_.Decide(request);
    Response reply;
    if (decision.route == nullptr) {
      reply = std::move(decision.reply);
    } else if (decision.route->blocking) {
      reply = co_await RunBlocking(*decision.route, request);
    } else {
      reply = decision.route->handler(request);
    }
    bool keep_alive = reply.keep_alive() && parser.get().keep_alive() && body_consumed;
    reply.version(request.version());
    reply.keep_alive(keep_alive);
    reply.set(http::field::date, HttpDate());
    reply.prepare_payload();

    // Send it; a HEAD reply carries the body's length but not the body.
    deadline.Arm(options_.write_timeout);
    http::response_serializer<http::string_body> serializer(reply);
    auto [write_ec, write_n] = request.method() == http::verb::head
                                   ? co_await http::async_write_header(socket, serializer, kAwait)
                                   : co_await http::async_write(socket, serializer, kAwait);
    if (write_ec || !keep_alive) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

bool Server::BlockingStarted() {
  std::lock_guard lock(blocking_mutex_);
  if (blocking_active_ >= options_.max_blocking) return false;
  ++blocking_active_;
  return true;
}

void Server::BlockingFinished() {
  std::lock_guard lock(blocking_mutex_);
  --blocking_active_;
  blocking_done_.notify_all();
}

asio::awaitable<Response> Server::RunBlocking(const Route& route, const Request& request) {
  auto initiate = [this, &route, &request](auto handler) {
    using HandlerType = decltype(handler);
    // Shared so that the handler survives a thread that fails to start.
    auto pending = std::make_shared<std::optional<HandlerType>>(std::move(handler));
    auto finish = [pending](Response reply) {
      auto h = std::move(**pending);
      pending->reset();
      auto executor = asio::get_associated_executor(h);
      asio::post(executor, [h = std::move(h), reply = std::move(reply)]() mutable {
        std::move(h)(std::move(reply));
      });
    };
    if (!BlockingStarted()) {
      finish(PlainError(http::status::service_unavailable, "503 Service Unavailable"));
      return;
    }
    try {
      std::thread([this, &route, &request, finish]() {
        Response reply;
        try {
          reply = route.handler(request);
        } catch (const std::exception&) {
          reply = PlainError(http::status::internal_server_error, "500 Internal Server Error");
        }
        finish(std::move(reply));
        BlockingFinished();
      }).detach();
    } catch (const std::system_error&) {
      BlockingFinished();
      finish(PlainError(http::status::service_unavailable, "503 Service Unavailable"));
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      initiate, asio::use_awaitable);
}

}  // namespace halvecrest
