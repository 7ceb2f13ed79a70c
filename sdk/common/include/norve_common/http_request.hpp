// Reading one HTTP/1.1 request from the front of a buffer of received bytes, for the test servers
// and the benchmarks' servers: the request line, the headers and a body framed by Content-Length
// or chunked coding. Not a hardened server parser: the peers are the clients under test.
//
//   std::string buffer;                               // bytes received, not yet consumed
//   norve::common::HttpRequest request;
//   std::size_t used = 0;
//   while (norve::common::ReadRequest(buffer, request, used) == norve::common::Read::Incomplete)
//     buffer += receiveSome();
//   buffer.erase(0, used);
#pragma once

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norve_common/ascii.hpp"

namespace norve::common {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;   ///< exactly as sent
  std::string version;  ///< e.g. "HTTP/1.1"
  HeaderLines headers;  ///< in the order sent, names as sent
  std::string body;     ///< decoded from chunked framing when the request used it

  /// The value of the first header with this name (any letter case), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

inline std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

enum class Read {
  Complete,    ///< `out` holds the request, `used` the bytes it took
  Incomplete,  ///< more bytes are needed
  Malformed,   ///< the bytes do not start a request
};

/// Reads the request at the front of `buffer` into `out`.
inline Read ReadRequest(std::string_view buffer, HttpRequest& out, std::size_t& used) {
  const std::size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return Read::Incomplete;
  HttpRequest req;
  const std::string_view head = buffer.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return Read::Malformed;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view h =
        head.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
  }

  std::size_t pos = headEnd + 4;
  const auto te = req.Header("Transfer-Encoding");
  if (te && EqualsIgnoreCase(*te, "chunked")) {
    while (true) {
      const std::size_t crlf = buffer.find("\r\n", pos);
      if (crlf == std::string_view::npos) return Read::Incomplete;
      const std::string sizeText(buffer.substr(pos, crlf - pos));
      const std::size_t size = std::strtoul(sizeText.c_str(), nullptr, 16);
      pos = crlf + 2;
      if (buffer.size() < pos + size + 2) return Read::Incomplete;
      req.body.append(buffer.substr(pos, size));
      pos += size + 2;
      if (size == 0) break;  // no trailers are sent by the clients under test
    }
  } else {
    std::size_t length = 0;
    if (auto cl = req.Header("Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
    if (buffer.size() < pos + length) return Read::Incomplete;
    req.body = buffer.substr(pos, length);
    pos += length;
  }
  out = std::move(req);
  used = pos;
  return Read::Complete;
}

}  // namespace norve::common
