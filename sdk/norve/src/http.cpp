#include "http.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include "norve/version.hpp"
#include "tls.hpp"

namespace norve::detail {
namespace {

// The most bytes one reply's status line and headers may take. libcurl refuses a single line
// longer than this by running "out of memory"; the whole head is held to the same bound here.
constexpr std::size_t kMaxReplyHeadBytes = 100 * 1024;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && curl_strnequal(a.data(), b.data(), a.size()) != 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A Content-Length value: digits, or a list of identical such values (RFC 9110, 8.6).
std::optional<std::uint64_t> parseContentLength(std::string_view value) {
  std::optional<std::uint64_t> length;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    std::uint64_t n = 0;
    const char* end = item.data() + item.size();
    auto [ptr, ec] = std::from_chars(item.data(), end, n);
    if (item.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    if (length && *length != n) return std::nullopt;
    length = n;
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
}

// A Retry-After given in seconds (RFC 9110, 10.2.3), any number of digits: past what a `long`
// holds it is the longest wait. Nothing for an HTTP date, which libcurl reads.
std::optional<long> retryAfterDelay(std::string_view value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  long seconds = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<long>::max();
  if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
  return seconds;
}

// The class of a failed transfer, by libcurl's code.
ErrorCode curlErrorCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorCode::DeadlineExceeded;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:  // a failed handshake, like any other
    case CURLE_SEND_FAIL_REWIND:
      return ErrorCode::Unavailable;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorCode::InvalidArgument;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorCode::InvalidReply;
    case CURLE_OUT_OF_MEMORY:
    default:
      return ErrorCode::Internal;
  }
}

FailureKind failureKind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::NoConnection;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:
      return FailureKind::Reset;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::TimedOut;
    default:
      return FailureKind::Other;
  }
}

Error curlError(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return Error::Plain(detail, curlErrorCode(code));
  return Error::Plain(curl_easy_strerror(code), curlErrorCode(code));
}

// The hosts never sent through a proxy: those of the environment's no_proxy (or NO_PROXY), and
// this machine's own names and loopback addresses, which a proxy elsewhere cannot reach. Setting
// the list replaces libcurl's own reading of no_proxy, so that is folded in here. A no_proxy (or
// NO_PROXY) that is set but empty asks for no exception at all: then even this machine is reached
// through the proxy.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || env[0] == '\0') {
    const char* upper = std::getenv("NO_PROXY");
    if (upper != nullptr || env == nullptr) env = upper;
  }
  if (env != nullptr && env[0] == '\0') return "";
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;  // libcurl reads "*" only as the whole list
  if (!list.empty()) list += ',';
  return list + "localhost,127.0.0.0/8,::1";
}

bool isHttps(const char* url) {
  return curl_strnequal(url, "https://", 8) != 0;
}

// Bytes waiting, an orderly close or an error on an idle socket: either way its next reply would
// not be the reply to the next request.
bool hasSomethingWaiting(curl_socket_t fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace

Error refusedOption(const char* name, const char* why) {
  return Error::Plain(std::string("libcurl refused option ") + name + ": " + why,
                      ErrorCode::Internal);
}

std::string gaveUpPrefix(int attempts) {
  return "norve: gave up after " + std::to_string(attempts) + " attempts: ";
}

const std::string& userAgent() {
  static const std::string agent = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return std::string("norve-cpp/" NORVE_VERSION_STRING " libcurl/") +
           (info != nullptr && info->version != nullptr ? info->version : LIBCURL_VERSION);
  }();
  return agent;
}

const std::string& acceptEncodingLine() {
  static const std::string line = [] {
    // libcurl's own list: every decoder built in but identity, in its order; "identity" alone
    // when there is none.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const int features = info != nullptr ? info->features : 0;
    std::string list;
    const auto add = [&list](const char* name) {
      if (!list.empty()) list += ", ";
      list += name;
    };
    if ((features & CURL_VERSION_LIBZ) != 0) {
      add("deflate");
      add("gzip");
    }
    if ((features & CURL_VERSION_BROTLI) != 0) add("br");
    if ((features & CURL_VERSION_ZSTD) != 0) add("zstd");
    return "Accept-Encoding: " + (list.empty() ? std::string("identity") : list);
  }();
  return line;
}

