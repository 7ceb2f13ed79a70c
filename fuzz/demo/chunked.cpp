// The chunked-body reader on any input: it must end the same way however the bytes are split,
// and agree with Boost.Beast's parser, a second reading of RFC 9112 section 7.1, except where
// Beast is laxer than the grammar (folded trailer lines, control bytes in a quoted extension
// value), where only this reader refuses. Any other disagreement aborts.
#include <algorithm>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire.hpp"

namespace {

namespace http = boost::beast::http;
using halvecrest::ChunkedBody;

enum class Outcome { kMore, kDone, kRefused };

struct Read {
  Outcome outcome = Outcome::kMore;
  std::size_t used = 0;
};

Outcome OutcomeOf(const ChunkedBody& reader) {
  return reader.Done() ? Outcome::kDone : reader.Refusal() ? Outcome::kRefused : Outcome::kMore;
}

Read Beast(std::string_view body) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string all = head + std::string(body);
  http::request_parser<http::string_body> parser;
  parser.header_limit(1 << 30);
  parser.body_limit(1 << 30);
  parser.eager(true);
  std::size_t used = 0;
  for (;;) {
    boost::beast::error_code ec;
    std::size_t n = parser.put(boost::asio::buffer(all.data() + used, all.size() - used), ec);
    used += n;
    if (parser.is_done()) return {Outcome::kDone, used - head.size()};
    if (ec == http::error::need_more || (!ec && n == 0)) return {Outcome::kMore, 0};
    if (ec) return {Outcome::kRefused, 0};
  }
}

bool BeastIsLaxer(std::string_view body) {
  if (body.find("\r\n ") != std::string_view::npos ||
      body.find("\r\n\t") != std::string_view::npos) {
    return true;
  }
  auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
  bool inside = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (inside && control(c)) return true;
    if (c == '"') {
      inside = !inside;
    } else if (inside && c == '\\' && i + 1 < body.size()) {
      if (control(static_cast<unsigned char>(body[++i]))) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  // The first byte picks the piece size; the rest is the body. Small limits, so they are reached.
  const std::size_t piece = 1 + data[0] % 7;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const ChunkedBody::Limits limits{
      .body_limit = 1 << 20, .line_limit = 64, .trailer_limit = 128, .field_limit = 4};

  ChunkedBody whole(limits);
  const std::size_t used = whole.Feed(body.data(), body.size());
  if (used > body.size()) std::abort();
  if (OutcomeOf(whole) == Outcome::kMore && used != body.size()) std::abort();

  ChunkedBody pieces(limits);
  std::size_t taken = 0;
  while (taken < body.size() && OutcomeOf(pieces) == Outcome::kMore) {
    std::size_t n = std::min(piece, body.size() - taken);
    std::size_t got = pieces.Feed(body.data() + taken, n);
    if (got > n || (OutcomeOf(pieces) == Outcome::kMore && got != n)) std::abort();
    taken += got;
  }
  if (OutcomeOf(pieces) != OutcomeOf(whole) || pieces.Refusal() != whole.Refusal()) std::abort();
  if (whole.Done() && taken != used) std::abort();

  // Beast has no such bounds: compared with a reader whose bounds are out of reach.
  constexpr std::size_t kFar = std::size_t{1} << 40;
  ChunkedBody unbounded(
      {.body_limit = 1 << 30, .line_limit = kFar, .trailer_limit = kFar, .field_limit = kFar});
  const std::size_t unbounded_used = unbounded.Feed(body.data(), body.size());
  Read beast = Beast(body);
  const Outcome ours = OutcomeOf(unbounded);
  if (ours == Outcome::kRefused && beast.outcome == Outcome::kMore) {
    beast = Beast(std::string(body) + "\r\n\r\n");  // Beast waits for the trailer's end
  }
  if (ours == Outcome::kRefused && beast.outcome != Outcome::kRefused && BeastIsLaxer(body)) {
    return 0;
  }
  if (ours != beast.outcome) std::abort();
  if (ours == Outcome::kDone && unbounded_used != beast.used) std::abort();
  return 0;
}
