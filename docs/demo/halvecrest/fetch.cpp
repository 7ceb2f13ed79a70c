#include "fetch.hpp"

#include <curl/curl.h>

#include <cctype>
#include <climits>
#include <memory>
#include <mutex>
#include <string_view>

namespace halvecrest {
namespace {

constexpr long kMaxRedirects = 10;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Tracks the responses of one transfer so that a failure after the final response's headers
// (a body read failure) can be told apart from a failure to get a response at all.
struct Transfer {
  std::string body;
  long status = 0;
  bool has_location = false;
  bool final_headers = false;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (redirect hop or interim 1xx) starts over.
    auto space = line.find(' ');
    t.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    t.has_location = false;
    t.final_headers = false;
    t.body.clear();
  } else if (line == "\r\n" || line == "\n") {
    bool followed = t.has_location && (t.status == 301 || t.status == 302 || t.status == 303 ||
                                       t.status == 307 || t.status == 308);
    t.final_headers = t.status >= 200 && !followed;
  } else if (StartsWithNoCase(line, "location:")) {
    t.has_location = true;
  }
  return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// libcurl would guess a scheme for "example.com"; only explicit http and https are fetched.
bool SchemeSupported(std::string_view url, std::string* error) {
  auto colon = url.find(':');
  std::string_view scheme =
      colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      scheme = {};
      break;
    }
  }
  if (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")) return true;
  *error = "unsupported protocol scheme \"" + std::string(scheme) + "\"";
  return false;
}

}  // namespace

FetchResult FetchUrl(const std::string& url) {
  FetchResult result;
  if (!SchemeSupported(url, &result.error)) return result;
  InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "cannot create HTTP client";
    return result;
  }
  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct connection, whatever the environment says
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // accept and undo compression
  // libcurl's default connect limit is 300 s and 0 means "default", so ask for the largest.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "halvecrest-demo/1.0");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK || transfer.final_headers) {
    result.ok = true;
    result.body = std::move(transfer.body);
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    result.error = "stopped after 10 redirects";
  } else {
    result.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  }
  return result;
}

}  // namespace halvecrest
