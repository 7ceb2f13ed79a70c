// One blocking HTTP GET of a caller-given URL, as the relay endpoint needs it: a fresh client per
// call, no proxy, normal certificate checks, at most 10 redirects, a time limit, a body-size cap,
// the destination guard on every address connected to, and compressed bodies taken only whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "guard.hpp"
#include "relay.hpp"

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
  bool busy = false;  // !ok because the lease's budget ran out: the relay is too busy, not failed
};

// ok only when a final (non-redirect) response arrived and its whole body was read within the
// limits and, when compressed, decoded to the end of its stream; the upstream status does not
// matter. The body's memory, and the decoder's, is charged to `lease` when one is given.
FetchResult FetchUrl(const std::string& url, const FetchOptions& options,
                     Relay::Lease* lease = nullptr);

}  // namespace halvecrest
