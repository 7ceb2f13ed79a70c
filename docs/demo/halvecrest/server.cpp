#include "server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <memory_resource>
#include <optional>
#include <thread>

#include "wire.hpp"

namespace halvecrest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kMaxDrain = 256 * 1024;
// Bodies up to this size go out in one buffer with the head; larger ones are not copied.
constexpr std::size_t kCopyBodyBelow = 4096;

using RequestParser = http::request_parser<http::buffer_body, Fields::allocator_type>;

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

// The reply to a request that cannot be read, or nullopt when the connection just went away.
std::optional<http::status> RefusalFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (Malformed(ec)) return http::status::bad_request;
  return std::nullopt;
}

Response StatusError(http::status status) {
  std::string message = std::to_string(static_cast<unsigned>(status));
  message.append(" ").append(http::obsolete_reason(status));
  return PlainError(status, message);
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

// How often a loop looks for connections past their deadline: a quarter of the shortest limit,
// between 10 ms and 250 ms.
std::chrono::milliseconds SweepInterval(const ServerOptions& o) {
  auto shortest = std::min(
      {o.header_timeout, o.body_timeout, o.write_timeout, std::chrono::milliseconds(kLinger)});
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

void Bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool share_port,
          beast::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (share_port) {
    int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec.assign(errno, beast::system_category());
      return;
    }
  }
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
}

}  // namespace

struct Server::Loop {
  Connection* connections = nullptr;  // every open connection of this loop, for the sweep
  char scratch[8192];                 // where request bodies are read to be thrown away
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer sweep{io};
};

struct Server::Connection {
  Connection(Loop& l, tcp::socket s) : loop(l), socket(std::move(s)) {
    next = loop.connections;
    if (next != nullptr) next->prev = this;
    loop.connections = this;
  }
  ~Connection() {
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    if (loop.connections == this) loop.connections = next;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The loop's sweep closes the socket once the deadline has passed. Closing rather than
  // cancelling: a cancel stops only the operation waiting at that moment, and a read that has
  // just completed would start the next one with no limit.
  void Arm(std::chrono::milliseconds limit) { deadline = Clock::now() + limit; }
  void Disarm() { deadline = Clock::time_point::max(); }

  Loop& loop;
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::string out;  // the reply head being written; its capacity is kept between requests
  Clock::time_point deadline = Clock::time_point::max();
  Connection* prev = nullptr;
  Connection* next = nullptr;
  // The request's header fields live here; only an unusually large head spills to the heap.
  alignas(std::max_align_t) std::byte arena[4096];
};

struct Server::Exchange {
  explicit Exchange(Connection& c)
      : memory(c.arena, sizeof c.arena, std::pmr::new_delete_resource()),
        parser(std::piecewise_construct, std::make_tuple(),
               std::make_tuple(Fields::allocator_type(&memory))) {}
  const Request& request() const { return parser.get(); }

  std::pmr::monotonic_buffer_resource memory;
  RequestParser parser;
  bool body_consumed = true;            // false when the client waits for "100 Continue"
  std::unique_ptr<Relay::Lease> lease;  // a relayed reply's slot and bytes, kept until written
  Response made;                        // the reply, unless it is a route's fixed one
  const Response* reply = nullptr;
  bool keep_alive = false;
};

Server::Server(const Router& router, const ServerOptions& options)
    : router_(router), options_(options), relay_(options.relay) {}

std::unique_ptr<Server> Server::Listen(std::string_view host, std::uint16_t port,
                                       const Router& router, std::string* error,
                                       const ServerOptions& options) {
  std::unique_ptr<Server> server(new Server(router, options));
  beast::error_code ec;
  // "" means every interface: IPv6 and IPv4 on one dual-stack socket where the host has IPv6.
  std::vector<std::string> tries =
      host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector{std::string(host)};
  asio::io_context probe_io;
  for (const std::string& name : tries) {
    ec = {};
    auto address = asio::ip::make_address(name, ec);
    if (ec) break;
    // A first bind without SO_REUSEPORT: it fails when anyone holds the port, even another
    // process that would let the loops' shared-port sockets join it.
    tcp::acceptor probe(probe_io);
    Bind(probe, tcp::endpoint(address, port), false, ec);
    if (!ec) {
      server->endpoint_ = tcp::endpoint(address, probe.local_endpoint(ec).port());
      break;
    }
    // Only a missing IPv6 stack moves on to IPv4; "address in use" is the answer.
    if (ec == asio::error::address_in_use) break;
  }
  if (ec || !server->OpenLoop(error)) {
    if (ec) *error = ListenLabel(host, port) + ec.message();
    return nullptr;
  }
  server->port_ = server->endpoint_.port();
  return server;
}

bool Server::OpenLoop(std::string* error) {
  auto loop = std::make_unique<Loop>();
  beast::error_code ec;
  Bind(loop->acceptor, endpoint_, true, ec);
  if (!ec) loop->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = ListenLabel(endpoint_.address().to_string(), endpoint_.port()) + ec.message();
    return false;
  }
  loops_.push_back(std::move(loop));
  return true;
}

