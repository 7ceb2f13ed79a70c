// A real deployment on this machine for tests: a CA and certificates made by `openssl` at start,
// norve-devserver on a free port, Debian's nginx in front of it terminating TLS (HTTP/2 and
// HTTP/1.1 by ALPN) and plain HTTP on sites of their own, and on demand Debian's tinyproxy as a
// forward proxy. Everything listens on 127.0.0.1, on ports the fixture picks; nginx runs as one
// process (no master) unless asked otherwise, so that the fixture's end, even a killed test,
// leaves nothing behind.
//
// Example:
//
//   norve::testing::Gateway gateway(DEVSERVER_PATH);
//   ASSERT_TRUE(gateway.Started()) << gateway.Failure();
//   norve::ClientOptions options;
//   options.CaFile = gateway.Certificates().caFile;
//   auto client = norve::NewClient(gateway.URL(Gateway::Site::Http2), signer, options);
//   EXPECT_EQ(gateway.ConnectionsServed(Gateway::Site::Http2), 1u);
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace norve::testing {

/// PEM files made by `openssl` in a folder of their own, removed with the object.
struct TestCertificates {
  std::string dir;
  std::string caFile;                 ///< the test CA, which signed every certificate below but two
  std::string caPath;                 ///< a hashed folder holding the test CA alone
  std::string otherCaFile;            ///< a CA that signed nothing here
  std::string serverCert, serverKey;  ///< for 127.0.0.1 and localhost
  std::string otherNameCert, otherNameKey;    ///< for other.example only
  std::string expiredCert, expiredKey;        ///< for 127.0.0.1, expired
  std::string selfSignedCert, selfSignedKey;  ///< for 127.0.0.1, signed by itself
  std::string clientCert, clientKey;          ///< a client certificate of the test CA
  std::string clientBundle;                   ///< the client certificate and its key in one file
  std::string clientKeyEncrypted;             ///< its key, encrypted with the passphrase "secret"

  /// Makes them all; nothing (with `why` set) when `openssl` failed.
  static std::optional<TestCertificates> Make(std::string& why);
};

class Gateway {
 public:
  /// nginx's sites, each on a port of its own. The TLS ones serve the test CA's certificate
  /// unless named otherwise.
  enum class Site {
    Http2,               ///< TLS offering h2 and http/1.1, proxying to the devserver
    Http11,              ///< TLS offering http/1.1 only, proxying
    Plain,               ///< plain HTTP, proxying
    OtherName,           ///< a certificate for other.example
    Expired,             ///< an expired certificate
    SelfSigned,          ///< a self-signed certificate
    ClientCertRequired,  ///< TLS asking for a client certificate of the test CA, proxying
    Tls11Only,           ///< TLS 1.1 and nothing newer
    RedirectToHttp,      ///< TLS answering every request with 307 to the same path on `Plain`
    Auth,                ///< TLS (h2) proxying only requests with "Authorization: Bearer <Token()>"
  };
  static constexpr int kSites = 10;

  /// Makes the certificates, starts the devserver (`devserverPath`, with `devserverArgs` besides
  /// its address) and nginx in front of it: one process, or with `nginxWorkers` a master and
  /// that many workers (a benchmark's server must not be one core). Check `Started()`.
  explicit Gateway(const std::string& devserverPath,
                   const std::vector<std::string>& devserverArgs = {"--quiet"},
                   int nginxWorkers = 0);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  bool Started() const { return failure_.empty(); }
  /// Why it did not start ("" when it did).
  const std::string& Failure() const { return failure_; }

  /// "https://127.0.0.1:PORT" (or "http://..." for `Plain`).
  std::string URL(Site site) const;
  int Port(Site site) const { return ports_[static_cast<int>(site)]; }
  /// The devserver itself, over plain HTTP.
  std::string DevserverURL() const;
  const TestCertificates& Certificates() const { return *certs_; }
  /// The bearer token the `Auth` site asks for.
  const std::string& Token() const { return token_; }

  /// nginx's access log, one line per request: connection serial number, site port, status,
  /// protocol ("HTTP/2.0", "HTTP/1.1"), TLS protocol, "User-Agent", "X-Norve-Test".
  std::vector<std::string> AccessLog() const;
  /// The same once it holds at least `lines` lines (nginx logs a request just after its reply
  /// went out), or as it is after 10 seconds.
  std::vector<std::string> AccessLogOf(std::size_t lines) const;
  /// Distinct connections that carried a request to `site`, by nginx's access log: with TLS each
  /// is one full handshake, as no session is resumed across connections here.
  std::size_t ConnectionsServed(Site site) const;
  /// TCP connections established to 127.0.0.1:`port` right now, counted by `ss`.
  static std::size_t EstablishedTo(int port);

  /// Starts tinyproxy on a free port; false (see `Failure()`) when it could not.
  bool StartProxy();
  /// "http://127.0.0.1:PORT" of the proxy.
  std::string ProxyURL() const;
  /// tinyproxy's log so far (one "Request ...: CONNECT host:port" or "GET http://..." per
  /// request it carried).
  std::string ProxyLog() const;

  /// The devserver's process, for its own output.
  testsupport::BackgroundProgram& Devserver() { return *devserver_; }

 private:
  bool startNginx();
  std::string nginxConfig() const;

  std::string failure_;
  std::optional<TestCertificates> certs_;
  std::string token_;
  int devserverPort_ = 0;
  int ports_[kSites] = {};
  int proxyPort_ = 0;
  int nginxWorkers_ = 0;
  std::unique_ptr<testsupport::BackgroundProgram> devserver_;
  std::unique_ptr<testsupport::BackgroundProgram> nginx_;
  std::unique_ptr<testsupport::BackgroundProgram> proxy_;
};

}  // namespace norve::testing
