#include "server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>

#include "database.hpp"
#include "session.hpp"

namespace norve::devserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
namespace ssl = asio::ssl;

// "address already in use": the system's text as a sentence part.
std::string plain(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string hostPort(const std::string& host, unsigned short port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::unique_ptr<Service> openService(const ServerOptions& options) {
  if (options.dbPath.empty()) return std::make_unique<Service>();
  auto database = Database::Open(options.dbPath);
  if (!database)
    throw StartError("cannot open store " + options.dbPath + ": " + database.error().text());
  auto service = Service::Open(std::move(*database));
  if (!service)
    throw StartError("cannot open store " + options.dbPath + ": " + service.error().text());
  return std::move(*service);
}

// Offered "http/1.1" by ALPN, the server takes it; a client that offers only other protocols goes
// on without ALPN (and then speaks HTTP/1.1 or leaves).
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kHttp11, sizeof kHttp11, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// TLS 1.2 and 1.3 with the certificate chain and key of these PEM files.
std::unique_ptr<ssl::context> tlsContext(const std::string& certFile, const std::string& keyFile) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // A TLS 1.2 client could otherwise make the server redo the handshake's work at will.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use);
  // An encrypted key is refused instead of prompting on the terminal.
  context->set_password_callback([](std::size_t, ssl::context::password_purpose) { return ""; });
  error_code ec;
  context->use_certificate_chain_file(certFile, ec);
  if (ec) throw StartError("cannot use the TLS certificate " + certFile + ": " + plain(ec));
  context->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) throw StartError("cannot use the TLS key " + keyFile + ": " + plain(ec));
  if (SSL_CTX_check_private_key(native) != 1)
    throw StartError("the TLS key " + keyFile + " does not belong to the certificate " + certFile);
  SSL_CTX_set_alpn_select_cb(native, selectHttp11, nullptr);
  return context;
}

}  // namespace

