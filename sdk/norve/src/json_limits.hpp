// The bounds of what the JSON reader takes, shared with the checks that keep the SDK from
// writing what its own reader would refuse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

namespace norve::detail {

/// Arrays and objects nested deeper than this fail the read ("json: exceeded max depth").
inline constexpr int kMaxDepth = 1000;

/// What a text may decode to: this many bytes of records (their own sizes, the texts and lists
/// they hold) per byte of the text, or `kDecodedBytesFloor`, whichever is more. Real replies
/// decode to about one byte per byte; 10,000,000 "{}" claims would take 64. The floor leaves
/// small texts free to nest as deep as they may (1000 levels of "[]" take about 88 KiB).
inline constexpr std::size_t kDecodedBytesPerByte = 16;
inline constexpr std::size_t kDecodedBytesFloor = std::size_t{1} << 20;

/// The bytes of records a text of `textSize` bytes may decode to.
inline std::size_t budgetFor(std::size_t textSize) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max() / kDecodedBytesPerByte;
  return textSize >= kMax ? std::numeric_limits<std::size_t>::max()
                          : std::max(textSize * kDecodedBytesPerByte, kDecodedBytesFloor);
}

}  // namespace norve::detail
