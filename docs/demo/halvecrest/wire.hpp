// The server's view of HTTP/1.1 framing apart from sockets: which request heads it refuses, and
// how a reply's head is written.
//
//   if (!FramingAcceptable(request)) ...;  // 400, then close
//   std::string head;
//   AppendHead(head, reply, request.version(), keep_alive);
#pragma once

#include <string>

#include "router.hpp"

namespace halvecrest {

// RFC 9112 section 3.2: an HTTP/1.1 request carries exactly one Host field, and no request two.
// Section 6: a Transfer-Encoding is taken only in HTTP/1.1 and only when chunked is its final
// coding and appears once; anything else leaves the body's end unknown, so reading on could take
// a smuggled body for the next request.
bool FramingAcceptable(const Request& request);

// The first value of a field, or "" when there is none: what `request[name]` gives, found by a
// walk in arrival order comparing field codes, which costs less than the name lookup.
std::string_view FirstValue(const Request& request, http::field name);

// The "Date" value for now, formatted at most once a second per thread.
const char* HttpDate();

// Appends the status line and fields of `reply`, then its own Date, Content-Length (the body's
// size) and, where the version needs one, Connection field, and the blank line. Fields of those
// names set in `reply` are left out.
void AppendHead(std::string& out, const Response& reply, unsigned version, bool keep_alive);

}  // namespace halvecrest
