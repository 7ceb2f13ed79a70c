/*
 * Builds a test bed on the loopback interface: throwaway certificates from openssl, a devserver,
 * an nginx in front of it with one port per Site, and a tinyproxy on request. The constructor
 * starts them in that order, because nginx's configuration needs the certificate paths and the
 * port the devserver printed. A step that fails leaves its reason in failure_ and ends the
 * construction early. Keys, configurations and logs share one temporary folder, which the
 * destructor removes after stopping the programs. Tests can read nginx's access log to learn which
 * connections and protocols were really used.
 */
#include "gateway.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "raw_http.hpp"

namespace norve::testing {
namespace fs = std::filesystem;
namespace {

// Absolute paths, so that PATH has no say in which program runs; the constructor checks that each
// is executable.
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr const char* kSs = "/usr/bin/ss";

// A file that cannot be opened reads as "", so a log that does not exist yet looks like an empty
// one.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates, so that a further attempt in StartProxy leaves nothing of the previous configuration
// behind.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Gives two characters per byte: 16 bytes make the 32-character bearer token, 8 bytes a 16-digit
// certificate serial.
std::string randomHex(std::size_t bytes) {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Keeps the low eight bits of each draw: 0xa7 adds 'a' for the high half, then '7' for the low
    // one.
    const unsigned v = rd() & 0xff;
    out += hex[v >> 4];
    out += hex[v & 15];
  }
  return out;
}

// Whether 127.0.0.1:`port` can be bound now (0: any port, which is then returned).
int bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // 0 can stand for failure because a bound socket never reports port 0.
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  int got = 0;
  // With port 0 the kernel chooses at bind, and getsockname is how the choice becomes known.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    got = ntohs(addr.sin_port);
  }
  ::close(fd);
  // The socket is closed by now, so the port was free but is not reserved; the callers that start
  // programs on it try again with new ports.
  return got;
}

// A port that is free now, for programs that take fixed ports in their configuration. It is
// drawn below the system's ephemeral range: there, no other test's "port that was free a moment
// ago" (taken with port 0 and let go, to find nothing listening) and no client's own port can be
// the one nginx binds next.
int freePort() {
  // The value used when the range file cannot be opened: extracting from a stream that failed to
  // open leaves its target unchanged.
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  // Static, so that successive calls carry on with the sequence; the random seed makes test
  // processes running side by side draw different ports.
  static std::mt19937 pick{std::random_device{}()};
  // Draws only where more than a thousand ports lie below the ephemeral range. With low at 32768
  // the candidates are 10000 to 32767.
  if (low > 10000 + 1000) {
    std::uniform_int_distribution<int> port(10000, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (int p = bindable(port(pick)); p != 0) return p;
    }
  }
  // Falls back to a port of the kernel's choice, and gives 0 if even that cannot be bound.
  return bindable(0);
}

// Tries to connect about every 10 ms until the limit. The steady clock keeps a change of the
// system time from stretching or cutting the wait.
bool waitForPort(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = testsupport::ConnectLoopback(static_cast<unsigned short>(port));
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs openssl; "" on success, else what it said.
std::string openssl(const std::vector<std::string>& args, const std::string& dir) {
  // The shell takes dir as $0 and the openssl command line as $@, so neither is parsed as shell
  // text. exec puts openssl in the shell's place, so the exit status is openssl's own.
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir, kOpenssl};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = testsupport::RunProgram(argv, std::chrono::seconds(30));
  if (run.exitStatus == 0) return "";
  return "openssl " + args.at(0) + " failed: " + run.err;
}

// -nodes leaves the key unencrypted, so nginx can load it without asking for a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Makes a self-signed certificate, name.pem with name.key. CA:TRUE and keyCertSign are what
// verifiers demand of a certificate that issues others.
std::string makeCA(const std::string& dir, const std::string& name) {
  return openssl(concat(concat({"req", "-x509"}, kNewKey),
                        {"-keyout", name + ".key", "-out", name + ".pem", "-days", "3", "-subj",
                         "/CN=norve " + name, "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"}),
                 dir);
}

