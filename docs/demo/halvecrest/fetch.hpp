// One blocking HTTP GET of a caller-given URL, as the relay endpoint needs it: a fresh client per
// call, no proxy, normal certificate checks, at most 10 redirects, no time limit.
#pragma once

#include <string>

namespace halvecrest {

struct FetchResult {
  bool ok = false;
  std::string body;   // what was read of the final response's body (also after a read failure)
  std::string error;  // the client's error text when !ok
};

// Fails only when no final response arrived (bad URL, unsupported scheme, connection, TLS,
// too many redirects). A failure while reading the body still counts as fetched.
FetchResult FetchUrl(const std::string& url);

}  // namespace halvecrest
