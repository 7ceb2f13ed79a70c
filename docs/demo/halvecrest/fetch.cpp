#include "fetch.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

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
  bool host_allowed = false;  // the hop's host name is on the allow list
  std::string refused;        // why the guard refused a connection, first one only
  bool over_cap = false;
  std::string body;
};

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
  if (!t.host_allowed && !t.options->allow.AllowsAddress(*ip)) {
    AddressClass c = ClassifyAddress(*ip);
    if (c != AddressClass::kPublic) {
      if (t.refused.empty()) {
        t.refused = "destination " + ip->ToString() + " is not allowed (" + AddressClassName(c) +
                    " address)";
      }
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.body.size() + n > t.options->max_bytes) {
    t.over_cap = true;
    return 0;  // aborts the transfer
  }
  t.body.append(data, n);
  return n;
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

FetchResult FetchUrl(const std::string& first_url, const FetchOptions& options) {
  FetchResult result;
  InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "cannot create HTTP client";
    return result;
  }
  Transfer transfer;
  transfer.options = &options;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct connection, whatever the environment says
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);   // redirects are followed below, hop by hop
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // accept and undo compression
  curl_easy_setopt(h, CURLOPT_USERAGENT, "halvecrest-demo/1.0");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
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
    transfer.over_cap = false;
    transfer.body.clear();
    error_text[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      if (!transfer.refused.empty() && code == CURLE_COULDNT_CONNECT) {
        result.error = transfer.refused;
      } else if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
        result.error =
            "upstream body is larger than " + std::to_string(options.max_bytes) + " bytes";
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
    result.ok = true;
    result.body = std::move(transfer.body);
    return result;
  }
}

}  // namespace halvecrest
