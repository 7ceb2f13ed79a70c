// Running out of memory, returned as an error: nothing is thrown across the SDK's interface.
#pragma once

#include <new>
#include <stdexcept>

#include "norve/result.hpp"

namespace norve::detail {

/// The error of running out of memory. Its text fits inside the string itself, so making it
/// needs no memory.
inline Error outOfMemoryError() noexcept {
  return Error::Plain("out of memory", ErrorCode::Internal);
}

/// `call()`, or the out-of-memory error when it (or anything it calls) runs out of memory.
template <class Call>
auto returningOutOfMemory(Call&& call) noexcept -> decltype(call()) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return outOfMemoryError();
  } catch (const std::length_error&) {
    return outOfMemoryError();
  } catch (...) {  // no library the SDK calls throws anything else; should one, it stays inside
    return Error::Plain("internal error", ErrorCode::Internal);
  }
}

}  // namespace norve::detail
