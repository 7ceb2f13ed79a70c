// The SDK's JSON text form and reading rules, for programs that store or relay norve records.
//
// Writing is compact, members in field order, optional members omitted when absent, map keys in
// byte order, HTML-safe escapes, shortest round-trip numbers; NaN and the infinities fail.
// Reading takes the whole text by its length: it must be one JSON value, so trailing text (a zero
// byte included) or an empty text fails. A member name given twice in any one object, at any
// depth, fails the read ("json: duplicate member \"subject\""), so a signed text can never mean
// two things to two readers. Members a record lacks are skipped whatever valid JSON they hold;
// null or missing members leave the zero value; a value of the wrong kind fails the whole read,
// and so does an integer field given anything but an integer literal in its range. Float fields
// and numbers in free values (`Value`, all 64-bit floats) read as the nearest value to every digit
// of the literal, as `std::from_chars` reads it (a literal too small reads as zero, one too large
// fails); integer fields read exactly. Arrays and objects may nest at most 1000 levels deep, and
// a text decodes to at most 16 bytes of records per byte of its own (or 1 MiB): past that the read
// fails with "json: the text decodes to more than ..." (`ErrorCode::ReplyTooLarge`).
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
#include "norve/export.hpp"
#include "norve/options.hpp"
#include "norve/query.hpp"
#include "norve/result.hpp"
#include "norve/types.hpp"

NORVE_API_BEGIN
namespace norve {

/// Any JSON value in the text form; fails on NaN and the infinities.
Result<std::string> ToJSON(const Value& value);
/// {"type":...,"value":...}: the bytes the canonical message hashes for the object.
Result<std::string> ToJSON(const ObjectValue& object);
/// {"agent_id":...,"signature":...,"timestamp":...}.
Result<std::string> ToJSON(const SignatureEntry& entry);
/// The assertion as `Client::Assert` posts it: members in order, absent ones left out.
Result<std::string> ToJSON(const Assertion& assertion);
/// The skeptic analysis, members in the order of its record.
Result<std::string> ToJSON(const SkepticResult& result);
/// {"hash":...,"status":...}.
Result<std::string> ToJSON(const CreateResponse& response);
/// A 64-bit number in the text form ("0.85", "1", "1e-07").
Result<std::string> ToJSON(double number);

/// Reads `text` into `out` by the reading rules above; on failure `out` is left in an unspecified
/// but valid state. Fails with code `InvalidReply` for text that does not fit, `ReplyTooLarge`
/// past the decode bound, `Internal` when memory runs out.
Result<void> FromJSON(std::string_view text, Assertion& out);
/// The same for a skeptic analysis.
Result<void> FromJSON(std::string_view text, SkepticResult& out);
/// The same for the reply of an assert call.
Result<void> FromJSON(std::string_view text, CreateResponse& out);

}  // namespace norve
NORVE_API_END
