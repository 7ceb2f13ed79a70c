// One HTTP transfer over libcurl, with the SDK's settings: certificate checks, the path sent as
// given, transparent decompression, no 100-continue, no redirects followed by libcurl itself, a
// User-Agent naming the SDK and libcurl, and the reply rules the engine relies on: a reply's
// framing is checked as it arrives, a kept connection with bytes waiting is never reused, and a
// request body is never sent twice by libcurl on its own.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norve/result.hpp"

namespace norve::detail {

struct TransportSettings;

struct CurlEasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

/// The error for an option libcurl refused, naming it: an option an older libcurl lacks must fail
/// the call, never silently do nothing.
Error refusedOption(const char* name, const char* why);

/// Sets one option and checks that libcurl took it.
template <class V>
Result<void> setOption(CURL* easy, CURLoption option, V value, const char* name) {
  const CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK) return refusedOption(name, curl_easy_strerror(rc));
  return {};
}
template <class V>
Result<void> setMultiOption(CURLM* multi, CURLMoption option, V value, const char* name) {
  const CURLMcode rc = curl_multi_setopt(multi, option, value);
  if (rc != CURLM_OK) return refusedOption(name, curl_multi_strerror(rc));
  return {};
}
/// `setOption` with the option's own name as the error's.
#define NORVE_SETOPT(easy, option, value) ::norve::detail::setOption(easy, option, value, #option)
#define NORVE_MULTI_SETOPT(multi, option, value) \
  ::norve::detail::setMultiOption(multi, option, value, #option)

/// "norve-cpp/<SDK version> libcurl/<libcurl version in use>".
const std::string& userAgent();

/// "Accept-Encoding: " and the encodings the libcurl in use decodes, as libcurl itself would
/// send for CURLOPT_ACCEPT_ENCODING "" ("deflate, gzip, br, zstd"). Sent as a request header
/// line of the SDK's own, it spares libcurl formatting the same line for every request; the
/// option stays set, since it is also what turns decoding on.
const std::string& acceptEncodingLine();

/// Whether the environment names a proxy that libcurl may use (http_proxy, https_proxy,
/// HTTPS_PROXY, all_proxy, ALL_PROXY). Only then does a transfer need CURLOPT_USERAGENT (for a
/// proxy's CONNECT); the server's requests carry the User-Agent in the SDK's header lines.
bool proxyInEnvironment();

/// Request header lines, built once and reused by every exchange that sends them.
class HeaderList {
 public:
  explicit HeaderList(const std::vector<std::string>& lines);
  /// Lines whose last `callerLines` are the caller's own, meant for the server at `baseURL`
  /// only: a request to another origin (scheme, host and port), after a redirect, goes without
  /// them, so that a token never follows a redirect elsewhere.
  HeaderList(const std::vector<std::string>& lines, std::size_t callerLines,
             const std::string& baseURL);
  /// Wipes the lines before they go: a caller's header may hold a secret.
  ~HeaderList();
  HeaderList(HeaderList&&) noexcept = default;
  HeaderList& operator=(HeaderList&&) noexcept = default;
  curl_slist* native() const { return list_.get(); }
  /// The lines for a request to `url`.
  curl_slist* forURL(const std::string& url) const;
  /// False when memory ran out while the list was built.
  bool complete() const { return complete_; }

 private:
  CurlSlist list_;
  CurlSlist ownOnly_;   // without the caller's lines; null when there are none
  std::string origin_;  // of the base URL, when there are caller's lines
  bool complete_ = true;
};

/// "scheme://host:port" of an absolute URL, in lower case with the scheme's port filled in; ""
/// when it does not parse.
std::string originOf(const std::string& url);

struct HttpReply {
  long status = 0;
  std::string body;
  /// The attempts made, when the call gave up on a reply it would have tried again (a 429 or
  /// 503 to the last allowed attempt); 0 otherwise.
  int gaveUpAfter = 0;
  /// An earlier attempt of this request, which had a body, got a reply that was no definite
  /// refusal (a 429 or 503, perhaps from a proxy whose server did read the body): the server may
  /// have acted on it.
  bool earlierMayHaveActed = false;
};

/// "norve: gave up after N attempts: ", the prefix of a call's error once its retries ran out.
std::string gaveUpPrefix(int attempts);

/// `url` with its user name and password (all before the host's "@") written as "xxxxx", so
/// that an error text never shows a credential: "http://xxxxx@host:3000/".
std::string redactedURL(std::string_view url);

/// Checks that the URL parses and names a scheme; libcurl would otherwise guess one. The error
/// shows the URL without its credentials.
Result<void> checkURL(const std::string& url);

/// The path and query of an absolute URL, e.g. "/v1/skeptic?a=b"; the URL itself when it does
/// not parse.
std::string pathOf(const std::string& url);

/// Where a reply with `status` and the (absolute) `location` sends a request to `from` next, or
/// nothing when it is the final reply. A redirect is followed only when it keeps the method and
/// the body: 301, 302, 303, 307 and 308 for a GET without body, only 307 and 308 otherwise (the
/// others would turn a POST into a GET without its body). A reply without a location is final.
/// Fails on a redirect from https to anything else.
Result<std::optional<std::string>> redirectTarget(long status, bool isGet, const std::string& from,
                                                  const char* location);

/// Sockets libcurl opened for one lane, so that a kept connection can be looked at before a
/// request goes out on it. Used by the thread that drives the lane. No descriptor is touched
/// unless it is known to be open: libcurl closes a socket that never connected with a plain
/// close(), skipping the close callback, so such a socket's number may belong to another file by
/// the time anyone looks; only connected sockets (whose close always goes through the callback)
/// are ever looked up, and the others are forgotten once the run that opened them has ended.
class SocketBook {
 public:
  void opened(curl_socket_t fd);
  /// The socket `fd` is connected, from local port `port`.
  void connected(curl_socket_t fd, int port);
  void closed(curl_socket_t fd);
  /// The run is over: sockets it opened that never connected are gone.
  void runEnded();
  /// The connected socket whose local port is `port`, if any.
  std::optional<curl_socket_t> byLocalPort(int port) const;
  /// Notes that a reply came in HTTP/1 on the socket whose local port is `port`: bytes waiting on
  /// it while it is idle can only be a stale reply (HTTP/2 frames its streams apart).
  void markHttp1(int port);
  /// Whether the socket whose local port is `port` was marked so.
  bool speaksHttp1(int port) const;
  /// How many sockets are open; read from any thread.
  std::size_t open() const { return open_.load(std::memory_order_acquire); }

  /// Sockets open in all the books that share one `Totals`, and the most ever open at once.
  struct Totals {
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> peak{0};
  };
  /// Counts this book's sockets into `totals` too (set before any socket opens).
  void countInto(Totals* totals) { totals_ = totals; }

 private:
  struct Entry {
    curl_socket_t fd;
    int port;  // 0 until it connects
    bool http1 = false;
  };
  const Entry* entryByLocalPort(int port) const;
  void changed(std::size_t added, std::size_t removed);
  std::vector<Entry> sockets_;
  std::atomic<std::size_t> open_{0};
  Totals* totals_ = nullptr;
};

/// What the request of one run of a transfer is.
struct RunRequest {
  const char* method = "GET";  ///< "GET" or "POST" (or another method with a body)
  const std::string* url = nullptr;
  const HeaderList* headers = nullptr;
  const std::string* body = nullptr;  ///< null: no body
  std::chrono::milliseconds limit{1};
  std::size_t maxBody = 0;  ///< 0: no limit
  bool freshConnection = false;
};

/// How one run of a transfer ended, as the engine classes it.
enum class RunEnd {
  Reply,            ///< a whole reply arrived
  Failed,           ///< an error (see `RunOutcome::error`)
  StaleConnection,  ///< a kept connection had bytes waiting or was closed: nothing was sent
};

/// A failure's kind, for the retry rules.
enum class FailureKind {
  None,            ///< not a failure (a reply, whatever its status)
  NoConnection,    ///< no connection could be made: nothing reached the server
  Reset,           ///< the connection was reset or closed before the reply was whole
  TimedOut,        ///< the time left for the call ran out
  OutcomeUnknown,  ///< a request with a body went out and no reply came: it may have been acted on
  Other,           ///< anything else (a broken reply, a local failure)
};

struct RunOutcome {
  RunEnd end = RunEnd::Failed;
  FailureKind kind = FailureKind::Other;
  Result<HttpReply> reply = HttpReply{};  ///< the reply, or the error with its stage's prefix
  long status = 0;                        ///< the final reply's status, 0 when none came
  long retryAfterSeconds = -1;            ///< the reply's Retry-After, -1 when it had none
  int httpVersion = 0;                    ///< the reply's HTTP version (11, 20), 0 when none came
};

/// One libcurl easy handle with the settings every run shares, reused run after run.
class Transfer {
 public:
  /// A transfer whose sockets are recorded in `book` (which outlives it), with the client's
  /// `transport` settings, or the error of the first option libcurl refused.
  static Result<std::unique_ptr<Transfer>> make(SocketBook& book,
                                                const TransportSettings& transport);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  /// Sets up the next run; `owner` is handed back by `owner()`. The request's strings must stay
  /// put until the run ends.
  Result<void> prepare(const RunRequest& request, void* owner);
  /// Reads the end of the run, given libcurl's result for it.
  RunOutcome finish(CURLcode result);
  /// The run's end when it is stopped from outside: why, and whether the reply had begun.
  Error stoppedError(Error cause) const;

  CURL* easy() const { return easy_.get(); }
  static void* owner(CURL* easy);
  /// Connections this transfer opened in its last run.
  long connectionsOpened() const;

  struct State;

 private:
  Transfer();
  CurlEasy easy_;
  std::unique_ptr<State> state_;
};

}  // namespace norve::detail
