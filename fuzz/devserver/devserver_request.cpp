// The local server's request reading, without sockets: the bytes of one request go to the parser
// whole, and again in two pieces split where the first input byte says.
//
// Both readings agree (the parser keeps no state across the split that changes the result); a
// request read is in the form the service relies on: a target that is a path (or "*"), and a
// host that reads back as itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "host.hpp"
#include "wire.hpp"

namespace {

// Which check failed, for the crash report.
[[noreturn]] void fail(int line) {
  std::fprintf(stderr, "check on line %d failed\n", line);
  std::abort();
}

struct Reading {
  bool done = false;
  bool failed = false;
  int status = 0;  // of the refusal, as the session chooses it
  norve::devserver::RequestText text;
};

void read(std::string_view bytes, std::size_t split, Reading& out) {
  constexpr std::size_t kTargetLimit = 512;
  norve::devserver::RequestParser parser(out.text, 2048, kTargetLimit, 4096);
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
        namespace http = boost::beast::http;
        out.failed = true;
        if (ec == http::error::body_limit) {
          out.status = 413;
        } else if (ec == http::error::header_limit) {
          out.status =
              out.text.method.empty() && norve::devserver::RequestLineTooLong(buffer, kTargetLimit)
                  ? 414
                  : 431;
        } else {
          out.status = parser.problem() ? parser.problemStatus() : 400;
        }
        break;
      }
      if (used == 0) break;
    }
    if (out.failed || parser.is_done()) break;
  }
  out.done = parser.is_done() && !out.failed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);

  Reading whole, pieces;
  read(bytes, bytes.size(), whole);
  read(bytes, split, pieces);
  // Beast finds a bad request line at once when the line is whole, but a line cut short makes it
  // wait for the end of the header first: one reading may still be waiting where the other
  // failed, and a header that is both too long and malformed may be found to be either first.
  // Otherwise readings that both ended agree.
  if (whole.done != pieces.done) fail(__LINE__);
  auto sized = [](int status) { return status == 414 || status == 431; };
  if (whole.failed && pieces.failed && !sized(whole.status) && !sized(pieces.status) &&
      whole.status != pieces.status)
    fail(__LINE__);
  if (!whole.done) return 0;
  const auto& a = whole.text;
  const auto& b = pieces.text;
  if (a.method != b.method || a.target != b.target || a.agentId != b.agentId || a.body != b.body ||
      a.authorization != b.authorization || a.host.has_value() != b.host.has_value())
    fail(__LINE__);
  if (a.target.empty() || (a.target.front() != '/' && !(a.target == "*" && a.method == "OPTIONS")))
    fail(__LINE__);
  if (a.host) {
    if (a.host->host != b.host->host || a.host->ipv6 != b.host->ipv6) fail(__LINE__);
    // The host as the server compares it reads back as itself.
    auto again =
        norve::devserver::ParseAuthority(a.host->ipv6 ? "[" + a.host->host + "]" : a.host->host);
    if (!again || again->host != a.host->host) fail(__LINE__);
    if (a.host->host.find_first_of(", \t/@") != std::string::npos) fail(__LINE__);
  } else if (a.version >= 11) {
    fail(__LINE__);  // an HTTP/1.1 request always names its host
  }
  return 0;
}