bool proxyInEnvironment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

namespace {

// A list of the first `count` lines; null with `complete` false when memory ran out.
CurlSlist slistOf(const std::vector<std::string>& lines, std::size_t count, bool& complete) {
  curl_slist* list = nullptr;
  for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
    curl_slist* next = curl_slist_append(list, lines[i].c_str());
    if (next == nullptr) {
      complete = false;
      break;
    }
    list = next;
  }
  return CurlSlist(list);
}

void wipeAll(curl_slist* list) {
  for (curl_slist* p = list; p != nullptr; p = p->next) wipe(p->data);
}

}  // namespace

HeaderList::~HeaderList() {
  wipeAll(list_.get());
  wipeAll(ownOnly_.get());
}

HeaderList::HeaderList(const std::vector<std::string>& lines)
    : list_(slistOf(lines, lines.size(), complete_)) {}

HeaderList::HeaderList(const std::vector<std::string>& lines, std::size_t callerLines,
                       const std::string& baseURL)
    : HeaderList(lines) {
  if (callerLines == 0 || callerLines > lines.size()) return;
  ownOnly_ = slistOf(lines, lines.size() - callerLines, complete_);
  origin_ = originOf(baseURL);
}

curl_slist* HeaderList::forURL(const std::string& url) const {
  if (ownOnly_ == nullptr && origin_.empty()) return list_.get();
  if (!origin_.empty() && originOf(url) == origin_) return list_.get();
  return ownOnly_.get();
}

std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (u == nullptr || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != 0) {
    return "";
  }
  std::string out;
  for (auto [part, flags, sep] :
       {std::tuple{CURLUPART_SCHEME, 0u, "://"}, std::tuple{CURLUPART_HOST, 0u, ":"},
        std::tuple{CURLUPART_PORT, unsigned(CURLU_DEFAULT_PORT), ""}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK) return "";
    for (const char* c = text; *c != '\0'; ++c) {
      out += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    }
    curl_free(text);
    out += sep;
  }
  return out;
}

std::string redactedURL(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
  const std::size_t at = url.substr(from, end - from).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, from));
  out += "xxxxx";
  out += url.substr(from + at);
  return out;
}

Result<void> checkURL(const std::string& url) {
  if (url.find('\0') != std::string::npos)
    return Error::Plain("parse: URL holds a NUL byte", ErrorCode::InvalidArgument);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (u == nullptr) return Error::Plain("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    return Error::Plain("parse \"" + redactedURL(url) + "\": " + curl_url_strerror(rc),
                        ErrorCode::InvalidArgument);
  }
  return {};
}

std::string pathOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (u == nullptr || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != 0) {
    return url;
  }
  std::string out;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &part, 0) == CURLUE_OK) out = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
    out += '?';
    out += part;
  }
  curl_free(part);
  return out;
}

Result<std::optional<std::string>> redirectTarget(long status, bool isGet, const std::string& from,
                                                  const char* location) {
  const bool keepsMethod = status == 307 || status == 308;
  const bool followable =
      keepsMethod || (isGet && (status == 301 || status == 302 || status == 303));
  if (!followable || location == nullptr || location[0] == '\0') {
    return std::optional<std::string>();
  }
  if (isHttps(from.c_str()) && !isHttps(location)) {
    return Error::Plain("refused a redirect from https to " + redactedURL(location),
                        ErrorCode::InvalidReply);
  }
  return std::optional<std::string>(location);
}

void SocketBook::opened(curl_socket_t fd) {
  // A number the system handed out again is a new socket.
  const std::size_t reused = std::erase_if(sockets_, [fd](const Entry& e) { return e.fd == fd; });
  sockets_.push_back({fd, 0});
  changed(1, reused);
}

void SocketBook::connected(curl_socket_t fd, int port) {
  for (Entry& e : sockets_) {
    if (e.fd == fd) e.port = port;
  }
}

void SocketBook::closed(curl_socket_t fd) {
  changed(0, std::erase_if(sockets_, [fd](const Entry& e) { return e.fd == fd; }));
}

