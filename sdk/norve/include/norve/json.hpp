// The SDK's JSON text form and reading rules, for programs that store or relay norve records.
//
// Writing is compact, members in field order, optional members omitted when absent, map keys in
// byte order, HTML-safe escapes, shortest round-trip numbers; NaN and the infinities fail.
// Reading takes the whole text by its length: it must be one JSON value, so trailing text (a zero
// byte included) or an empty text fails. Members a record lacks are skipped whatever valid JSON
// they hold; null or missing members leave the zero value; a value of the wrong kind fails the
// whole read, and so does an integer field given anything but an integer literal in its range.
// Arrays and objects may nest at most 1000 levels deep. Numbers in free values (`Value`) are
// 64-bit floats.
//
// Example:
//
//   auto body = norve::ToJSON(assertion);          // the exact bytes Client::Assert posts
//   norve::Assertion back;
//   if (auto ok = norve::FromJSON(*body, back); !ok) fail(ok.error().text());
#pragma once

#include <string>
#include <string_view>

#include "norve/assertion.hpp"
#include "norve/client.hpp"
#include "norve/export.hpp"
#include "norve/query.hpp"
#include "norve/result.hpp"
#include "norve/types.hpp"

NORVE_API_BEGIN
namespace norve {

/// The record (or value) in the SDK's JSON text form. Fails on what the form cannot hold: NaN,
/// an infinity, binary data, or nesting too deep to write.
///@{
Result<std::string> ToJSON(const Value& value);
Result<std::string> ToJSON(const ObjectValue& object);
Result<std::string> ToJSON(const SignatureEntry& entry);
Result<std::string> ToJSON(const Assertion& assertion);
Result<std::string> ToJSON(const SkepticResult& result);
Result<std::string> ToJSON(const CreateResponse& response);
///@}
/// A 64-bit number in the text form ("0.85", "1", "1e-07").
Result<std::string> ToJSON(double number);

/// Reads `text` into `out`; on failure `out` is left in an unspecified but valid state.
///@{
Result<void> FromJSON(std::string_view text, Assertion& out);
Result<void> FromJSON(std::string_view text, SkepticResult& out);
Result<void> FromJSON(std::string_view text, CreateResponse& out);
///@}

}  // namespace norve
NORVE_API_END
