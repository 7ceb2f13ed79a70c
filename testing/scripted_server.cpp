/*
 * Runs a small HTTP server on a loopback port, plain or TLS, that plays scripted replies and
 * records the requests it has parsed. One thread accepts, and each connection gets a thread that
 * reads a request, picks a reply, records the request and then plays the reply's steps. mutex_
 * guards the script, the responder, the records, the counters and the thread list. Stop writes one
 * byte to a wake pipe that nobody empties, so it stays readable and ends every poll that watches
 * it; the threads are joined after that.
 */
#include "scripted_server.hpp"

#include "norve_common/http_request.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norve::testing {
namespace {

// Never returning lets the set-up code use a result after its check without handling failure
// again.
[[noreturn]] void fixtureFailure(const char* what) {
  std::fprintf(stderr, "scripted server: %s (%s)\n", what, std::strerror(errno));
  std::abort();
}

using norve::common::EqualsIgnoreCase;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // Any other code still gets a complete status line, such as "418 Status".
    default:
      return "Status";
  }
}

// A self-signed certificate for 127.0.0.1, made fresh for each server: no key is ever committed.
SSL_CTX* makeSelfSignedContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) fixtureFailure("cannot make a key pair");
  // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting an hour in the past keeps a small clock difference from making the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // The name matches the address, so the only fault a client can find is the untrusted issuer.
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is named as both issuer and subject because it signs itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  if (san == nullptr) fixtureFailure("cannot make subjectAltName");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last, since the signature covers the names, dates, key and extension set above.
  if (X509_sign(cert, key, EVP_sha256()) == 0) fixtureFailure("cannot sign certificate");

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    fixtureFailure("cannot set up TLS context");
  }
  // The context holds its own references to both, so these can go; the server's destructor frees
  // the context.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

std::string HttpResponse(int status, std::string_view body, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // The length is taken from the body, so a test that wants a wrong or missing one has to write
  // the response bytes by hand.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  // The first match wins; HeaderCount tells whether a name was repeated.
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return EqualsIgnoreCase(h.first, name);
  }));
}

// One accepted socket, plain or TLS. Every wait also watches the server's wake pipe, so Stop()
// ends any read or hang at once.
class ScriptedServer::Connection {
 public:
  // The socket now belongs to this object, while the wake pipe and TLS context are borrowed from
  // the server and must outlive it.
  Connection(int fd, int wake, SSL_CTX* tls) : fd_(fd), wake_(wake) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool handshake() {
    if (ssl_ == nullptr) return true;
    return waitReadable() && SSL_accept(ssl_) == 1;
  }

