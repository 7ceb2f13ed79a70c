// A bare HTTP/1.1 exchange over a loopback socket, for requests that no well-behaved client
// would send (tampered bodies, broken syntax, oversized or trickled requests).
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

struct RawReply {
  int status = 0;     // 0 when no status line came back
  std::string body;   // everything after the blank line
  std::string whole;  // the reply as received
};

/// Sends `request` as is to 127.0.0.1:port and reads until the server closes the connection.
RawReply RawExchange(unsigned short port, const std::string& request,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

/// A request with "Connection: close" and, for a body, its Content-Length.
std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::string& agent, const std::string& body);

/// A connected loopback socket (-1 on failure); the caller closes it.
int ConnectLoopback(unsigned short port);

}  // namespace testsupport
