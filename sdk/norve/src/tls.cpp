#include "tls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "http.hpp"

namespace norve::detail {
namespace {

// OpenSSL's certificate verification results (x509_vfy.h), as libcurl's OpenSSL backend reports
// them; numbered here so that the SDK needs no OpenSSL headers.
constexpr long kX509Ok = 0;
constexpr long kX509NoIssuer = 2;
constexpr long kX509NotYetValid = 9;
constexpr long kX509Expired = 10;
constexpr long kX509SelfSignedLeaf = 18;
constexpr long kX509SelfSignedInChain = 19;
constexpr long kX509NoLocalIssuer = 20;
constexpr long kX509CannotVerifyLeaf = 21;
constexpr long kX509Revoked = 23;
constexpr long kX509Untrusted = 27;
constexpr long kX509HostMismatch = 62;
constexpr long kX509IpMismatch = 64;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && curl_strnequal(a.data(), b.data(), a.size()) != 0;
}

bool contains(const char* text, const char* part) {
  return text != nullptr && std::strstr(text, part) != nullptr;
}

// RFC 9110's token: the only characters a field name may hold.
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

// A field value may not hold CR, LF, NUL or any other control character but the tab (RFC 9110,
// 5.5): on HTTP/1.1 a line break would start a header of its own, and HTTP/2 refuses them.
bool isFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Headers the SDK writes itself, that libcurl owns, or that would undo a rule of the transport
// (Expect: no 100-continue; Upgrade: no protocol switch; the rest are connection-specific, which
// HTTP/2 forbids).
constexpr std::array<std::string_view, 12> kOwnedHeaders = {
    "Host",       "Content-Length",  "Content-Type", "Transfer-Encoding", "Connection",
    "X-Agent-Id", "User-Agent",      "Expect",       "Upgrade",           "TE",
    "Keep-Alive", "Proxy-Connection"};

// A header name as an error shows it: printable as it is, anything else as \xNN.
std::string shown(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c >= 0x21 && c <= 0x7e && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "\"";
}

Error invalidOption(const std::string& why) {
  return Error::Plain("norve: invalid client options: " + why, ErrorCode::InvalidArgument);
}

// Whether `path` can be opened for reading as a file (or, with `folder`, as a folder).
std::optional<Error> checkReadable(const char* option, const std::string& path, bool folder) {
  if (path.find('\0') != std::string::npos) {
    return invalidOption(std::string(option) + ": the path holds a NUL byte");
  }
  // Non-blocking: a FIFO named by mistake must not hold up the making of a client.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
  if (fd < 0) {
    const int err = errno;
    return invalidOption(std::string(option) + ": cannot read \"" + path +
                         "\": " + (folder && err == ENOTDIR ? "not a folder" : std::strerror(err)));
  }
  struct stat st {};
  const bool isDir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (!folder && isDir) {
    return invalidOption(std::string(option) + ": cannot read \"" + path + "\": it is a folder");
  }
  return std::nullopt;
}

bool backendIsOpenSSL() {
  static const bool openssl = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
  }();
  return openssl;
}

Error tlsError(const std::string& why, ErrorCode code = ErrorCode::Unavailable) {
  return Error::Plain("TLS: " + why, code);
}

// A certificate that did not verify, by OpenSSL's result or else by libcurl's text.
Error verificationFailure(CURL* easy, const char* detail) {
  long result = kX509Ok;
  if (backendIsOpenSSL()) curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result);
  switch (result) {
    case kX509Expired:
      return tlsError("certificate has expired");
    case kX509NotYetValid:
      return tlsError("certificate is not valid yet");
    case kX509SelfSignedLeaf:
      return tlsError("certificate is not trusted (it is self-signed)");
    case kX509NoIssuer:
    case kX509SelfSignedInChain:
    case kX509NoLocalIssuer:
    case kX509CannotVerifyLeaf:
    case kX509Untrusted:
      return tlsError("certificate is not trusted");
    case kX509Revoked:
      return tlsError("certificate has been revoked");
    case kX509HostMismatch:
    case kX509IpMismatch:
      return tlsError("host name does not match the certificate");
    default:
      break;
  }
  // The chain verified (or the backend is not OpenSSL): libcurl's own checks failed.
  if (contains(detail, "subject name") || contains(detail, "does not match target host")) {
    return tlsError("host name does not match the certificate");
  }
  if (contains(detail, "expired")) return tlsError("certificate has expired");
  if (contains(detail, "self-signed") || contains(detail, "self signed")) {
    return tlsError("certificate is not trusted (it is self-signed)");
  }
  if (contains(detail, "issuer") || contains(detail, "untrusted")) {
    return tlsError("certificate is not trusted");
  }
  return tlsError(std::string("certificate cannot be verified: ") +
                  (detail != nullptr && detail[0] != '\0' ? detail : "no reason given"));
}

}  // namespace

TransportSettings transportSettings(const ClientOptions& options) {
  TransportSettings s;
  s.caFile = options.CaFile;
  s.caPath = options.CaPath;
  s.certFile = options.ClientCertFile;
  s.keyFile = options.ClientKeyFile;
  s.userAgent =
      options.UserAgentProduct.empty() ? userAgent() : options.UserAgentProduct + " " + userAgent();
  return s;
}