// A certificate of the test CA for `san`, valid for `days` (-1: expired since a second).
std::string makeLeaf(const std::string& dir, const std::string& name, const std::string& san,
                     const std::string& usage, const std::string& days) {
  // First a new key and a signing request; the CA signs it in the last step.
  if (auto e =
          openssl(concat(concat({"req", "-new"}, kNewKey),
                         {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}),
                  dir);
      !e.empty()) {
    return e;
  }
  // The extensions go through a file because openssl x509 -req does not take them over from the
  // request by default.
  if (!writeFile(dir + "/" + name + ".ext",
                 "subjectAltName=" + san +
                     "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=" + usage + "\n")) {
    return "cannot write " + name + ".ext";
  }
  // Needs ca.pem and ca.key in dir already. The random serial keeps the certificates of one issuer
  // distinct, as X.509 requires.
  return openssl(
      {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
       "0x" + randomHex(8), "-out", name + ".pem", "-days", days, "-extfile", name + ".ext"},
      dir);
}

}  // namespace

// On failure the reason is in why and the folder is removed again. On success the folder belongs
// to the caller; Gateway removes it in its destructor.
std::optional<TestCertificates> TestCertificates::Make(std::string& why) {
  std::string pattern = (fs::temp_directory_path() / "norve-certs-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable buffer, and makes a folder that only its
  // owner can enter.
  if (::mkdtemp(pattern.data()) == nullptr) {
    why = "cannot make a temporary folder";
    return std::nullopt;
  }
  TestCertificates c;
  c.dir = pattern;
  const std::string& d = c.dir;
  // The list is evaluated completely, from left to right, before the loop begins. So the CA exists
  // before makeLeaf signs with it, and a failed step does not stop those after it; the first
  // message in the list is the one reported.
  for (const std::string& step : {
           makeCA(d, "ca"),
           makeCA(d, "other-ca"),
           makeLeaf(d, "server", "IP:127.0.0.1,DNS:localhost", "serverAuth", "3"),
           makeLeaf(d, "other-name", "DNS:other.example", "serverAuth", "3"),
           makeLeaf(d, "expired", "IP:127.0.0.1,DNS:localhost", "serverAuth", "-1"),
           makeLeaf(d, "client", "DNS:agent.example", "clientAuth", "3"),
           openssl(concat(concat({"req", "-x509"}, kNewKey),
                          {"-keyout", "self.key", "-out", "self.pem", "-days", "3", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
                   d),
       }) {
    if (!step.empty()) {
      why = step;
      fs::remove_all(d);
      return std::nullopt;
    }
  }
  std::error_code ec;
  fs::create_directory(d + "/ca-path", ec);
  fs::copy_file(d + "/ca.pem", d + "/ca-path/ca.pem", ec);
  // rehash adds the hash-named links by which OpenSSL finds a CA in a folder. ec holds the outcome
  // of copy_file, which fails too if the folder could not be made.
  if (auto e = openssl({"rehash", "ca-path"}, d); !e.empty() || ec) {
    why = e.empty() ? "cannot fill ca-path: " + ec.message() : e;
    fs::remove_all(d);
    return std::nullopt;
  }
  // Certificate and key in a single PEM file, the certificate first.
  writeFile(d + "/client-bundle.pem", readFile(d + "/client.pem") + readFile(d + "/client.key"));
  // Writes an encrypted copy; client.key itself stays plain, since clientKey and the bundle use
  // it.
  if (auto e = openssl({"pkey", "-in", "client.key", "-aes256", "-passout", "pass:secret", "-out",
                        "client-encrypted.key"},
                       d);
      !e.empty()) {
    why = e;
    fs::remove_all(d);
    return std::nullopt;
  }
  c.clientKeyEncrypted = d + "/client-encrypted.key";
  c.caFile = d + "/ca.pem";
  c.caPath = d + "/ca-path";
  // None of the certificates made above is issued by this CA, so a client that trusts it alone has
  // to refuse the sites.
  c.otherCaFile = d + "/other-ca.pem";
  c.serverCert = d + "/server.pem";
  c.serverKey = d + "/server.key";
  c.otherNameCert = d + "/other-name.pem";
  c.otherNameKey = d + "/other-name.key";
  c.expiredCert = d + "/expired.pem";
  c.expiredKey = d + "/expired.key";
  c.selfSignedCert = d + "/self.pem";
  c.selfSignedKey = d + "/self.key";
  c.clientCert = d + "/client.pem";
  c.clientKey = d + "/client.key";
  c.clientBundle = d + "/client-bundle.pem";
  return c;
}

Gateway::Gateway(const std::string& devserverPath, const std::vector<std::string>& devserverArgs,
                 int nginxWorkers)
    : token_(randomHex(16)), nginxWorkers_(nginxWorkers) {
  // Checked up front, so that a missing tool is named clearly instead of showing up later as a
  // failed start.
  for (const char* program : {kOpenssl, kNginx, kTinyproxy, kSs}) {
    if (::access(program, X_OK) != 0) {
      failure_ = std::string(program) + " is missing: run scripts/setup.sh to install it";
      return;
    }
  }
  certs_ = TestCertificates::Make(failure_);
  if (!certs_) return;

  // nginx names its upstream "devserver" in the Host it forwards, as a load balancer would.
  std::vector<std::string> argv = {devserverPath, "--listen", "127.0.0.1:0", "--allowed-host",
                                   "devserver"};
  argv.insert(argv.end(), devserverArgs.begin(), devserverArgs.end());
  devserver_ = std::make_unique<testsupport::BackgroundProgram>(argv);
  const std::string line = devserver_->WaitForLine("listening on 127.0.0.1:");
  const std::size_t colon = line.rfind(':');
  if (line.empty() || colon == std::string::npos) {
    failure_ = "norve-devserver did not start: " + devserver_->Stderr();
    return;
  }
  devserverPort_ = std::atoi(line.c_str() + colon + 1);

  // Another program may take a port between its pick and nginx's bind: then pick again.
  for (int attempt = 0; attempt < 3 && !startNginx(); ++attempt) {
  }
}

// Stops the programs before removing the folder, because they keep their logs there. Members may
// be empty here, since the constructor can return early.
Gateway::~Gateway() {
  proxy_.reset();
  // A master ends its workers on SIGTERM; they would outlive a SIGKILL.
  if (nginx_) nginx_->Stop(SIGTERM);
  nginx_.reset();
  devserver_.reset();
  if (certs_) {
    std::error_code ec;
    // The overload with an error code does not throw for a file system error, which would end the
    // process if it left a destructor.
    fs::remove_all(certs_->dir, ec);
  }
}

// One attempt: new ports, a new folder, a new process. It may be called again after a failure, and
// success clears the reason that an earlier attempt left.
bool Gateway::startNginx() {
  for (int& port : ports_) port = freePort();
  const std::string dir = certs_->dir + "/nginx";
  std::error_code ec;
  // Removes what a failed attempt wrote, so its log lines are not counted with the next one's. The
  // temp folder is made here because nginx creates only the last level of its temporary paths.
  fs::remove_all(dir, ec);
  fs::create_directories(dir + "/temp", ec);
  if (!writeFile(dir + "/nginx.conf", nginxConfig())) {
    failure_ = "cannot write nginx.conf";
    return false;
  }
  // -e names the error log before the configuration is read, so that errors in the configuration
  // itself are logged there too.
  nginx_ = std::make_unique<testsupport::BackgroundProgram>(std::vector<std::string>{
      kNginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
  for (int port : ports_) {
    if (!waitForPort(port, std::chrono::seconds(10))) {
      // Has to come before the reset, which discards the process together with its captured
      // stderr.
      failure_ = "nginx did not start: " + readFile(dir + "/error.log") + nginx_->Stderr();
      nginx_.reset();
      return false;
    }
  }
  failure_.clear();
  return true;
}

// Reads ports_, devserverPort_, token_ and certs_, so these must be set before it is called.
std::string Gateway::nginxConfig() const {
  const TestCertificates& c = *certs_;
  const std::string dir = c.dir + "/nginx";
  const auto port = [this](Site s) { return std::to_string(Port(s)); };
  // By default nginx closes the upstream connection after each request. HTTP/1.1 and an emptied
  // Connection header let it stay open for the upstream's keepalive pool.
  const std::string proxy =
      "location / { proxy_pass http://devserver; proxy_http_version 1.1; "
      "proxy_set_header Connection \"\"; }\n";
  // Writes one server block; extra becomes its body. With h2 the listen line ends in "ssl http2",
  // without it in "ssl", so the site offers HTTP/1.1 only.
  const auto tls = [&](Site s, bool h2, const std::string& cert, const std::string& key,
                       const std::string& extra) {
    return "  server {\n    listen 127.0.0.1:" + port(s) + " ssl" + (h2 ? " http2" : "") +
           ";\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key + ";\n    " +
           extra + "\n  }\n";
  };
  // For sites that do not need the devserver: a 200 with this body shows that the request got
  // through the TLS handshake.
  const std::string fixed = "location / { return 200 '{}'; }";
  std::string conf;
  if (::geteuid() == 0) conf += "user root;\n";  // the certificates are in a private folder
  // With 0 workers nginx serves everything from a single process; otherwise a master runs that
  // many workers.
  conf += nginxWorkers_ > 0 ? "worker_processes " + std::to_string(nginxWorkers_) + ";\n"
                            : std::string("master_process off;\n");
  // ConnectionsServed relies on the log format beginning with the connection number and the server
  // port, separated by single spaces.
  conf +=
      "daemon off;\n"
      "pid " +
      dir + "/nginx.pid;\n" + "error_log " + dir +
      "/error.log warn;\n"
      "events { worker_connections 8192; }\n"
      "http {\n"
      "  log_format norve '$connection $server_port $status $server_protocol $ssl_protocol "
      "\"$http_user_agent\" \"$http_x_norve_test\"';\n"
      "  access_log " +
      dir +
      "/access.log norve;\n"
      "  client_body_temp_path " +
      dir + "/temp/body;\n  proxy_temp_path " + dir + "/temp/proxy;\n  fastcgi_temp_path " + dir +
      "/temp/fastcgi;\n  uwsgi_temp_path " + dir + "/temp/uwsgi;\n  scgi_temp_path " + dir +
      "/temp/scgi;\n"
      // Connections are kept for the whole of a test: a close would be a new handshake.
      "  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n"
      "  ssl_protocols TLSv1.2 TLSv1.3;\n"
      "  upstream devserver { server 127.0.0.1:" +
      std::to_string(devserverPort_) + "; keepalive 64; }\n";
  conf += "  server {\n    listen 127.0.0.1:" + port(Site::Plain) + ";\n    " + proxy + "  }\n";
  conf += tls(Site::Http2, true, c.serverCert, c.serverKey, proxy);
  conf += tls(Site::Http11, false, c.serverCert, c.serverKey, proxy);
  conf += tls(Site::OtherName, true, c.otherNameCert, c.otherNameKey, fixed);
  conf += tls(Site::Expired, true, c.expiredCert, c.expiredKey, fixed);
  conf += tls(Site::SelfSigned, true, c.selfSignedCert, c.selfSignedKey, fixed);
  // A client without a certificate from this CA gets nginx's 400 reply instead of reaching the
  // devserver.
  conf += tls(Site::ClientCertRequired, true, c.serverCert, c.serverKey,
              "ssl_verify_client on;\n    ssl_client_certificate " + c.caFile + ";\n    " + proxy);
  // Overrides the protocols set for the whole http block. OpenSSL 3 allows TLS 1.1 only at
  // security level 0, hence the cipher string.
  conf += tls(Site::Tls11Only, false, c.serverCert, c.serverKey,
              "ssl_protocols TLSv1.1;\n    ssl_ciphers DEFAULT@SECLEVEL=0;\n    " + fixed);
  // 307 obliges a client that follows it to repeat the method and body, here from https to plain
  // http; $request_uri keeps the path and query.
  conf += tls(Site::RedirectToHttp, true, c.serverCert, c.serverKey,
              "location / { return 307 http://127.0.0.1:" + port(Site::Plain) + "$request_uri; }");
  // Without "always", add_header would leave the header off a 401, because nginx otherwise adds it
  // only to certain success and redirect statuses.
  conf += tls(Site::Auth, true, c.serverCert, c.serverKey,
              "location / {\n      if ($http_authorization != \"Bearer " + token_ +
                  "\") {\n        add_header Content-Type application/json always;\n"
                  "        return 401 '{\"error\":\"a bearer token is required\",\"code\":"
                  "\"UNAUTHENTICATED\"}';\n      }\n      proxy_pass http://devserver;\n"
                  "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n    }");
  conf += "}\n";
  return conf;
}

std::string Gateway::URL(Site site) const {
  return std::string(site == Site::Plain ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(Port(site));
}

// Goes straight to the devserver, past nginx, so these requests do not appear in AccessLog.
std::string Gateway::DevserverURL() const {
  return "http://127.0.0.1:" + std::to_string(devserverPort_);
}

std::vector<std::string> Gateway::AccessLog() const {
  std::vector<std::string> lines;
  if (!certs_) return lines;
  std::istringstream in(readFile(certs_->dir + "/nginx/access.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// nginx logs a request only once it has finished it, so a client may have its reply before the
// line exists. After ten seconds this returns what there is, which can be fewer lines than asked
// for; it can also be more.
std::vector<std::string> Gateway::AccessLogOf(std::size_t lines) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> log = AccessLog();
  while (log.size() < lines && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log = AccessLog();
  }
  return log;
}

// Counts distinct connection numbers, not requests: lines starting "7 12001 ", "7 12001 " and "9
// 12001 " give 2 for port 12001. A connection that had no request logged is not counted.
std::size_t Gateway::ConnectionsServed(Site site) const {
  std::set<std::string> connections;
  std::string port = " ";  // built step by step: GCC 12 misjudges " " + text + " " here
  port += std::to_string(Port(site));
  port += ' ';
  for (const std::string& line : AccessLog()) {
    const std::size_t sp = line.find(' ');
    // Comparing from the first space, with a space on both sides of the port, keeps 1200 from
    // matching 12001.
    if (sp != std::string::npos && line.compare(sp, port.size(), port) == 0) {
      connections.insert(line.substr(0, sp));
    }
  }
  return connections.size();
}

// ss prints one line per connection, without a header because of -H. A loopback connection is
// listed once for each end; the filter on the destination port keeps only the client's end.
std::size_t Gateway::EstablishedTo(int port) {
  auto run = testsupport::RunProgram({kSs, "-Htn", "state", "established", "dst", "127.0.0.1",
                                      "dport", "=", ":" + std::to_string(port)},
                                     std::chrono::seconds(10));
  std::size_t n = 0;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  return n;
}

// Uses the certificates' folder, so it may be called only once the constructor has made them. Each
// attempt takes a new port, in case another program got the last one first.
bool Gateway::StartProxy() {
  const std::string dir = certs_->dir + "/proxy";
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int attempt = 0; attempt < 3; ++attempt) {
    proxyPort_ = freePort();
    // No ConnectPort line: CONNECT is allowed to every port (the sites are on free ones).
    writeFile(dir + "/tinyproxy.conf", "Port " + std::to_string(proxyPort_) +
                                           "\nListen 127.0.0.1\nTimeout 60\nMaxClients 256\n"
                                           "LogFile \"" +
                                           dir +
                                           "/tinyproxy.log\"\nLogLevel Connect\n"
                                           "Allow 127.0.0.1\n");
    // -d keeps tinyproxy in the foreground, so that the process held here is the proxy itself and
    // can be stopped.
    proxy_ = std::make_unique<testsupport::BackgroundProgram>(
        std::vector<std::string>{kTinyproxy, "-d", "-c", dir + "/tinyproxy.conf"});
    if (waitForPort(proxyPort_, std::chrono::seconds(10))) return true;
    proxy_.reset();
  }
  failure_ = "tinyproxy did not start: " + readFile(dir + "/tinyproxy.log");
  return false;
}

// Meaningful only after StartProxy has returned true, as that is where the port is chosen.
std::string Gateway::ProxyURL() const {
  return "http://127.0.0.1:" + std::to_string(proxyPort_);
}

std::string Gateway::ProxyLog() const {
  return certs_ ? readFile(certs_->dir + "/proxy/tinyproxy.log") : "";
}

}  // namespace norve::testing
