/*
 * Checks whether a parsed request head can be served, follows a chunked body to its end, and
 * writes reply heads. FramingRefusal tests the Host value with ValidHostValue and the
 * Transfer-Encoding list with ReadTransferCodings, and turns the result into a status. ChunkedBody
 * is a state machine: Feed skips chunk data in bulk and passes the framing bytes to Step one at a
 * time, with all progress held in members, so input may be split anywhere. KeepsAlive works out
 * whether the connection can be reused, a decision AppendHead takes as a flag. The character tests
 * share one table built at compile time.
 */
#include "wire.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <limits>

#include "text.hpp"

namespace halvecrest {
namespace {

// Character classes of RFC 3986 and RFC 9110, as bits of one table.
enum : unsigned char { kToken = 1, kRegName = 2, kHex = 4, kFuture = 8 };

// Classes overlap, so a byte can carry several bits: "!" ends up with kToken, kRegName and
// kFuture, while ":" has kFuture alone. "%" is a token character but not kRegName, which leaves
// escapes to ValidRegName.
constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> t{};
  auto mark = [&t](std::string_view chars, unsigned char bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  constexpr std::string_view kAlnum =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  mark(kAlnum, kToken | kRegName | kFuture);
  mark("!#$%&'*+-.^_`|~", kToken);
  mark("-._~", kRegName | kFuture);           // unreserved
  mark("!$&'()*+,;=", kRegName | kFuture);    // sub-delims
  mark(":", kFuture);
  mark("0123456789ABCDEFabcdef", kHex);
  return t;
}();

bool Is(char c, unsigned char bits) {
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  return (kClasses[static_cast<unsigned char>(c)] & bits) != 0;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds upper case to lower: "A" (0x41) becomes "a" (0x61), giving 10.
  return (c | 0x20) - 'a' + 10;  // only called on hex digits
}

// A byte of a field value (RFC 9110 section 5.5): HTAB, SP, VCHAR or obs-text.
bool IsFieldByte(char c) {
  auto u = static_cast<unsigned char>(c);
  // False for CR, LF, NUL, the other controls and DEL. Bytes from 0x80 up pass because the
  // comparison is unsigned.
  return u == '\t' || u == ' ' || (u > 0x20 && u != 0x7f);
}

bool IsChunked(std::string_view coding) {
  return coding.size() == 7 && EqualsNoCase(coding, "chunked");
}

// reg-name = *( unreserved / pct-encoded / sub-delims ), which takes in IPv4address too.
bool ValidRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      // Both digits must lie inside the name: "%4" has size 2, so i + 2 reaches the size and it is
      // refused before name[i + 2] is read.
      if (i + 2 >= name.size() || !Is(name[i + 1], kHex) || !Is(name[i + 2], kHex)) return false;
      i += 2;
    } else if (!Is(name[i], kRegName)) {
      return false;
    }
  }
  return true;
}

// IP-literal without its brackets: IPv6address / IPvFuture ("v" 1*HEXDIG "." 1*( unreserved /
// sub-delims / ":" )). No zone identifier.
bool ValidIpLiteral(std::string_view literal) {
  if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
    std::size_t dot = literal.find('.');
    // A dot below index 2 leaves no hex digit after the "v", and a dot in last place leaves
    // nothing after it. "v1.a" passes with the dot at 2.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (!Is(literal[i], kHex)) return false;
    }
    for (std::size_t i = dot + 1; i < literal.size(); ++i) {
      if (!Is(literal[i], kFuture)) return false;
    }
    return true;
  }
  char text[INET6_ADDRSTRLEN];
  // inet_pton needs a terminated string and a string_view has no terminator, so the text is
  // copied; the size test keeps room for the final NUL.
  if (literal.empty() || literal.size() >= sizeof text) return false;
  literal.copy(text, literal.size());
  text[literal.size()] = '\0';
  unsigned char bytes[16];
  return inet_pton(AF_INET6, text, bytes) == 1;
}

enum class Codings { kChunkedOnly, kOtherBeforeChunked, kBroken };