Server::~Server() {
  Stop();
  // The relay's last jobs post their replies into the stopped loops, which then drop them.
  relay_.Shutdown();
}

std::string Server::Serve(unsigned threads) {
  std::string error;
  while (loops_.size() < std::max(1u, threads)) {
    if (!OpenLoop(&error)) return error;
  }
  for (auto& loop : loops_) {
    asio::co_spawn(loop->io, AcceptLoop(*loop), asio::detached);
    Sweep(*loop);
  }
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    pool.emplace_back([this, i] { loops_[i]->io.run(); });
  }
  loops_[0]->io.run();
  for (auto& t : pool) t.join();
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void Server::Stop() {
  for (auto& loop : loops_) loop->io.stop();
}

void Server::Fail(std::string failure) {
  {
    std::lock_guard lock(failure_mutex_);
    if (failure_.empty()) failure_ = std::move(failure);
  }
  Stop();
}

void Server::Sweep(Loop& loop) {
  auto now = Clock::now();
  for (Connection* c = loop.connections; c != nullptr; c = c->next) {
    if (c->deadline <= now) {
      c->Disarm();
      beast::error_code ignored;
      c->socket.close(ignored);
    }
  }
  loop.sweep.expires_after(SweepInterval(options_));
  loop.sweep.async_wait([this, &loop](const beast::error_code& ec) {
    if (!ec) Sweep(loop);
  });
}

