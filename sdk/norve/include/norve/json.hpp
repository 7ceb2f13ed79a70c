// The SDK's JSON text form and reading rules, for programs that store or relay norve records.
//
// Writing is compact, members in field order, optional members omitted when absent, map keys in
// byte order, HTML-safe escapes, shortest round-trip numbers; NaN and the infinities fail.
// Reading ignores unknown members, leaves null or missing members at their zero value, and fails
// on a value of the wrong kind, a fractional or out-of-range integer, trailing text or an empty
// body.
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
#include "norve/query.hpp"
#include "norve/result.hpp"
#include "norve/types.hpp"

namespace norve {

Result<std::string> ToJSON(const Value& value);
Result<std::string> ToJSON(const ObjectValue& object);
Result<std::string> ToJSON(const SignatureEntry& entry);
Result<std::string> ToJSON(const Assertion& assertion);
Result<std::string> ToJSON(const SkepticResult& result);
Result<std::string> ToJSON(const CreateResponse& response);
/// A 64-bit number in the text form ("0.85", "1", "1e-07").
Result<std::string> ToJSON(double number);

/// Reads `text` into `out`; on failure `out` is left in an unspecified but valid state.
Result<void> FromJSON(std::string_view text, Assertion& out);
Result<void> FromJSON(std::string_view text, SkepticResult& out);
Result<void> FromJSON(std::string_view text, CreateResponse& out);

}  // namespace norve