  // Some bytes, or 0 when the peer has gone, the server stops or the socket fails.
  std::size_t readSome(char* buf, std::size_t size) {
    // TLS may hold decrypted bytes of its own while the socket has nothing more to read; polling
    // first would then wait for data that is already here.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return sslRead(buf, size);
    if (!waitReadable()) return 0;
    if (ssl_ != nullptr) return sslRead(buf, size);
    ssize_t n = ::recv(fd_, buf, size, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes no MSG_NOSIGNAL, so the TLS side relies on the constructor's ignoring
      // SIGPIPE.
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits up to `d`; false when the server stops first.
  bool sleep(std::chrono::milliseconds d) {
    pollfd p{wake_, POLLIN, 0};
    // poll gives 0 only when the full time passed in silence; a wake-up gives 1 and so false.
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }

  void hang() {
    char discard[4096];
    // Input is read and thrown away, so the client sees an open connection that never answers.
    while (readSome(discard, sizeof discard) > 0) {
    }
  }

  void close() {
    // Only the connection is ended here; the descriptor stays valid until the destructor closes
    // it.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }

  void reset() {
    linger l{1, 0};  // close with zero linger time sends RST instead of FIN
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Without this the destructor would close the number again, which by then may belong to
    // another thread's socket.
    fd_ = -1;
  }

 private:
  bool waitReadable() {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (true) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // A stop wins over data: when both are ready the answer is false.
      return r > 0 && p[1].revents == 0;
    }
  }
  std::size_t sslRead(char* buf, std::size_t size) {
    // SSL_read takes an int, so the size is capped at 1 << 20, or 1,048,576 bytes, before the
    // cast.
    int n = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  int fd_;
  int wake_;
  SSL* ssl_ = nullptr;
};

ScriptedServer::ScriptedServer(Transport transport) : transport_(transport) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that has gone must not end the test program
  if (transport_ == Transport::Tls) tlsContext_ = makeSelfSignedContext();

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fixtureFailure("pipe");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fixtureFailure("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; getsockname below reads back which one it gave.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fixtureFailure("bind");
  if (::listen(listenFd_, 64) != 0) fixtureFailure("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  // The thread starts last because it uses the listening socket, wake pipe and TLS context without
  // a lock.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  // The threads must be joined before the descriptors and the context they use are released.
  Stop();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  if (tlsContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

void ScriptedServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Makes a second call harmless, such as the destructor's after a test has stopped the server:
    // joining a thread twice would throw.
    if (stopped_) return;
    stopped_ = true;
  }
  char one = 1;
  (void)!::write(wakeWrite_, &one, 1);
  // The acceptor is joined first: after that no thread can be added to connections_, so the swap
  // below takes them all.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  // Joined without the lock, since a connection thread may need mutex_ to finish.
  for (auto& t : threads) t.join();
}

void ScriptedServer::Push(Reply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void ScriptedServer::SetResponder(std::function<Reply(const RecordedRequest&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::string ScriptedServer::BaseURL() const {
  return std::string(transport_ == Transport::Tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool ScriptedServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Requests are counted from the server's start, not from this call, so if n have already arrived
  // it returns at once.
  return requestArrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t ScriptedServer::ConnectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t ScriptedServer::HandshakesCompleted() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

void ScriptedServer::acceptLoop() {
  pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  while (true) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A safety net: no single read or write of a connection may block for long.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::lock_guard lock(mutex_);
    std::size_t number = ++accepted_;
    // The thread is stored under the lock that Stop takes to collect the list. Connection numbers
    // start at 1.
    connections_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

Reply ScriptedServer::nextReply(const RecordedRequest& request) {
  std::function<Reply(const RecordedRequest&)> responder;
  {
    std::lock_guard lock(mutex_);
    // Pushed replies go first, each used once and in order across all connections; the responder
    // answers only when none is left.
    if (!script_.empty()) {
      Reply r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    // Copied so that it runs without the lock: a responder may then call Push or Requests itself,
    // and a slow one does not hold up other connections. Several connections can call it at the
    // same time, so any state it shares needs its own protection.
    responder = responder_;
  }
  if (responder) return responder(request);
  return {{Step::Send(HttpResponse(500, "no scripted reply", {{"Connection", "close"}})),
           Step::Close()}};
}

void ScriptedServer::serve(int fd, std::size_t number) {
  Connection conn(fd, wakeRead_, static_cast<SSL_CTX*>(tlsContext_));
  if (!conn.handshake()) return;
  if (transport_ == Transport::Tls) {
    std::lock_guard lock(mutex_);
    ++handshakes_;
  }

  std::string buffer;  // bytes received and not yet consumed (a client may pipeline)
  char chunk[16384];
  auto fill = [&] {
    std::size_t n = conn.readSome(chunk, sizeof chunk);
    buffer.append(chunk, n);
    return n > 0;
  };

  while (true) {
    // One request: its head, then its body by Content-Length or chunked framing.
    norve::common::HttpRequest parsed;
    std::size_t used = 0;
    norve::common::Read state;
    // ReadRequest is tried before any read, because a pipelined request may already be complete in
    // the buffer.
    while ((state = norve::common::ReadRequest(buffer, parsed, used)) ==
           norve::common::Read::Incomplete) {
      if (!fill()) return;
    }
    if (state == norve::common::Read::Malformed) return;
    RecordedRequest req;
    req.connection = number;
    req.method = std::move(parsed.method);
    req.target = std::move(parsed.target);
    req.version = std::move(parsed.version);
    req.headers = std::move(parsed.headers);
    req.body = std::move(parsed.body);
    req.raw = buffer.substr(0, used);
    // Only this request's bytes go, after raw has copied them. If 180 bytes arrived and used is
    // 100, the other 80 begin the next round.
    buffer.erase(0, used);

    // The reply is chosen before the request is recorded, so a responder that looks at Requests
    // does not find the current one there. Recording still comes before the first step, so a
    // client that has its answer can count on its request being listed.
    Reply reply = nextReply(req);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(req));
    }
    requestArrived_.notify_all();

    // A reply with no closing step, or with no steps at all, leaves the connection open, and the
    // outer loop waits for the next request.
    for (const Step& step : reply.steps) {
      switch (step.kind) {
        case Step::Kind::Send:
          if (!conn.writeAll(step.bytes)) return;
          break;
        case Step::Kind::Delay:
          if (!conn.sleep(step.delay)) return;
          break;
        case Step::Kind::Close:
          conn.close();
          return;
        case Step::Kind::Reset:
          conn.reset();
          return;
        case Step::Kind::Hang:
          conn.hang();
          return;
      }
    }
  }
}

}  // namespace norve::testing