// The codings of every Transfer-Encoding field, in order.
Codings ReadTransferCodings(const Request& request) {
  // These live outside the field loop so that several Transfer-Encoding fields read as one joined
  // list.
  int chunked = 0;
  bool last_chunked = false, others = false;
  for (const auto& field : request) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list = field.value();
    for (;;) {
      std::size_t comma = list.find(',');
      std::string_view coding = TrimBlanks(list.substr(0, comma));
      if (!coding.empty()) {  // empty list elements are allowed and ignored
        for (char c : coding) {
          if (!Is(c, kToken)) return Codings::kBroken;  // a quoted string, parameters, or junk
        }
        // Overwritten by each non-empty coding, so after the walk it describes the final one.
        // "gzip, chunked" ends with one chunked in last place and others set; "chunked, gzip" ends
        // with it false.
        last_chunked = IsChunked(coding);
        chunked += last_chunked ? 1 : 0;
        others = others || !last_chunked;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // A list of nothing but empty elements also lands here, since last_chunked was never set.
  if (!last_chunked || chunked != 1) return Codings::kBroken;
  return others ? Codings::kOtherBeforeChunked : Codings::kChunkedOnly;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

bool ValidHostValue(std::string_view value) {
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    // Brackets are handled first because an IPv6 address has colons of its own, which the search
    // for a port below would split at.
    std::size_t close = value.find(']');
    if (close == std::string_view::npos || !ValidIpLiteral(value.substr(1, close - 1))) {
      return false;
    }
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Splits at the first colon, so in "a:b:80" the port would be "b:80" and fails the digit test.
    // With no colon, substr takes the whole value.
    std::size_t colon = value.find(':');
    if (!ValidRegName(value.substr(0, colon))) return false;
    port = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
  }
  // An empty port passes, so "h:" is valid, and the number's range is not checked.
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<http::status> FramingRefusal(const Request& request) {
  // One walk comparing field codes; each name maps to its code whatever its case.
  std::size_t hosts = 0, codings = 0;
  std::string_view host;
  for (const auto& field : request) {
    if (field.name() == http::field::host) {
      ++hosts;
      host = field.value();
    }
    codings += field.name() == http::field::transfer_encoding ? 1 : 0;
  }
  // Versions are major times ten plus minor, so 11 is HTTP/1.1. An HTTP/1.0 request may come
  // without a Host, but one that is present is still validated.
  if (hosts > 1 || (hosts == 0 && request.version() >= 11)) return http::status::bad_request;
  if (hosts == 1 && !ValidHostValue(host)) return http::status::bad_request;
  if (codings == 0) return std::nullopt;
  if (request.version() < 11) return http::status::bad_request;
  switch (ReadTransferCodings(request)) {
    case Codings::kChunkedOnly:
      return std::nullopt;
    case Codings::kOtherBeforeChunked:
      return http::status::not_implemented;
    case Codings::kBroken:
      return http::status::bad_request;
  }
  return http::status::bad_request;
}

std::string_view FirstValue(const Request& request, http::field name) {
  for (const auto& field : request) {
    if (field.name() == name) return field.value();
  }
  return {};
}

bool KeepsAlive(const Request& request) {
  bool asked = false;
  for (const auto& field : request) {
    if (field.name() != http::field::connection && field.name() != http::field::proxy_connection) {
      continue;
    }
    std::string_view list = field.value();
    for (;;) {
      std::size_t comma = list.find(',');
      std::string_view option = TrimBlanks(list.substr(0, comma));
      // "close" returns at once, while "keep-alive" is only noted, because a later option or field
      // may still say "close".
      if (option.size() == 5 && EqualsNoCase(option, "close")) return false;
      if (option.size() == 10 && EqualsNoCase(option, "keep-alive")) asked = true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return request.version() >= 11 || asked;
}

// The byte that causes a refusal counts as used. Once the body is done or refused, further calls
// return 0.
std::size_t ChunkedBody::Feed(const char* data, std::size_t size) {
  std::size_t used = 0;
  while (used < size && state_ != State::kDone && state_ != State::kRefused) {
    if (state_ == State::kData) {
      // Chunk data is skipped in one step, whatever its size.
      auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, size - used));
      // take cannot exceed the bytes at hand, so data_left_ carries the remainder into the next
      // call. It is above zero on entry, as Step enters kData only for a non-empty chunk.
      used += take;
      data_left_ -= take;
      if (data_left_ == 0) state_ = State::kDataCr;
      continue;
    }
    if (!Step(data[used++])) break;
  }
  return used;
}

// Returns false so that Step can refuse and report it in a single return statement.
bool ChunkedBody::Refuse(http::status status) {
  state_ = State::kRefused;
  refusal_ = status;
  return false;
}

// chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF; last-chunk = 1*"0" [ chunk-ext ] CRLF;
// chunk-ext = *( BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] ), ext-val = token / quoted-string;
// trailer-section = *( field-line CRLF ) CRLF, with field-line = field-name ":" OWS field-value
// OWS. A bare LF, a folded or blank-led trailer line and a blank before a colon are refused, as
// they are in the head.
bool ChunkedBody::Step(char c) {
  constexpr auto kBad = http::status::bad_request;
  // Relies on the order of State: everything up to kLineLf belongs to the chunk-size line,
  // everything from kFieldStart on to the trailer section, and the data states between them count
  // against neither. Moving an enumerator changes which bound applies.
  if (state_ <= State::kLineLf) {
    if (++line_ > limits_.line_limit) return Refuse(kBad);
  } else if (state_ >= State::kFieldStart) {
    if (++trailer_ > limits_.trailer_limit) return Refuse(kBad);
  }
  // What may follow a chunk size or a whole extension.
  auto end_of_item = [this, c] {
    if (IsBlank(c)) {
      state_ = State::kBlanksBeforeSemicolon;
    } else if (c == ';') {
      state_ = State::kBlanksBeforeName;
    } else if (c == '\r') {
      state_ = State::kLineLf;
    } else {
      return Refuse(kBad);
    }
    return true;
  };
  switch (state_) {
    case State::kSizeFirst:
      if (!Is(c, kHex)) return Refuse(kBad);
      size_ = static_cast<std::uint64_t>(HexValue(c));
      state_ = State::kSize;
      return true;
    case State::kSize:
      if (Is(c, kHex)) {
        // Shifting a larger value would lose its top bits. Sixteen "F" digits just fit; a
        // seventeenth is refused, while leading zeros do no harm here.
        if (size_ > std::numeric_limits<std::uint64_t>::max() >> 4) return Refuse(kBad);
        size_ = size_ << 4 | static_cast<std::uint64_t>(HexValue(c));
        return true;
      }
      // Runs once per chunk, on the first byte after the digits, before any of its data is read.
      // Comparing first keeps the subtraction from wrapping. With 1048576 bytes left, size 100000
      // (hex) fits and 100001 gets 413.
      if (size_ > body_left_) return Refuse(http::status::payload_too_large);
      body_left_ -= size_;
      return end_of_item();
    case State::kAfterItem:
      return end_of_item();
    case State::kBlanksBeforeSemicolon:
      if (IsBlank(c)) return true;
      // Blanks are allowed only ahead of a ";", so a size followed by a space and CR is refused.
      if (c != ';') return Refuse(kBad);
      state_ = State::kBlanksBeforeName;
      return true;
    case State::kBlanksBeforeName:
      if (IsBlank(c)) return true;
      if (!Is(c, kToken)) return Refuse(kBad);
      state_ = State::kName;
      return true;
    case State::kName:
      if (Is(c, kToken)) return true;
      if (IsBlank(c)) {
        state_ = State::kBlanksAfterName;
      } else if (c == '=') {
        state_ = State::kBlanksBeforeValue;
      } else if (c == ';') {
        state_ = State::kBlanksBeforeName;
      } else if (c == '\r') {
        state_ = State::kLineLf;
      } else {
        return Refuse(kBad);
      }
      return true;
    case State::kBlanksAfterName:
      if (IsBlank(c)) return true;
      // No CR case here: blanks after a name must lead to "=" or ";".
      if (c == '=') {
        state_ = State::kBlanksBeforeValue;
      } else if (c == ';') {
        state_ = State::kBlanksBeforeName;
      } else {
        return Refuse(kBad);
      }
      return true;
    case State::kBlanksBeforeValue:
      if (IsBlank(c)) return true;
      if (c == '"') {
        state_ = State::kQuoted;
      } else if (Is(c, kToken)) {
        state_ = State::kValue;
      } else {
        return Refuse(kBad);
      }
      return true;
    case State::kValue:
      return Is(c, kToken) || end_of_item();
    case State::kQuoted:
      // Within quotes ";" is plain text, and CR fails IsFieldByte, so a quoted value cannot run
      // past its line.
      if (c == '"') {
        state_ = State::kAfterItem;
      } else if (c == '\\') {
        state_ = State::kQuotedPair;
      } else if (!IsFieldByte(c)) {
        return Refuse(kBad);
      }
      return true;
    case State::kQuotedPair:
      if (!IsFieldByte(c)) return Refuse(kBad);
      state_ = State::kQuoted;
      return true;
    case State::kLineLf:
      if (c != '\n') return Refuse(kBad);
      // The line count starts afresh for the next chunk, whereas trailer_ and fields_ are never
      // reset and bound the section as a whole.
      line_ = 0;
      data_left_ = size_;
      state_ = size_ == 0 ? State::kFieldStart : State::kData;
      return true;
    case State::kData:  // taken whole by Feed
      return true;
    case State::kDataCr:
      if (c != '\r') return Refuse(kBad);
      state_ = State::kDataLf;
      return true;
    case State::kDataLf:
      if (c != '\n') return Refuse(kBad);
      state_ = State::kSizeFirst;
      return true;
    case State::kFieldStart:
      if (c == '\r') {
        state_ = State::kEndLf;
        return true;
      }
      // A field is counted on its first byte. A line led by a blank fails the token test, which is
      // how folded lines are refused.
      if (!Is(c, kToken) || ++fields_ > limits_.field_limit) return Refuse(kBad);
      state_ = State::kFieldName;
      return true;
    case State::kFieldName:
      if (Is(c, kToken)) return true;
      if (c != ':') return Refuse(kBad);
      state_ = State::kFieldValue;
      return true;
    case State::kFieldValue:
      if (c == '\r') {
        state_ = State::kFieldLf;
        return true;
      }
      return IsFieldByte(c) || Refuse(kBad);
    case State::kFieldLf:
      if (c != '\n') return Refuse(kBad);
      state_ = State::kFieldStart;
      return true;
    case State::kEndLf:
      if (c != '\n') return Refuse(kBad);
      state_ = State::kDone;
      return true;
    case State::kDone:
    case State::kRefused:
      return false;
  }
  return false;
}

const char* HttpDate() {
  thread_local std::time_t cached_at = -1;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  // The buffer is rewritten when the second changes, so a caller that keeps the pointer may later
  // see a newer date in it.
  if (now != cached_at) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_at = now;
  }
  return text;
}

void AppendHead(std::string& out, const Response& reply, unsigned version, bool keep_alive) {
  // A 64-bit number has at most 20 digits, so neither to_chars call can run out of room.
  char number[24];
  out.append("HTTP/1.1 ");
  auto [end, ec] = std::to_chars(number, number + sizeof number, reply.result_int());
  out.append(number, end).append(" ").append(http::obsolete_reason(reply.result())).append("\r\n");
  for (const auto& field : reply) {
    auto name = field.name();
    if (name == http::field::content_length || name == http::field::connection ||
        name == http::field::date) {
      continue;
    }
    // Appending field by field keeps repeated names as separate lines, in the reply's order.
    AppendField(out, field.name_string(), field.value());
  }
  AppendField(out, "Date", HttpDate());
  end = std::to_chars(number, number + sizeof number, reply.body().size()).ptr;
  AppendField(out, "Content-Length",
              std::string_view(number, static_cast<std::size_t>(end - number)));
  // At most one of these two lines is written. An HTTP/1.1 connection that stays open gets
  // neither, as staying open is that version's default.
  if (!keep_alive) AppendField(out, "Connection", "close");
  if (version < 11 && keep_alive) AppendField(out, "Connection", "keep-alive");
  out.append("\r\n");
}

}  // namespace halvecrest
