#include "fetch.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "decode.hpp"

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
  std::string body;

  void StartResponse() {
    content_encoding.clear();
    decoder.reset();
    decode_error.clear();
    over_cap = false;
    body.clear();
  }
  bool Charge(std::size_t bytes) {
    if (lease != nullptr && !lease->Grow(bytes)) over_budget = true;
    return !over_budget;
  }
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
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
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.StartResponse();  // also after a 1xx reply
    return n;
  }
  constexpr std::string_view kName = "content-encoding:";
  if (line.size() > kName.size() && EqualsNoCase(line.substr(0, kName.size()), kName)) {
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    if (!t.content_encoding.empty()) t.content_encoding.append(", ");
    t.content_encoding.append(value);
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

}  // namespace

FetchResult FetchUrl(const std::string& first_url, const FetchOptions& options,
                     Relay::Lease* lease) {
  FetchResult result;
  InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "cannot create HTTP client";
    return result;
  }
  Transfer transfer;
  transfer.options = &options;
  transfer.lease = lease;
  transfer.handle = curl.get();
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct connection, whatever the environment says
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below, hop by hop
  // Compression is undone here rather than by libcurl, which takes a cut compressed stream for
  // a whole one.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "halvecrest-demo/1.0");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::string url = first_url;
  for (int redirects = 0;; ++redirects) {
    if (!SchemeSupported(url, &result.error)) return result;
    std::string host = HostOf(url, &result.error);
    if (host.empty()) {
      if (result.error.empty()) result.error = "bad URL: no host";
      return result;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.error = TimedOut(options.timeout);
      return result;
    }
    transfer.host_allowed = options.allow.AllowsHost(host);
    transfer.refused.clear();
    transfer.StartResponse();
    error_text[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      if (!transfer.refused.empty() && code == CURLE_COULDNT_CONNECT) {
        result.error = transfer.refused;
      } else if (transfer.over_budget) {
        result.busy = true;
        result.error = "relay memory budget spent";
      } else if (!transfer.decode_error.empty()) {
        result.error = transfer.decode_error;
      } else if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
        result.error =
            "upstream body is larger than " + std::to_string(options.max_bytes) + " bytes";
      } else if (code == CURLE_ABORTED_BY_CALLBACK) {
        result.error = "the client went away";
      } else if (code == CURLE_OPERATION_TIMEDOUT) {
        result.error = TimedOut(options.timeout);
      } else {
        result.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
      }
      return result;
    }
    long status = 0;
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (IsFollowedRedirect(status) && next != nullptr) {
      if (redirects == kMaxRedirects) {
        result.error = "stopped after 10 redirects";
        return result;
      }
      url = next;
      continue;
    }
    if (transfer.decoder && !transfer.decoder->Finish(&result.error)) return result;
    result.ok = true;
    result.body = std::move(transfer.body);
    return result;
  }
}

}  // namespace halvecrest
