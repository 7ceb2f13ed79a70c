// The HTTP/1.1 wire format of the server: a request read by Beast's parser into reusable buffers,
// and a reply written as one piece of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http.hpp>

#include "service.hpp"

namespace norve::devserver {

/// What the service needs of one request, in buffers that a connection reuses from request to
/// request, so that a warm connection parses without allocating.
struct RequestText {
  std::string method, target, agentId, body;
  int version = 11;

  void clear();
};

/// Beast's HTTP/1 parser (limits, chunked bodies, keep-alive rules) writing into a RequestText
/// instead of a field container.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(RequestText& out, std::size_t headerLimit, std::size_t bodyLimit);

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

  RequestText& out_;
  bool agentSeen_ = false;
  int hosts_ = 0;
  bool transferEncoding_ = false;
  bool chunkedLast_ = false;
  bool contentLength_ = false;
  bool expectContinue_ = false;
  const char* problem_ = nullptr;

 public:
  /// Why the request was refused, when it broke a framing rule of RFC 9112 that Beast leaves to
  /// the server (null otherwise).
  const char* problem() const { return problem_; }
  /// The request asked for "100 Continue" before it sends its body.
  bool expectsContinue() const { return expectContinue_; }
};

/// The interim reply to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

/// True for the errors of a request that is not well-formed HTTP.
bool IsHttpParseError(const boost::beast::error_code& ec);

/// The whole reply, status line to body, into `out`: "Server", its "Content-Type",
/// "Content-Length", its own headers, and the "Connection" header that the keep-alive decision
/// needs.
void FormatReply(std::string& out, const Reply& reply, bool keepAlive, bool headRequest,
                 int version);

}  // namespace norve::devserver