void SocketBook::runEnded() {
  changed(0, std::erase_if(sockets_, [](const Entry& e) { return e.port == 0; }));
}

void SocketBook::changed(std::size_t added, std::size_t removed) {
  open_.store(sockets_.size(), std::memory_order_release);
  if (totals_ == nullptr || added == removed) return;
  const std::size_t now = totals_->open.fetch_add(added - removed) + added - removed;
  std::size_t peak = totals_->peak.load();
  while (now > peak && !totals_->peak.compare_exchange_weak(peak, now)) {
  }
}

std::optional<curl_socket_t> SocketBook::byLocalPort(int port) const {
  if (const Entry* e = entryByLocalPort(port)) return e->fd;
  return std::nullopt;
}

void SocketBook::markHttp1(int port) {
  for (Entry& e : sockets_) {
    if (e.port == port && port != 0) e.http1 = true;
  }
}

bool SocketBook::speaksHttp1(int port) const {
  const Entry* e = entryByLocalPort(port);
  return e != nullptr && e->http1;
}

const SocketBook::Entry* SocketBook::entryByLocalPort(int port) const {
  for (const Entry& e : sockets_) {
    if (e.port == port && port != 0) return &e;
  }
  return nullptr;
}

// What the callbacks of one transfer see; reset at the start of every run.
struct Transfer::State {
  SocketBook* book = nullptr;
  void* owner = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  RunRequest request;

  std::string body;
  CURL* easy = nullptr;
  int connectionsChosen = 0;   // a second one in a run is libcurl trying the request again
  bool resendRefused = false;  // and that was refused: the request had gone out
  bool openedSocket = false;   // this run made a connection of its own
  curl_socket_t opened = CURL_SOCKET_BAD;  // the last socket it made
  bool stale = false;                      // the kept connection it was given had bytes waiting

  bool headersDone = false;  // the final reply's headers have all arrived
  int replyStatus = 0;       // of the reply whose head is arriving
  std::size_t headBytes = 0;
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  // A Retry-After in seconds, read here: libcurl reads a number past 64 bits as no wait at all.
  std::optional<long> retryAfterSeconds;
  enum class Cut { No, OverLimit, OutOfMemory, HeadTooLarge, Framing };
  Cut cut = Cut::No;  // why the reply was cut off, if it was
  const char* framing = "";

  void reset(const RunRequest& r, void* o) {
    request = r;
    owner = o;
    errorBuffer[0] = '\0';
    body.clear();
    connectionsChosen = 0;
    resendRefused = openedSocket = stale = headersDone = chunked = false;
    opened = CURL_SOCKET_BAD;
    replyStatus = 0;
    headBytes = 0;
    contentLength.reset();
    retryAfterSeconds.reset();
    cut = Cut::No;
    framing = "";
  }
};

namespace {

using State = Transfer::State;

// Counts the body after decompression, so a small compressed reply cannot grow past the limit.
// Returning less than was given stops the transfer; nothing may be thrown into libcurl.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  s->headersDone = true;
  size_t len = size * n;
  const std::size_t max = s->request.maxBody;
  if (max != 0 && len > max - s->body.size()) {
    s->cut = State::Cut::OverLimit;
    return 0;
  }
  try {
    s->body.append(data, len);
  } catch (...) {  // std::bad_alloc or std::length_error: no room for the body
    s->cut = State::Cut::OutOfMemory;
    return 0;
  }
  return len;
}