Result<std::vector<std::string>> ListenAddresses(const std::string& host) {
  if (host.empty()) {
    asio::io_context io;
    tcp::acceptor probe(io);
    error_code ec;
    probe.open(tcp::v6(), ec);  // a system without IPv6 listens on every IPv4 interface
    return std::vector<std::string>{ec ? "0.0.0.0" : "::"};
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  auto results = resolver.resolve(host, "0", tcp::resolver::passive, ec);
  if (ec) return Error::Plain("listen tcp " + host + ": lookup " + host + ": " + plain(ec));
  std::vector<asio::ip::address> found;
  for (const auto& r : results) {
    if (std::find(found.begin(), found.end(), r.endpoint().address()) == found.end())
      found.push_back(r.endpoint().address());
  }
  std::stable_partition(found.begin(), found.end(), [](const auto& a) { return a.is_v4(); });
  std::vector<std::string> out;
  for (const auto& a : found) out.push_back(a.to_string());
  return out;
}

// One io_context per thread: a connection lives on one thread for good, so handlers never wake
// another thread and need no strand. The service is declared after the contexts so that it (and
// its committer, which may hold sessions' reply handlers) is gone before they are; the
// connections' bookkeeping is declared before them, since sessions left in a stopped context end
// when it does.
struct Devserver::Impl {
  ServerOptions options;
  std::optional<Connections> connections;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::unique_ptr<Service> service;
  std::optional<HostCheck> hosts;
  std::optional<BearerToken> token;
  std::unique_ptr<ssl::context> tls;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<tcp::endpoint> bound;
  std::optional<asio::signal_set> signals;
  std::vector<std::thread> threads;

  std::mutex mu;
  std::condition_variable changed;
  bool stopRequested = false;  // by a signal: Wait shuts down gracefully
  bool stopped = false;

  void awaitSignal() {
    signals->async_wait([this](error_code ec, int) {
      if (ec) return;
      std::lock_guard lock(mu);
      if (stopRequested) {
        stopped = true;  // a second signal: at once
        connections->Abandon();
      }
      stopRequested = true;
      changed.notify_all();
      if (!stopped) awaitSignal();
    });
  }
};

Devserver::Devserver(const std::string& host, unsigned short port, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const ServerOptions& o = impl_->options;
  int n = o.threads > 0 ? o.threads
                        : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
  impl_->connections.emplace(impl_->contexts, impl_->options);
  if (!o.authTokenFile.empty()) {
    auto token = BearerToken::FromFile(o.authTokenFile);
    if (!token) throw StartError(token.error().text());
    impl_->token = *token;
    impl_->connections->security.token = &*impl_->token;
  }
  if (!o.tlsCertFile.empty() || !o.tlsKeyFile.empty()) {
    impl_->tls = tlsContext(o.tlsCertFile, o.tlsKeyFile);
    impl_->connections->security.tls = impl_->tls.get();
  }
  impl_->service = openService(o);

  // Every address of the name, on one port: the first bound picks it when port is 0.
  auto resolved = ListenAddresses(host);
  if (!resolved) throw StartError(resolved.error().text());
  const std::vector<std::string>& addresses = *resolved;
  for (const std::string& text : addresses) {
    tcp::endpoint endpoint(asio::ip::make_address(text), port);
    tcp::acceptor acceptor(*impl_->contexts.front());
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified())
      acceptor.set_option(asio::ip::v6_only(false), ec);  // "::" takes IPv4 too
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec == boost::system::errc::address_not_available && addresses.size() > 1) {
      continue;  // e.g. "localhost" names ::1 but IPv6 is switched off: the other addresses do
    }
    if (ec) {
      throw StartError("listen tcp " + hostPort(host, port) + ": " + plain(ec));
    }
    impl_->bound.push_back(acceptor.local_endpoint());
    port = impl_->bound.back().port();
    impl_->listeners.push_back(
        std::make_shared<Listener>(*impl_->connections, std::move(acceptor), *impl_->service));
  }
  if (impl_->bound.empty())
    throw StartError("listen tcp " + hostPort(host, port) + ": no address of " + host +
                     " can be bound");
  std::vector<std::string> bound;
  for (const auto& e : impl_->bound) bound.push_back(e.address().to_string());
  impl_->hosts.emplace(host, bound, o.allowedHosts);
  impl_->connections->security.hosts = &*impl_->hosts;
  for (auto& listener : impl_->listeners) listener->Accept();
  for (auto& ctx : impl_->contexts) {
    impl_->threads.emplace_back([c = ctx.get()] {
      auto work = asio::make_work_guard(*c);  // idle contexts wait for connections
      c->run();
    });
  }
}

Result<std::unique_ptr<Devserver>> Devserver::Start(const std::string& host, unsigned short port,
                                                    ServerOptions options) {
  try {
    return std::make_unique<Devserver>(host, port, std::move(options));
  } catch (const std::exception& e) {  // StartError, or the system refusing a thread or socket
    return Error::Plain(e.what());
  }
}

Devserver::~Devserver() {
  Stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

std::vector<std::string> Devserver::endpoints() const {
  std::vector<std::string> out;
  for (const auto& e : impl_->bound) out.push_back(hostPort(e.address().to_string(), e.port()));
  return out;
}

unsigned short Devserver::port() const {
  return impl_->bound.front().port();
}

StoreStats Devserver::stats() const {
  return impl_->service->Stats();
}

void Devserver::StopOnSignals() {
  impl_->signals.emplace(*impl_->contexts.front(), SIGINT, SIGTERM);
  impl_->awaitSignal();
}

void Devserver::Wait() {
  bool graceful;
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait(lock, [&] { return impl_->stopRequested || impl_->stopped; });
    graceful = !impl_->stopped;
  }
  if (graceful) {
    Shutdown();
  } else {
    Stop();
  }
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

bool Devserver::Shutdown() {
  for (auto& listener : impl_->listeners) listener->Stop();
  bool drained =
      impl_->connections->Drain(std::chrono::steady_clock::now() + impl_->options.drainLimit);
  Stop();
  return drained;
}

void Devserver::Stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  for (auto& ctx : impl_->contexts) ctx->stop();
  impl_->changed.notify_all();
}

}  // namespace norve::devserver
