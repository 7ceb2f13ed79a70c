#include "fetch.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "decode.hpp"
#include "text.hpp"

namespace halvecrest {
namespace {

constexpr int kMaxRedirects = 10;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one hop see and leave behind.
struct Transfer {
  const FetchOptions* options = nullptr;
  Relay::Lease* lease = nullptr;
  CURL* handle = nullptr;
  bool host_allowed = false;  // the hop's host name is on the allow list
  std::string refused;        // why the guard refused a connection, first one only
  bool over_cap = false;
  bool over_budget = false;
  std::string content_encoding;        // of the response being received
  std::optional<BodyDecoder> decoder;  // made at its first body byte
  std::size_t decoder_charged = 0;     // of the decoder's memory, charged to the lease
  std::string decode_error;
  std::optional<std::uint64_t> content_length;  // of the response being received
  std::string malformed;                        // what breaks the upstream's framing
  bool head_done = false;                       // the final response's head has ended
  std::string body;

  void StartResponse() {
    content_encoding.clear();
    decoder.reset();
    decode_error.clear();
    content_length.reset();
    head_done = false;
    over_cap = false;
    body.clear();
  }
  bool Charge(std::size_t bytes) {
    if (lease != nullptr && !lease->Grow(bytes)) over_budget = true;
    return !over_budget;
  }
};

// A URL holding a control byte is refused as a whole, as Go's net/url refuses it: libcurl would
// take a zero byte for the URL's end and fetch a shorter URL.
bool FreeOfControlBytes(std::string_view url, std::string* error) {
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      char text[64];
      std::snprintf(text, sizeof text, "bad URL: invalid control character 0x%02x in URL", c);
      *error = text;
      return false;
    }
  }
  return true;
}

// libcurl would guess a scheme for "example.com"; only explicit http and https are fetched.
bool SchemeSupported(std::string_view url, std::string* error) {
  if (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")) return true;
  auto colon = url.find(':');
  std::string_view scheme =
      colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      scheme = {};
      break;
    }
  }
  *error = "unsupported protocol scheme \"" + std::string(scheme) + "\"";
  return false;
}

// The host part of an absolute URL, without IPv6 brackets; "" when it does not parse.
std::string HostOf(const std::string& url, std::string* error) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return {};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  if (rc != CURLUE_OK) {
    *error = std::string("bad URL: ") + curl_url_strerror(rc);
    return {};
  }
  std::string out(host);
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[') out = out.substr(1, out.size() - 2);
  return out;
}

// Every connection of the transfer passes here, for each address tried and on every redirect
// hop, so the guard judges the address actually used rather than an earlier lookup.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  auto ip = IpAddress::FromSockaddr(&address->addr, address->addrlen);
  if (!ip) {
    if (t.refused.empty()) t.refused = "destination refused: not an IP address";
    return CURL_SOCKET_BAD;
  }
  if (auto c = t.options->allow.Refuses(*ip, t.host_allowed)) {
    if (t.refused.empty()) {
      t.refused = "destination " + ip->ToString() + " is not allowed (" + AddressClassName(*c) +
                  " address)";
    }
    return CURL_SOCKET_BAD;
  }
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0 && t.lease != nullptr) t.lease->LeavingState()->Opened(fd);
  return fd;
}

int CloseSocket(void* user, curl_socket_t fd) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.lease != nullptr) {
    t.lease->LeavingState()->Close(fd);
  } else {
    ::close(fd);
  }
  return 0;
}

// The status code of a status line ("HTTP/1.1 200 OK"), or -1.
int StatusOf(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return -1;
  int code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return -1;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Takes one Content-Length field into `t`: a list of equal decimal values counts as one (RFC
// 9110 section 8.6); anything else, or a value that differs from an earlier field's, leaves the
// body's end unknown (RFC 9112 section 6.3), so the reply is refused rather than relayed.
bool TakeContentLength(Transfer& t, std::string_view value) {
  for (;;) {
    std::size_t comma = value.find(',');
    std::string_view item = TrimBlanks(value.substr(0, comma));
    std::uint64_t length = 0;
    bool valid = !item.empty() && item.size() <= 19;
    for (char c : item) {
      valid = valid && c >= '0' && c <= '9';
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!valid) {
      t.malformed = "invalid Content-Length";
      return false;
    }
    if (t.content_length && *t.content_length != length) {
      t.malformed = "conflicting Content-Length values";
      return false;
    }
    t.content_length = length;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.StartResponse();  // also after a 1xx reply
    // Nothing asked to switch protocols: what follows a 101 is not this reply's body.
    if (StatusOf(line) == 101) {
      t.malformed = "101 Switching Protocols without an upgrade request";
      return 0;  // aborts the transfer
    }
    return n;
  }
  if (line.empty()) {
    t.head_done = true;
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (EqualsNoCase(name, "content-encoding")) {
    if (!t.content_encoding.empty()) t.content_encoding.append(", ");
    t.content_encoding.append(value);
  } else if (EqualsNoCase(name, "content-length") && !TakeContentLength(t, value)) {
    return 0;
  }
  return n;
}

// Keeps decoded bytes, within the cap and the lease's budget. A body of announced length gets
// its whole buffer at once; otherwise the buffer doubles, and what it takes is what is charged.
bool Store(Transfer& t, std::string_view bytes) {
  std::uint64_t cap = t.options->max_bytes;
  std::size_t need = t.body.size() + bytes.size();
  if (need > cap) {
    t.over_cap = true;
    return false;
  }
  if (need > t.body.capacity()) {
    std::size_t want = std::max(need, t.body.capacity() * 2);
    curl_off_t announced = -1;
    if (t.body.empty() &&
        curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        t.decoder->Identity() && announced > 0) {
      want = std::max(need, static_cast<std::size_t>(announced));
    }
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, cap));
    std::size_t before = t.body.capacity();
    if (!t.Charge(want - before)) return false;
    t.body.reserve(want);
    if (t.body.capacity() > want) t.Charge(t.body.capacity() - want);
  }
  t.body.append(bytes);
  return true;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t.decoder) {
    t.decoder = BodyDecoder::For(t.content_encoding, &t.decode_error);
    if (!t.decoder) return 0;  // aborts the transfer
  }
  bool ok = t.decoder->Feed(
      std::string_view(data, n), [&t](std::string_view out) { return Store(t, out); },
      &t.decode_error);
  // A zstd window is allocated as the frame asks; it counts against the budget like the body.
  std::size_t footprint = t.decoder->Footprint();
  if (ok && footprint > t.decoder_charged) {
    ok = t.Charge(footprint - t.decoder_charged);
    if (ok) t.decoder_charged = footprint;
  }
  return ok ? n : 0;
}

