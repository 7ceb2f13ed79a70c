#include "wire.hpp"

#include <sodium.h>

#include <cstdio>

#include "norve_common/ascii.hpp"

namespace norve::devserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// A connection keeps a body buffer up to this size for its next request.
constexpr std::size_t kKeptBodyCapacity = 64 << 10;

}  // namespace

void RequestText::clear() {
  method.clear();
  target.clear();
  agentId.clear();
  host.reset();
  sodium_memzero(authorization.data(), authorization.size());
  authorization.clear();
  if (body.capacity() > kKeptBodyCapacity) std::string().swap(body);
  body.clear();
}

RequestParser::RequestParser(RequestText& out, std::size_t headerLimit, std::size_t targetLimit,
                             std::size_t bodyLimit)
    : out_(out), headerLimit_(headerLimit), targetLimit_(targetLimit) {
  out_.clear();
  header_limit(static_cast<std::uint32_t>(headerLimit));
  body_limit(bodyLimit);
  eager(true);  // header and body in one pass over the buffer
}

bool RequestParser::countHeader(std::size_t bytes, error_code& ec) {
  headerBytes_ += bytes;
  if (headerBytes_ <= headerLimit_) return true;
  problem_ = "request header too large";
  problemStatus_ = 431;
  ec = http::error::header_limit;
  return false;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  out_.method.assign(method.data(), method.size());
  out_.version = version;
  if (target.size() > targetLimit_) {
    problem_ = "request target too long";
    problemStatus_ = 414;
    ec = http::error::bad_target;
    return;
  }
  if (!countHeader(method.size() + target.size() + sizeof " HTTP/1.1\r\n", ec)) return;
  out_.target.assign(target.data(), target.size());
}

void RequestParser::on_field_impl(http::field field, string_view name, string_view value,
                                  error_code& ec) {
  if (!countHeader(name.size() + value.size() + sizeof ": \r\n", ec)) return;
  switch (field) {
    case http::field::host:
      if (++hosts_ == 1) hostField_.assign(value.data(), value.size());
      break;
    case http::field::authorization:
      if (++authorizations_ == 1) out_.authorization.assign(value.data(), value.size());
      break;
    case http::field::content_length:
      contentLength_ = true;
      break;
    case http::field::transfer_encoding: {
      // The last coding of the last Transfer-Encoding field decides how the body is framed.
      transferEncoding_ = true;
      string_view last;
      for (auto coding : http::token_list{value}) last = coding;
      chunkedLast_ = common::EqualsIgnoreCase(last, "chunked");
      break;
    }
    case http::field::expect:
      expectContinue_ = common::EqualsIgnoreCase(value, "100-continue");
      break;
    default:
      if (!agentSeen_ && common::EqualsIgnoreCase(name, "X-Agent-Id")) {  // the first one counts
        agentSeen_ = true;
        out_.agentId.assign(value.data(), value.size());
      }
  }
}

// RFC 9112: a request whose body is not framed by chunked coding when it has a Transfer-Encoding
// cannot be delimited (3.3.3), and an HTTP/1.1 request has exactly one Host (3.2). Beast takes
// the first as a request without a body, which would read the body as the next request.
void RequestParser::on_header_impl(error_code& ec) {
  if (transferEncoding_ && !chunkedLast_) {
    problem_ = "Transfer-Encoding whose last coding is not chunked";
  } else if (transferEncoding_ && contentLength_) {
    problem_ = "both Transfer-Encoding and Content-Length";
  } else if (out_.version >= 11 && hosts_ == 0) {
    problem_ = "missing Host header";
  } else if (hosts_ > 1) {
    problem_ = "more than one Host header";
  } else if (authorizations_ > 1) {
    problem_ = "more than one Authorization header";
  } else if (hosts_ == 1 && !(out_.host = ParseAuthority(hostField_))) {
    problem_ = "malformed Host header";  // RFC 9112 3.2: "a b" or "x, y", say
  } else {
    takeTarget();
  }
  if (problem_) ec = http::error::bad_value;
  if (out_.version < 11) expectContinue_ = false;
}

// The origin form ("/path?query") as it is, and the absolute form ("http://host:port/path?query",
// RFC 9112 3.2.2) as its origin form, its host taking the place of Host's.
void RequestParser::takeTarget() {
  std::string& target = out_.target;
  if (!target.empty() && target.front() == '/') return;
  if (target == "*" && out_.method == "OPTIONS") return;  // the asterisk form: no path
  std::size_t colon = target.find("://");
  std::string_view scheme = std::string_view(target).substr(0, colon);
  if (colon == std::string::npos ||
      !(common::EqualsIgnoreCase(scheme, "http") || common::EqualsIgnoreCase(scheme, "https"))) {
    problem_ = "the request target is neither a path nor an http or https URI";
    return;
  }
  std::size_t start = colon + 3;
  std::size_t end = target.find_first_of("/?#", start);
  std::string_view authority =
      std::string_view(target).substr(start, end == std::string::npos ? end : end - start);
  if (authority.find('@') != std::string_view::npos) {
    problem_ = "user information in the request target";  // RFC 9110 4.2.4
    return;
  }
  out_.host = ParseAuthority(authority);
  if (!out_.host || authority.empty()) {
    problem_ = "malformed host in the request target";
    return;
  }
  std::string_view rest =
      end == std::string::npos ? std::string_view() : std::string_view(target).substr(end);
  std::string path(rest.empty() || rest.front() != '/' ? "/" : "");
  path.append(rest);
  target = std::move(path);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The parser has already refused a length over the body limit.
  if (length) out_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  out_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  out_.body.append(body.data(), body.size());
  return body.size();
}

bool RequestLineTooLong(std::string_view head, std::size_t targetLimit) {
  std::size_t eol = head.find('\n');
  if (eol == std::string_view::npos) return true;
  std::string_view line = head.substr(0, eol);
  std::size_t first = line.find(' ');
  std::size_t last = line.rfind(' ');
  return first != std::string_view::npos && last > first && last - first - 1 > targetLimit;
}

bool IsHttpParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category();
}

void FormatReply(std::string& out, const Reply& reply, bool keepAlive, bool headRequest,
                 int version) {
  char number[32];
  out.clear();
  out += "HTTP/1.1 ";
  std::snprintf(number, sizeof number, "%d ", reply.status);
  out += number;
  auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  out.append(reason.data(), reason.size());
  out += "\r\nServer: norve-devserver\r\nContent-Type: ";
  out += reply.contentType;
  out += "\r\nContent-Length: ";
  std::snprintf(number, sizeof number, "%zu", reply.body.size());
  out += number;
  if (reply.contentType == "application/json") out += "\r\nX-Content-Type-Options: nosniff";
  if (!reply.headers.empty()) {
    out += "\r\n";
    out += reply.headers;
  }
  if (!keepAlive) {
    out += "\r\nConnection: close";
  } else if (version < 11) {
    out += "\r\nConnection: keep-alive";
  }
  out += "\r\n\r\n";
  if (!headRequest) out += reply.body;
}

}  // namespace norve::devserver