std::optional<Error> checkTransportOptions(const ClientOptions& options) {
  for (std::size_t i = 0; i < options.Headers.size(); ++i) {
    const auto& [name, value] = options.Headers[i];
    const std::string where = "Headers[" + std::to_string(i) + "]: ";
    if (!isToken(name)) return invalidOption(where + shown(name) + " is not a valid header name");
    for (std::string_view owned : kOwnedHeaders) {
      if (equalsIgnoreCase(name, owned)) {
        return invalidOption(where + shown(name) + " is set by the SDK itself");
      }
    }
    if (!isFieldValue(value)) {
      return invalidOption(where + "the value of " + shown(name) +
                           " holds a control character (CR, LF, NUL or another)");
    }
  }
  if (!isFieldValue(options.UserAgentProduct)) {
    return invalidOption("UserAgentProduct holds a control character (CR, LF, NUL or another)");
  }
  if (!options.ClientKeyFile.empty() && options.ClientCertFile.empty()) {
    return invalidOption("ClientKeyFile is given without ClientCertFile");
  }
  const struct {
    const char* option;
    const std::string& path;
    bool folder;
  } files[] = {{"CaFile", options.CaFile, false},
               {"CaPath", options.CaPath, true},
               {"ClientCertFile", options.ClientCertFile, false},
               {"ClientKeyFile", options.ClientKeyFile, false}};
  for (const auto& f : files) {
    if (f.path.empty()) continue;
    if (auto e = checkReadable(f.option, f.path, f.folder)) return e;
  }
  return std::nullopt;
}

std::vector<std::string> callerHeaderLines(const ClientOptions& options) {
  std::vector<std::string> lines;
  lines.reserve(options.Headers.size());
  for (const auto& [name, value] : options.Headers) {
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  return lines;
}

Result<void> applyTransportSettings(CURL* e, const TransportSettings& s) {
  const auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
  // A CA of one's own replaces the system's store: the default file and the default folder both
  // go, so that only the anchors asked for are trusted.
  const bool ownAnchors = !s.caFile.empty() || !s.caPath.empty();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const bool http2 = info != nullptr && (info->features & CURL_VERSION_HTTP2) != 0;
  for (auto ok : {
           NORVE_SETOPT(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
           NORVE_SETOPT(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
           ownAnchors ? NORVE_SETOPT(e, CURLOPT_CAINFO, path(s.caFile)) : Result<void>(),
           ownAnchors ? NORVE_SETOPT(e, CURLOPT_CAPATH, path(s.caPath)) : Result<void>(),
           s.certFile.empty() ? Result<void>()
                              : NORVE_SETOPT(e, CURLOPT_SSLCERT, s.certFile.c_str()),
           s.certFile.empty() ? Result<void>() : NORVE_SETOPT(e, CURLOPT_SSLCERTTYPE, "PEM"),
           s.keyFile.empty() ? Result<void>() : NORVE_SETOPT(e, CURLOPT_SSLKEY, s.keyFile.c_str()),
           s.keyFile.empty() ? Result<void>() : NORVE_SETOPT(e, CURLOPT_SSLKEYTYPE, "PEM"),
           // An encrypted key fails to load rather than have OpenSSL ask on the terminal.
           s.certFile.empty() ? Result<void>() : NORVE_SETOPT(e, CURLOPT_KEYPASSWD, ""),
           // HTTP/2 where the server offers it in the TLS handshake (ALPN), HTTP/1.1 otherwise
           // and always over plain http; a libcurl without HTTP/2 speaks HTTP/1.1 only.
           NORVE_SETOPT(e, CURLOPT_HTTP_VERSION,
                        static_cast<long>(http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1)),
           // The server's requests carry the User-Agent in the SDK's header lines (libcurl
           // would format it anew for every request); a proxy's CONNECT takes it from here.
           proxyInEnvironment() ? NORVE_SETOPT(e, CURLOPT_USERAGENT, s.userAgent.c_str())
                                : Result<void>(),
           // The caller's headers are for the server: a proxy's CONNECT goes without them.
           NORVE_SETOPT(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE),
           // A proxy's answer to CONNECT is not the server's reply: the reply rules (and the
           // judging of a kept connection by its protocol) see the server's alone.
           NORVE_SETOPT(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
       }) {
    if (!ok) return ok.error();
  }
  return {};
}

std::optional<Error> tlsFailure(CURL* easy, CURLcode code, const char* detail) {
  const std::string told = detail != nullptr && detail[0] != '\0' ? detail : "no reason given";
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return verificationFailure(easy, detail);
    case CURLE_SSL_CACERT_BADFILE:
      return tlsError("cannot use the CA file or folder: " + told, ErrorCode::InvalidArgument);
    case CURLE_SSL_CERTPROBLEM:
      return tlsError("cannot use the client certificate or its key: " + told,
                      ErrorCode::InvalidArgument);
    case CURLE_SSL_CIPHER:
      return tlsError("no cipher in common with the server: " + told);
    case CURLE_SSL_CONNECT_ERROR:
      if (contains(detail, "unsupported protocol") || contains(detail, "protocol version") ||
          contains(detail, "no protocols available")) {
        return tlsError("the server offers no TLS version of 1.2 or later");
      }
      if (contains(detail, "wrong version number") || contains(detail, "packet length too long")) {
        return tlsError("the server did not answer in TLS (a plain http port?)");
      }
      if (contains(detail, "certificate required")) {
        return tlsError("the server requires a client certificate");
      }
      return tlsError("handshake failed: " + told);
    case CURLE_RECV_ERROR:
      // TLS 1.3 sends the server's verdict on the client's certificate after the handshake.
      if (contains(detail, "alert certificate required")) {
        return tlsError("the server requires a client certificate");
      }
      if (contains(detail, "alert unknown ca") || contains(detail, "alert bad certificate")) {
        return tlsError("the server refused the client certificate");
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void wipe(char* text) noexcept {
  if (text == nullptr) return;
  volatile char* p = text;
  while (*p != '\0') *p++ = '\0';
}

void wipe(std::string& text) noexcept {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = '\0';
  text.clear();
}

}  // namespace norve::detail
