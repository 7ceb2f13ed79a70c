#include "server.hpp"

#include <array>
#include <csignal>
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

bool isHttpParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category();
}

// One connection: read a request, answer it, and keep alive until the client is done or idle.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Service& service, const ServerOptions& options)
      : stream_(std::move(socket)), service_(service), options_(options) {}

  void Start() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::read, shared_from_this()));
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.headerLimit));
    parser_->body_limit(options_.bodyLimit);
    // One deadline for the whole request: a client trickling its headers is cut off.
    stream_.expires_after(options_.readTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return lingerClose();
    if (ec == http::error::body_limit || ec == http::error::header_limit)
      return send(ErrorReply(413, "TOO_LARGE",
                             "request exceeds the size limit of " +
                                 std::to_string(options_.bodyLimit) + " bytes"),
                  false);
    if (ec && isHttpParseError(ec))
      return send(ErrorReply(400, "BAD_REQUEST", "malformed HTTP request: " + ec.message()), false);
    if (ec) return;  // timeout, reset: drop the connection

    const auto& req = parser_->get();
    auto agent = req.find("X-Agent-Id");
    std::string_view agentId;
    if (agent != req.end())
      agentId = std::string_view(agent->value().data(), agent->value().size());
    Reply reply = service_.Handle(std::string_view(req.method_string()),
                                  std::string_view(req.target()), agentId, req.body());
    if (options_.logRequests) {
      std::string line(req.method_string());
      line += ' ';
      line += std::string_view(req.target()).substr(0, 256);
      line += ' ';
      line += std::to_string(reply.status);
      Log(line);
    }
    send(std::move(reply), req.keep_alive());
  }

  void send(Reply reply, bool keepAlive) {
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(reply.status));
    res_.set(http::field::server, "norve-devserver");
    res_.set(http::field::content_type, "application/json");
    res_.keep_alive(keepAlive);
    res_.body() = std::move(reply.body);
    res_.prepare_payload();
    stream_.expires_after(options_.readTimeout);
    http::async_write(stream_, res_,
                      beast::bind_front_handler(&Session::onWrite, shared_from_this(), keepAlive));
  }

  void onWrite(bool keepAlive, beast::error_code ec, std::size_t) {
    if (ec) return;
    if (keepAlive) return read();
    lingerClose();
  }

  // Closing with unread request bytes would reset the connection and could lose the reply, so
  // the send side is shut first and the rest is read and dropped for a short while.
  void lingerClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    if (!discard_) discard_ = std::make_unique<std::array<char, 4096>>();
    stream_.async_read_some(asio::buffer(*discard_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->drain();
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::unique_ptr<std::array<char, 4096>> discard_;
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