asio::awaitable<void> Server::AcceptLoop(Loop& loop) {
  asio::steady_timer backoff(loop.io);
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await loop.acceptor.async_accept(kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && Temporary(ec)) {
      backoff.expires_after(delay);
      co_await backoff.async_wait(kAwait);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    if (ec) {
      Fail("accept tcp: " + ec.message());
      co_return;
    }
    delay = std::chrono::milliseconds(5);
    asio::co_spawn(loop.io, RunSession(loop, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::RunSession(Loop& loop, tcp::socket socket) {
  Connection connection(loop, std::move(socket));
  try {
    for (;;) {
      Exchange exchange(connection);
      if (!co_await ReadHead(connection, exchange)) break;
      if (!co_await RefuseOrReadBody(connection, exchange)) break;
      co_await MakeReply(connection, exchange);
      if (!co_await WriteReply(connection, exchange)) break;
      if (!exchange.keep_alive) break;
    }
  } catch (const std::exception&) {
    // Out of memory, or a handler that failed: this connection ends, the others go on.
  }
  beast::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads the next request's head within the header time limit; false when the connection is
// done (a refused head has had its reply).
asio::awaitable<bool> Server::ReadHead(Connection& c, Exchange& x) {
  // The parser's own count is not quite the head's size, so the size is checked after too.
  x.parser.header_limit(options_.header_limit);
  x.parser.body_limit(options_.body_limit);
  c.Arm(options_.header_timeout);
  auto [ec, head_bytes] = co_await http::async_read_header(c.socket, c.buffer, x.parser, kAwait);
  if (!ec && head_bytes > options_.header_limit) ec = http::error::header_limit;
  if (ec) {
    if (auto status = RefusalFor(ec)) co_await SendAndClose(c, *status);
    co_return false;
  }
  co_return true;
}

// Refuses a head whose framing is ambiguous, else reads the body and throws it away. A client
// waiting for "100 Continue" gets its reply without one, and the connection closes after it,
// since its body may or may not follow.
asio::awaitable<bool> Server::RefuseOrReadBody(Connection& c, Exchange& x) {
  if (!FramingAcceptable(x.request())) {
    co_await SendAndClose(c, http::status::bad_request);
    co_return false;
  }
  if (beast::iequals(FirstValue(x.request(), http::field::expect), "100-continue")) {
    x.body_consumed = x.parser.is_done();
  } else {
    c.Arm(options_.body_timeout);
    while (!x.parser.is_done()) {
      x.parser.get().body().data = c.loop.scratch;
      x.parser.get().body().size = sizeof c.loop.scratch;
      auto [ec, n] = co_await http::async_read(c.socket, c.buffer, x.parser, kAwait);
      if (ec && ec != http::error::need_buffer) {
        if (auto status = RefusalFor(ec)) co_await SendAndClose(c, *status);
        co_return false;
      }
    }
  }
  // Making the reply has no time limit of its own: a relay's fetch has its own.
  c.Disarm();
  co_return true;
}

// Routes the request and makes its reply; a relay route waits for its fetch here.
asio::awaitable<void> Server::MakeReply(Connection& c, Exchange& x) {
  Router::Decision decision = router_.Decide(x.request());
  const Route* route = decision.route;
  if (route == nullptr) {
    x.made = std::move(decision.reply);
  } else if (route->fixed_reply) {
    x.reply = &*route->fixed_reply;
  } else if (route->choose) {
    x.reply = &route->choose(x.request());
  } else if (route->relay) {
    x.made = co_await RunRelay(*route, c, x);
  } else {
    x.made = route->handler(x.request());
  }
  if (x.reply == nullptr) x.reply = &x.made;
}

// Writes the reply within the write time limit; a HEAD reply carries the body's length but not
// the body. False when the connection failed.
asio::awaitable<bool> Server::WriteReply(Connection& c, Exchange& x) {
  const Request& request = x.request();
  const Response& reply = *x.reply;
  x.keep_alive = reply.keep_alive() && x.parser.keep_alive() && x.body_consumed;
  c.out.clear();
  AppendHead(c.out, reply, request.version(), x.keep_alive);
  std::string_view body = reply.body();
  if (request.method() == http::verb::head) body = {};
  if (body.size() < kCopyBodyBelow) {
    c.out.append(body);
    body = {};
  }
  std::array<asio::const_buffer, 2> buffers{asio::buffer(c.out), asio::buffer(body)};
  c.Arm(options_.write_timeout);
  auto [ec, n] = co_await asio::async_write(c.socket, buffers, kAwait);
  c.Disarm();
  co_return !ec;
}

// An error reply for a request that cannot be served, after which the connection closes.
asio::awaitable<void> Server::SendAndClose(Connection& c, http::status status) {
  Response reply = StatusError(status);
  c.out.clear();
  AppendHead(c.out, reply, 11, false);
  c.out.append(reply.body());
  c.Arm(options_.write_timeout);
  auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(c.out), kAwait);
  if (ec) co_return;
  // Read what the client still sends for a moment before closing: closing with unread data
  // would reset the connection and could destroy the reply before the client reads it.
  beast::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.Arm(kLinger);
  for (std::size_t drained = 0; drained < kMaxDrain;) {
    auto [read_ec, read_n] =
        co_await c.socket.async_read_some(asio::buffer(c.loop.scratch), kAwait);
    if (read_ec) break;
    drained += read_n;
  }
}

namespace {

// Marks the lease abandoned when the client closes its end while its fetch runs. Readable with
// data (a pipelined request) is not leaving; the wait is cancelled once the fetch is done.
void WatchForLeaving(tcp::socket& socket, std::shared_ptr<std::atomic<bool>> abandoned) {
  int fd = socket.native_handle();
  socket.async_wait(tcp::socket::wait_read, [fd, abandoned](const beast::error_code& ec) {
    if (ec) return;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) abandoned->store(true);
  });
}

}  // namespace

// Runs a relay route on the relay's threads, once it has a slot and the budget is not spent;
// 503 at once otherwise. The lease stays with the exchange until its reply has been written; a
// client that leaves meanwhile lets the fetch stop early.
asio::awaitable<Response> Server::RunRelay(const Route& route, Connection& c, Exchange& x) {
  x.lease = relay_.Admit();
  if (!x.lease) co_return StatusError(http::status::service_unavailable);
  WatchForLeaving(c.socket, x.lease->AbandonedFlag());
  Response reply = co_await Fetch(route, x);
  beast::error_code ignored;
  c.socket.cancel(ignored);
  co_return reply;
}

asio::awaitable<Response> Server::Fetch(const Route& route, Exchange& x) {
  auto initiate = [this, &route, &x](auto handler) {
    using HandlerType = decltype(handler);
    // Shared, since the job must be copyable and the handler is not.
    auto pending = std::make_shared<std::optional<HandlerType>>(std::move(handler));
    auto finish = [pending](Response reply) {
      auto h = std::move(**pending);
      pending->reset();
      auto executor = asio::get_associated_executor(h);
      asio::post(executor, [h = std::move(h), reply = std::move(reply)]() mutable {
        std::move(h)(std::move(reply));
      });
    };
    const Request* request = &x.request();
    Relay::Lease* lease = x.lease.get();
    bool started = relay_.Run([&route, request, lease, finish] {
      Response reply;
      try {
        reply = route.relay(*request, *lease);
      } catch (const std::exception&) {
        reply = StatusError(http::status::internal_server_error);
      }
      finish(std::move(reply));
    });
    if (!started) finish(StatusError(http::status::service_unavailable));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      initiate, asio::use_awaitable);
}

}  // namespace halvecrest
