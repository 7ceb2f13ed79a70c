// Reads one assertion from its JSON text form, strictly: the way the command takes the lines of
// `assert --file` and the texts of `verify` and `canonical`.
//
// Beyond the SDK's reading (kinds of values, hex, numbers), a member that the record does not
// know (a misspelt or differently cased name, "confidance" or "Confidence"), a member given twice
// or a null where a value is needed fails the read, so that nothing the writer of the line meant
// is silently dropped or defaulted. Inside the object's free-form "value" any JSON is taken, null
// included, but no object in it may name a member twice.
//
// A text read as a claim to sign (`Reading::ToSign`, the lines of `assert --file`) has confidence 1
// when "confidence" is missing, as `NewAssertion` starts it. A text read as it was signed
// (`Reading::AsSigned`, for `verify` and `canonical`) is read exactly as `FromJSON` and the server
// read it: a missing member is its zero value, so the digest is the one they compute.
//
// Example:
//
//   norve::Assertion a;
//   if (auto ok = ReadAssertion(R"({"subject":"s","Confidence":0.2})", a, Reading::ToSign); !ok)
//     puts(ok.error().text().c_str());  // unknown member "Confidence" (did you mean "confidence"?)
#pragma once

#include <string_view>

#include <norve/assertion.hpp>
#include <norve/result.hpp>

namespace norve::cli {

enum class Reading { ToSign, AsSigned };

norve::Result<void> ReadAssertion(std::string_view text, norve::Assertion& out, Reading reading);

/// Whether a failure of `ReadAssertion` is a member named twice: a text that means two claims,
/// which the server refuses as an invalid claim (not as a body it cannot read).
bool NamesAMemberTwice(const norve::Error& error);

}  // namespace norve::cli
