// libsodium's one-time initialisation, done once per process.
#pragma once

#include <sodium.h>

namespace norve::detail {

/// True once libsodium is usable. sodium_init takes a global lock on every call, so its answer
/// is kept.
inline bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace norve::detail
