#include "handler.hpp"

#include <ctime>

#include "fetch.hpp"
#include "url.hpp"
#include "wire.hpp"

namespace halvecrest {
namespace {

// The token is the whole first "Authorization" value: a scheme word such as "Bearer " is not
// stripped, so it makes the token malformed.
std::string_view TokenText(const Request& request) {
  return FirstValue(request, http::field::authorization);
}

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

Response GetUserHandler(const Request&) {
  Response reply{http::status::ok, 11};
  reply.set(http::field::access_control_allow_origin, "*");
  reply.set(http::field::content_type, "application/json");
  reply.body() = R"({"id":"12345","name":"Test User"})"
                 "\n";
  return reply;
}

const Response& VerifyTokenReply(const Request& request, const Secret& key) {
  static const Response missing = PlainError(http::status::unauthorized, "Missing token");
  static const Response invalid = PlainError(http::status::unauthorized, "Invalid token");
  static const Response valid = [] {
    Response reply{http::status::ok, 11};
    // The type a content sniffer gives this body; the reply is not labelled as JSON.
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.body() = R"({"status":"valid"})"
                   "\n";
    return reply;
  }();
  std::string_view token = TokenText(request);
  if (token.empty()) return missing;
  return CheckToken(token, kAllHmac, key, Now()) ? valid : invalid;
}

Response VerifyTokenHandler(const Request& request, const Secret& key) {
  return VerifyTokenReply(request, key);
}

const Response& HashDataReply(const Request& request, const Secret& key) {
  static const Response ok{http::status::ok, 11};
  static const Response refused{http::status::unauthorized, 11};
  return CheckToken(TokenText(request), kOnlyHS256, key, Now()) ? ok : refused;
}

Response HashDataHandler(const Request& request, const Secret& key) {
  return HashDataReply(request, key);
}

Response GetExternalDataHandler(const Request& request, const FetchOptions& options,
                                Relay::Lease* lease) {
  std::string_view target = request.target();
  std::size_t question = target.find('?');
  std::optional<std::string> url;
  if (question != std::string_view::npos) url = QueryValue(target.substr(question + 1), "url");
  if (!url || url->empty()) return PlainError(http::status::bad_request, "Missing url parameter");

  FetchResult fetched = FetchUrl(*url, options, lease);
  if (fetched.busy) return PlainError(http::status::service_unavailable, "503 Service Unavailable");
  if (!fetched.ok) return PlainError(http::status::internal_server_error, fetched.error);
  Response reply{http::status::ok, 11};
  reply.set(http::field::content_type, "application/json");
  // The body is whatever the upstream sent: a browser must not take it for another type.
  reply.set("X-Content-Type-Options", "nosniff");
  reply.body() = std::move(fetched.body);
  return reply;
}

}  // namespace halvecrest