// Checks the reply's head as it arrives: its size, its framing, and where it ends.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  const auto framingFault = [s](const char* why) -> size_t {
    s->cut = State::Cut::Framing;
    s->framing = why;
    return 0;
  };
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new reply begins (the first, or the one after a 1xx).
    s->headersDone = false;
    s->headBytes = 0;
    s->contentLength.reset();
    s->chunked = false;
    s->retryAfterSeconds.reset();
    s->replyStatus = 0;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), s->replyStatus);
    }
    if (s->replyStatus == 101) return framingFault("an unasked 101 Switching Protocols");
    if (line.size() > 5 && line[5] == '1') {
      long port = 0;
      if (curl_easy_getinfo(s->easy, CURLINFO_LOCAL_PORT, &port) == CURLE_OK) {
        s->book->markHttp1(static_cast<int>(port));
      }
    }
  }
  s->headBytes += len;
  if (s->headBytes > kMaxReplyHeadBytes) {
    s->cut = State::Cut::HeadTooLarge;
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    if (s->replyStatus >= 200) s->headersDone = true;  // not an interim 1xx reply
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (equalsIgnoreCase(name, "Content-Length")) {
    auto length = parseContentLength(value);
    if (!length) return framingFault("an unreadable Content-Length");
    if (s->contentLength && *s->contentLength != *length) {
      return framingFault("two different Content-Length values");
    }
    s->contentLength = length;
  } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
    s->chunked = true;
  } else if (equalsIgnoreCase(name, "Retry-After")) {
    s->retryAfterSeconds = retryAfterDelay(value);
  }
  if (s->chunked && s->contentLength) {
    return framingFault("both Transfer-Encoding and Content-Length");
  }
  return len;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* s = static_cast<State*>(user);
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  s->book->opened(fd);
  s->openedSocket = true;
  s->opened = fd;
  return fd;
}

// Called for the connection's whole life with the book, which outlives every connection.
int onCloseSocket(void* user, curl_socket_t fd) {
  static_cast<SocketBook*>(user)->closed(fd);
  return ::close(fd);
}

