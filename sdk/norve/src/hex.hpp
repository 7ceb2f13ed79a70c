// Hex text: written in lowercase, read in either case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norve::detail {

std::string hexEncode(std::span<const std::uint8_t> bytes);

/// Why `text` is not hex: empty when it is. Describes the first offending byte the way the
/// validation messages show it ("invalid byte: U+0067 'g'"), or an odd length.
std::string hexProblem(std::string_view text);

/// The bytes `text` encodes, or nothing when it is not hex (see hexProblem for why).
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text);

/// Decodes exactly out.size() bytes; false when `text` is not hex of that length.
bool hexDecodeInto(std::string_view text, std::span<std::uint8_t> out);

}  // namespace norve::detail
