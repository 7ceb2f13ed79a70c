// The server's view of HTTP/1.1 framing apart from sockets: which request heads it refuses, and
// how a reply's head is written.
//
//   if (auto status = FramingRefusal(request)) ...;  // 400 or 501, then close
//   std::string head;
//   AppendHead(head, reply, request.version(), keep_alive);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "router.hpp"

namespace halvecrest {

// Why a parsed request head cannot be served, or nullopt when it can. RFC 9112 section 3.2: an
// HTTP/1.1 request carries exactly one Host field, no request two, and its value is a host and
// optional port as RFC 3986 writes them (400). Section 6: a Transfer-Encoding is taken only in
// HTTP/1.1, only as a list of tokens whose final coding is chunked, named once (400 otherwise,
// since the body's end would be unknown and reading on could take a smuggled body for the next
// request); a coding before chunked is one this server does not undo (501).
std::optional<http::status> FramingRefusal(const Request& request);

// RFC 3986 host [ ":" port ]: an IP literal in brackets (IPv6 or IPvFuture), or a registered
// name or IPv4 address of unreserved characters, sub-delimiters and %XX escapes; the port digits.
// The empty value is allowed (a target without an authority has one).
bool ValidHostValue(std::string_view value);

// The first value of a field, or "" when there is none: what `request[name]` gives, found by a
// walk in arrival order comparing field codes, which costs less than the name lookup.
std::string_view FirstValue(const Request& request, http::field name);

// Whether the connection may serve another request after this one's reply (RFC 9112 section
// 9.3): not when a Connection field of the header section names "close", wherever it stands
// (section 9.6: "close" wins over "keep-alive"); otherwise HTTP/1.1 keeps the connection and
// HTTP/1.0 only when "keep-alive" is named. Proxy-Connection counts as Connection, as clients of
// old proxies send it.
bool KeepsAlive(const Request& request);

// Reads a chunked request body (RFC 9112 section 7.1) as its bytes arrive, keeping none of them:
// chunk data is counted and dropped, and trailer fields are checked and dropped, never merged
// into the request's fields (section 7.1.2). Since only chunk data counts against the body limit,
// every other piece of the framing has a bound of its own: a chunk-size line with its extensions
// at most `line_limit` bytes, the trailer section at most `trailer_limit` bytes and
// `field_limit` fields. A byte past a bound, or outside the grammar, refuses the body at once.
//
//   ChunkedBody body({.body_limit = 1 << 20});
//   std::size_t used = body.Feed(data, size);  // all of it while the body goes on
//   if (body.Done()) ...; else if (auto status = body.Refusal()) ...;
class ChunkedBody {
 public:
  struct Limits {
    std::uint64_t body_limit = 1024 * 1024;  // chunk data in all; more gets 413
    std::size_t line_limit = 4096;           // a chunk-size line, extensions and CRLF included
    std::size_t trailer_limit = 64 * 1024;   // the trailer section, its blank line included
    std::size_t field_limit = 100;           // fields of the trailer section
  };
  explicit ChunkedBody(const Limits& limits) : limits_(limits), body_left_(limits.body_limit) {}

  // Takes bytes of the body; returns how many were used: all of them until the body has ended
  // (the rest belongs to the next request) or has been refused (the rest does not matter).
  std::size_t Feed(const char* data, std::size_t size);
  bool Done() const { return state_ == State::kDone; }
  // 400 (malformed, or past a framing bound) or 413 (past the body limit), once refused.
  std::optional<http::status> Refusal() const { return refusal_; }

 private:
  enum class State : unsigned char {
    kSizeFirst,  // the first hex digit of a chunk size
    kSize,       // more digits
    kAfterItem,  // after the size or an extension: ";", blanks before one, or CR
    kBlanksBeforeSemicolon,
    kBlanksBeforeName,
    kName,
    kBlanksAfterName,
    kBlanksBeforeValue,
    kValue,
    kQuoted,
    kQuotedPair,
    kLineLf,
    kData,
    kDataCr,
    kDataLf,
    kFieldStart,  // a trailer field's name, or the CR of the blank line
    kFieldName,
    kFieldValue,
    kFieldLf,
    kEndLf,
    kDone,
    kRefused,
  };
  bool Step(char c);  // one byte outside chunk data; false once refused
  bool Refuse(http::status status);

  Limits limits_;
  State state_ = State::kSizeFirst;
  std::optional<http::status> refusal_;
  std::uint64_t body_left_;
  std::uint64_t size_ = 0;       // of the chunk being read
  std::uint64_t data_left_ = 0;  // of its data
  std::size_t line_ = 0;         // bytes of the chunk-size line so far
  std::size_t trailer_ = 0;      // bytes of the trailer section so far
  std::size_t fields_ = 0;       // trailer fields so far
};

// The "Date" value for now, formatted at most once a second per thread.
const char* HttpDate();

// Appends the status line (always "HTTP/1.1": the version this server speaks, whatever the
// request's) and the fields of `reply`, then its own Date, Content-Length (the body's size) and
// Connection field ("close" when the connection ends after this reply, "keep-alive" when an
// HTTP/1.0 connection stays open), and the blank line. Fields of those names set in `reply` are
// left out.
void AppendHead(std::string& out, const Response& reply, unsigned version, bool keep_alive);

}  // namespace halvecrest