// Stops the transfer once the client it is for has gone.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.lease != nullptr && t.lease->Abandoned() ? 1 : 0;
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string TimedOut(std::chrono::milliseconds limit) {
  char text[80];
  std::snprintf(text, sizeof text, "upstream fetch timed out after %g seconds",
                static_cast<double>(limit.count()) / 1000.0);
  return text;
}

// A handle set up for the relay's hops; each hop sets its own URL and time limits.
using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
CurlHandle NewHandle(Transfer& transfer, char (&error_text)[CURL_ERROR_SIZE]) {
  InitCurlOnce();
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  CURL* h = curl.get();
  if (h == nullptr) return curl;
  transfer.handle = h;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct connection, whatever the environment says
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed hop by hop
  // Compression is undone here rather than by libcurl, which takes a cut compressed stream for
  // a whole one.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "halvecrest-demo/1.0");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(transfer.options->max_bytes));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  return curl;
}

// What a failed hop tells the client, most specific cause first.
void DescribeFailure(const Transfer& t, CURLcode code, const char* error_text,
                     const FetchOptions& options, FetchResult& result) {
  if (!t.refused.empty() && code == CURLE_COULDNT_CONNECT) {
    result.error = t.refused;
  } else if (t.over_budget) {
    result.busy = true;
    result.error = "relay memory budget spent";
  } else if (!t.malformed.empty()) {
    result.error = "upstream reply is malformed (" + t.malformed + ")";
  } else if (!t.decode_error.empty()) {
    result.error = t.decode_error;
  } else if (t.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    result.error = "upstream body is larger than " + std::to_string(options.max_bytes) + " bytes";
  } else if (code == CURLE_ABORTED_BY_CALLBACK || (t.lease != nullptr && t.lease->Abandoned())) {
    result.error = "the client went away";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    result.error = TimedOut(options.timeout);
  } else if (code == CURLE_OUT_OF_MEMORY && !t.head_done && error_text[0] == '\0') {
    // libcurl refuses a header line or head past its own limit this way.
    result.error = "upstream header too large";
  } else {
    result.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  }
}

// One hop to `url` within what is left of the time limit: true with the hop's status when a
// reply arrived whole, false with the failure in `result` otherwise.
bool FetchHop(CURL* h, const std::string& url, Transfer& transfer,
              std::chrono::steady_clock::time_point deadline, char* error_text, long* status,
              FetchResult& result) {
  const FetchOptions& options = *transfer.options;
  if (!FreeOfControlBytes(url, &result.error) || !SchemeSupported(url, &result.error)) {
    return false;
  }
  std::string host = HostOf(url, &result.error);
  if (host.empty()) {
    if (result.error.empty()) result.error = "bad URL: no host";
    return false;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    result.error = TimedOut(options.timeout);
    return false;
  }
  transfer.host_allowed = options.allow.AllowsHost(host);
  transfer.refused.clear();
  transfer.malformed.clear();
  transfer.StartResponse();
  error_text[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    DescribeFailure(transfer, code, error_text, options, result);
    return false;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  return true;
}

}  // namespace

FetchResult FetchUrl(const std::string& first_url, const FetchOptions& options,
                     Relay::Lease* lease) {
  FetchResult result;
  Transfer transfer;
  transfer.options = &options;
  transfer.lease = lease;
  char error_text[CURL_ERROR_SIZE] = {};
  CurlHandle curl = NewHandle(transfer, error_text);
  if (!curl) {
    result.error = "cannot create HTTP client";
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::string url = first_url;
  for (int redirects = 0;; ++redirects) {
    long status = 0;
    if (!FetchHop(curl.get(), url, transfer, deadline, error_text, &status, result)) {
      return result;
    }
    char* next = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &next);
    if (!IsFollowedRedirect(status) || next == nullptr) break;
    if (redirects == kMaxRedirects) {
      result.error = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
      return result;
    }
    url = next;
  }
  if (transfer.decoder && !transfer.decoder->Finish(&result.error)) return result;
  result.ok = true;
  result.body = std::move(transfer.body);
  return result;
}

}  // namespace halvecrest
