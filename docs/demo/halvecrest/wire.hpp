// The server's view of HTTP/1.1 framing apart from sockets: which request heads it refuses, and
// how a reply's head is written.
//
//   if (auto status = FramingRefusal(request)) ...;  // 400 or 501, then close
//   std::string head;
//   AppendHead(head, reply, request.version(), keep_alive);
#pragma once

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

// The "Date" value for now, formatted at most once a second per thread.
const char* HttpDate();

// Appends the status line (always "HTTP/1.1": the version this server speaks, whatever the
// request's) and the fields of `reply`, then its own Date, Content-Length (the body's size) and
// Connection field ("close" when the connection ends after this reply, "keep-alive" when an
// HTTP/1.0 connection stays open), and the blank line. Fields of those names set in `reply` are
// left out.
void AppendHead(std::string& out, const Response& reply, unsigned version, bool keep_alive);

}  // namespace halvecrest