// Runs once the connection for a request is chosen, before anything is sent on it. A connection
// of this run's own making is fresh; a kept HTTP/1 one is looked at first. Any other kept one
// carries HTTP/2 (an HTTP/1 connection is only ever kept once a reply came on it): its streams
// are framed apart, so bytes waiting on it are another stream's, and a closed one is libcurl's
// to leave.
int onConnectionChosen(void* user, char*, char*, int, int localPort) {
  auto* s = static_cast<State*>(user);
  // libcurl sends a request again on a new connection when a kept one died after it was sent.
  // The server may have acted on one with a body already, so that is refused; a request that
  // never went out may go again.
  if (++s->connectionsChosen > 1 && s->request.body != nullptr) {
    long sent = 0;
    curl_easy_getinfo(s->easy, CURLINFO_REQUEST_SIZE, &sent);
    if (sent > 0) {
      s->resendRefused = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (s->openedSocket) {
    s->book->connected(s->opened, localPort);
    return CURL_PREREQFUNC_OK;
  }
  // Only an idle HTTP/1 connection can hold a stale reply (HTTP/2 frames its streams apart).
  if (!s->book->speaksHttp1(localPort)) return CURL_PREREQFUNC_OK;
  auto fd = s->book->byLocalPort(localPort);
  if (fd && hasSomethingWaiting(*fd)) {
    s->stale = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

Transfer::Transfer() : easy_(curl_easy_init()), state_(std::make_unique<State>()) {}
Transfer::~Transfer() = default;

Result<std::unique_ptr<Transfer>> Transfer::make(SocketBook& book,
                                                 const TransportSettings& transport) {
  std::unique_ptr<Transfer> t(new Transfer());
  CURL* e = t->easy_.get();
  if (e == nullptr) return Error::Plain("libcurl could not create a transfer");
  State* s = t->state_.get();
  s->book = &book;
  s->easy = e;
  const std::string noProxy = noProxyList();
  for (auto ok : {
           NORVE_SETOPT(e, CURLOPT_NOSIGNAL, 1L),
           NORVE_SETOPT(e, CURLOPT_PATH_AS_IS, 1L),
           NORVE_SETOPT(e, CURLOPT_ACCEPT_ENCODING, ""),
           NORVE_SETOPT(e, CURLOPT_SSL_VERIFYPEER, 1L),
           NORVE_SETOPT(e, CURLOPT_SSL_VERIFYHOST, 2L),
           NORVE_SETOPT(e, CURLOPT_PROTOCOLS_STR, "http,https"),
           // Proxies from the environment (http_proxy, https_proxy, all_proxy) are used, except
           // for this machine: a local server is reached directly.
           NORVE_SETOPT(e, CURLOPT_NOPROXY, noProxy.c_str()),
           // Redirects are followed by the engine, by the SDK's rules, never by libcurl.
           NORVE_SETOPT(e, CURLOPT_FOLLOWLOCATION, 0L),
           NORVE_SETOPT(e, CURLOPT_WRITEFUNCTION, onBody),
           NORVE_SETOPT(e, CURLOPT_WRITEDATA, s),
           NORVE_SETOPT(e, CURLOPT_HEADERFUNCTION, onHeader),
           NORVE_SETOPT(e, CURLOPT_HEADERDATA, s),
           NORVE_SETOPT(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket),
           NORVE_SETOPT(e, CURLOPT_OPENSOCKETDATA, s),
           NORVE_SETOPT(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket),
           NORVE_SETOPT(e, CURLOPT_CLOSESOCKETDATA, &book),
           NORVE_SETOPT(e, CURLOPT_PREREQFUNCTION, onConnectionChosen),
           NORVE_SETOPT(e, CURLOPT_PREREQDATA, s),
           NORVE_SETOPT(e, CURLOPT_ERRORBUFFER, s->errorBuffer),
           // A cancelled or timed-out transfer must not wait for a name lookup still running in
           // libcurl's resolver thread.
           NORVE_SETOPT(e, CURLOPT_QUICK_EXIT, 1L),
       }) {
    if (!ok) return ok.error();
  }
  // The caller's CA and client certificate, TLS 1.2 at least, HTTP/2 by ALPN, the User-Agent.
  if (auto ok = applyTransportSettings(e, transport); !ok) return ok.error();
  return t;
}

Result<void> Transfer::prepare(const RunRequest& r, void* owner) {
  CURL* e = easy_.get();
  state_->reset(r, owner);
  const bool isGet = std::strcmp(r.method, "GET") == 0 && r.body == nullptr;
  const char* custom = isGet || std::strcmp(r.method, "POST") == 0 ? nullptr : r.method;
  const curl_off_t bodySize = r.body != nullptr ? static_cast<curl_off_t>(r.body->size()) : 0;
  for (auto ok : {
           NORVE_SETOPT(e, CURLOPT_PRIVATE, owner),
           NORVE_SETOPT(e, CURLOPT_URL, r.url->c_str()),
           NORVE_SETOPT(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limit.count())),
           NORVE_SETOPT(e, CURLOPT_HTTPHEADER, r.headers->forURL(*r.url)),
           NORVE_SETOPT(e, CURLOPT_FRESH_CONNECT, r.freshConnection ? 1L : 0L),
           isGet ? NORVE_SETOPT(e, CURLOPT_HTTPGET, 1L) : NORVE_SETOPT(e, CURLOPT_POST, 1L),
           isGet ? Result<void>() : NORVE_SETOPT(e, CURLOPT_POSTFIELDSIZE_LARGE, bodySize),
           // The body goes out with the request's head, in one write.
           isGet ? Result<void>()
                 : NORVE_SETOPT(e, CURLOPT_POSTFIELDS,
                                static_cast<const char*>(r.body != nullptr ? r.body->data() : "")),
           NORVE_SETOPT(e, CURLOPT_CUSTOMREQUEST, custom),
       }) {
    if (!ok) return ok.error();
  }
  return {};
}

void* Transfer::owner(CURL* easy) {
  char* p = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
  return p;
}

long Transfer::connectionsOpened() const {
  long opened = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_NUM_CONNECTS, &opened);
  return opened;
}

Error Transfer::stoppedError(Error cause) const {
  if (state_->headersDone) return Error::Wrap("norve: failed to read response: ", std::move(cause));
  return Error::Wrap("norve: request failed: ", std::move(cause));
}

RunOutcome Transfer::finish(CURLcode result) {
  State& s = *state_;
  RunOutcome out;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &out.status);
  long version = CURL_HTTP_VERSION_NONE;
  if (out.status != 0 &&
      curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
    out.httpVersion = version == CURL_HTTP_VERSION_1_0   ? 10
                      : version == CURL_HTTP_VERSION_1_1 ? 11
                      : version == CURL_HTTP_VERSION_2_0 ? 20
                      : version == CURL_HTTP_VERSION_3   ? 30
                                                         : 0;
  }
  const auto failed = [&](FailureKind kind, Error e) {
    out.end = RunEnd::Failed;
    out.kind = kind;
    out.reply = std::move(e);
    return out;
  };
  const auto requestFailed = [](Error e) { return Error::Wrap("norve: request failed: ", e); };
  const auto readFailed = [](Error e) {
    return Error::Wrap("norve: failed to read response: ", e);
  };

  if (s.stale) {
    out.end = RunEnd::StaleConnection;
    out.kind = FailureKind::Reset;
    return out;
  }
  const bool headTooLarge =
      s.cut == State::Cut::HeadTooLarge || (result == CURLE_OUT_OF_MEMORY && !s.headersDone);
  if (headTooLarge) {
    return failed(FailureKind::Other,
                  requestFailed(Error::Plain(
                      "reply header larger than " + std::to_string(kMaxReplyHeadBytes) + " bytes",
                      ErrorCode::InvalidReply)));
  }
  if (s.cut == State::Cut::Framing) {
    Error cause =
        Error::Plain(std::string("malformed reply framing: ") + s.framing, ErrorCode::InvalidReply);
    return failed(FailureKind::Other, s.headersDone ? readFailed(cause) : requestFailed(cause));
  }
  if (s.cut == State::Cut::OverLimit || s.cut == State::Cut::OutOfMemory) {
    const bool oom = s.cut == State::Cut::OutOfMemory;
    std::string why = oom ? std::string("out of memory for the reply body")
                          : "reply body is larger than " + std::to_string(s.request.maxBody) +
                                " bytes (ClientOptions::MaxReplyBytes)";
    return failed(
        FailureKind::Other,
        readFailed(Error::Plain(why, oom ? ErrorCode::Internal : ErrorCode::ReplyTooLarge)));
  }

  // A request with a body that went out and got no reply may have been acted on: it is never
  // sent again, and the caller is told so.
  long requestBytes = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_REQUEST_SIZE, &requestBytes);
  const bool sent = s.resendRefused || requestBytes > 0;
  const bool unknown = s.request.body != nullptr && sent && !s.headersDone;
  const auto noReply = [&](const std::string& detail) {
    return failed(FailureKind::OutcomeUnknown,
                  requestFailed(Error::Plain("no reply came after the request was sent (" + detail +
                                                 "); the assertion may have been stored",
                                             ErrorCode::Unavailable)));
  };

  if (s.resendRefused) return noReply("the server closed the connection");
  if (result != CURLE_OK) {
    const FailureKind kind = failureKind(result);
    Error cause = curlError(result, s.errorBuffer);
    if (auto tls = tlsFailure(easy_.get(), result, s.errorBuffer)) cause = std::move(*tls);
    // libcurl names a reply without a status line (HTTP/0.9) an unsupported protocol, as it does
    // a URL of another scheme; once the request went out, the fault is the reply's.
    if (result == CURLE_UNSUPPORTED_PROTOCOL && sent) {
      cause = Error::Plain(cause.text(), ErrorCode::InvalidReply);
    }
    if (unknown && kind == FailureKind::Reset) return noReply(cause.text());
    if (unknown && kind == FailureKind::TimedOut) {
      cause = Error::Plain(cause.text() + "; the assertion may have been stored",
                           ErrorCode::DeadlineExceeded);
    }
    return failed(kind, s.headersDone ? readFailed(cause) : requestFailed(cause));
  }
  // libcurl takes a connection closed in the middle of the header block as the end of a reply
  // without a body; without the blank line that ends the headers there is no reply at all.
  if (!s.headersDone) {
    const std::string why = "connection closed before the reply's headers ended";
    if (unknown) return noReply(why);
    return failed(FailureKind::Reset, requestFailed(Error::Plain(why, ErrorCode::Unavailable)));
  }
  curl_off_t retryAfter = -1;
  if (s.retryAfterSeconds) {
    out.retryAfterSeconds = *s.retryAfterSeconds;
  } else if (curl_easy_getinfo(easy_.get(), CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK &&
             retryAfter > 0) {
    out.retryAfterSeconds = static_cast<long>(retryAfter);
  }
  out.end = RunEnd::Reply;
  out.kind = FailureKind::None;
  out.reply = HttpReply{out.status, std::move(s.body)};
  return out;
}

}  // namespace norve::detail
