// The local server's request reading, without sockets: the bytes of one request go to the parser
// whole, and again in two pieces split where the first input byte says.
//
// Both readings agree (the parser keeps no state across the split that changes the result); a
// request read is in the form the service relies on: a target that is a path (or "*"), and a
// host that reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "host.hpp"
#include "wire.hpp"

namespace {

[[noreturn]] void fail() {
  std::abort();
}

struct Reading {
  bool done = false;
  bool failed = false;
  std::string problem;
  int status = 0;
  norve::devserver::RequestText text;
};

void read(std::string_view bytes, std::size_t split, Reading& out) {
  norve::devserver::RequestParser parser(out.text, 2048, 512, 4096);
  boost::beast::error_code ec;
  std::string buffer;  // what the parser has not taken yet, as a session keeps it
  std::size_t fed = 0;
  for (std::size_t end : {split, bytes.size()}) {
    buffer.append(bytes.substr(fed, end - fed));
    fed = end;
    while (!buffer.empty() && !parser.is_done()) {
      std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      if (ec == boost::beast::http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) {
        out.failed = true;
        break;
      }
      if (used == 0) break;
    }
    if (out.failed || parser.is_done()) break;
  }
  out.done = parser.is_done() && !out.failed;
  if (parser.problem()) {
    out.problem = parser.problem();
    out.status = parser.problemStatus();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);

  Reading whole, pieces;
  read(bytes, bytes.size(), whole);
  read(bytes, split, pieces);
  if (whole.done != pieces.done || whole.failed != pieces.failed ||
      whole.problem != pieces.problem || whole.status != pieces.status)
    fail();
  if (!whole.done) return 0;
  const auto& a = whole.text;
  const auto& b = pieces.text;
  if (a.method != b.method || a.target != b.target || a.agentId != b.agentId || a.body != b.body ||
      a.authorization != b.authorization || a.host.has_value() != b.host.has_value())
    fail();
  if (a.target.empty() || (a.target.front() != '/' && !(a.target == "*" && a.method == "OPTIONS")))
    fail();
  if (a.host) {
    if (a.host->host != b.host->host || a.host->ipv6 != b.host->ipv6) fail();
    // The host as the server compares it reads back as itself.
    auto again =
        norve::devserver::ParseAuthority(a.host->ipv6 ? "[" + a.host->host + "]" : a.host->host);
    if (!again || again->host != a.host->host) fail();
    if (a.host->host.find_first_of(", \t/@") != std::string::npos) fail();
  } else if (a.version >= 11) {
    fail();  // an HTTP/1.1 request always names its host
  }
  return 0;
}
