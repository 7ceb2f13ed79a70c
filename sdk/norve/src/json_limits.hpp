// The bounds of what the JSON reader takes, shared with the checks that keep the SDK from
// writing what its own reader would refuse.
#pragma once

#include <cstddef>

namespace norve::detail {

/// Arrays and objects nested deeper than this fail the read ("json: exceeded max depth").
inline constexpr int kMaxDepth = 1000;

/// What a text may decode to: this many bytes of records (their own sizes, the texts and lists
/// they hold) per byte of the text, or `kDecodedBytesFloor`, whichever is more. Real replies
/// decode to about one byte per byte; 10,000,000 "{}" claims would take 64. The floor leaves
/// small texts free to nest as deep as they may (1000 levels of "[]" take about 88 KiB).
inline constexpr std::size_t kDecodedBytesPerByte = 16;
inline constexpr std::size_t kDecodedBytesFloor = std::size_t{1} << 20;

}  // namespace norve::detail
