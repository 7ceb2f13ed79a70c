// The HTTP/1.1 wire format of the server: a request read by Beast's parser into reusable buffers,
// and a reply written as one piece of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "host.hpp"
#include "service.hpp"

namespace norve::devserver {

/// What the service needs of one request, in buffers that a connection reuses from request to
/// request, so that a warm connection parses without allocating.
struct RequestText {
  /// `target` is the origin form (path and query), also when the request gave an absolute URI.
  std::string method, target, agentId, body;
  /// The host the request is for: the Host field's, or the absolute target's, which takes its
  /// place (RFC 9112 3.2.2). None for an HTTP/1.0 request without Host.
  std::optional<Authority> host;
  /// The "Authorization" field value, wiped when the buffers are cleared.
  std::string authorization;
  int version = 11;

  void clear();
};

/// Beast's HTTP/1 parser (limits, chunked bodies, keep-alive rules) writing into a RequestText
/// instead of a field container.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  /// A request target longer than `targetLimit` is refused (414).
  RequestParser(RequestText& out, std::size_t headerLimit, std::size_t targetLimit,
                std::size_t bodyLimit);

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  void takeTarget();

  // Beast applies its header limit to what one call is given, and takes complete fields as they
  // come: the whole header is counted here.
  bool countHeader(std::size_t bytes, error_code& ec);

  RequestText& out_;
  std::size_t headerLimit_, targetLimit_, headerBytes_ = 0;
  bool agentSeen_ = false;
  int hosts_ = 0;
  int authorizations_ = 0;
  std::string hostField_;
  bool transferEncoding_ = false;
  bool chunkedLast_ = false;
  bool contentLength_ = false;
  bool expectContinue_ = false;
  const char* problem_ = nullptr;
  int problemStatus_ = 400;

 public:
  /// Why the request was refused, when it broke a rule of RFC 9112 that Beast leaves to the
  /// server (null otherwise), and the status that says so (400, 414 for a long target, or 431
  /// for a header over the limit in all).
  const char* problem() const { return problem_; }
  int problemStatus() const { return problemStatus_; }
  /// The request asked for "100 Continue" before it sends its body.
  bool expectsContinue() const { return expectContinue_; }
};

/// The interim reply to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

/// For a request whose line and headers passed the header limit (`head`: what was received):
/// true when its request line alone is too long, or its target longer than `targetLimit`, so
/// that the refusal is 414 rather than 431.
bool RequestLineTooLong(std::string_view head, std::size_t targetLimit);

/// True for the errors of a request that is not well-formed HTTP.
bool IsHttpParseError(const boost::beast::error_code& ec);

/// The whole reply, status line to body, into `out`: "Server", its "Content-Type",
/// "Content-Length", "X-Content-Type-Options: nosniff" for JSON, its own headers, and the
/// "Connection" header that the keep-alive decision needs.
void FormatReply(std::string& out, const Reply& reply, bool keepAlive, bool headRequest,
                 int version);

}  // namespace norve::devserver
