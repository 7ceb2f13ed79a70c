// One blocking HTTP GET of a caller-given URL, as the relay endpoint needs it: a fresh client per
// call, no proxy, normal certificate checks, at most 10 redirects, a time limit, a body-size cap
// and the destination guard on every address connected to.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "guard.hpp"

namespace halvecrest {

struct FetchOptions {
  std::chrono::milliseconds timeout{30'000};  // for the whole fetch, redirects included
  std::uint64_t max_bytes = 10'485'760;       // of the final body, after decompression
  AllowList allow;                            // exceptions to the destination guard
};

struct FetchResult {
  bool ok = false;
  std::string body;   // the whole final body when ok
  std::string error;  // what went wrong when !ok
};

// ok only when a final (non-redirect) response arrived and its whole body was read within the
// limits; the upstream status does not matter.
FetchResult FetchUrl(const std::string& url, const FetchOptions& options);

}  // namespace halvecrest
