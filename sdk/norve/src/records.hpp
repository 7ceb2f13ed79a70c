// The records' JSON forms, all in records.cpp: how each is written in the text form and read by
// the reading rules, and how the body of a reply becomes the result of its call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "norve/assertion.hpp"
#include "norve/options.hpp"
#include "norve/query.hpp"

namespace norve::detail {

void write(JsonWriter& w, const ObjectValue& v);
void write(JsonWriter& w, const SignatureEntry& v);
void write(JsonWriter& w, const Assertion& v);
void write(JsonWriter& w, const SourceSummary& v);
void write(JsonWriter& w, const AgentSummary& v);
void write(JsonWriter& w, const ClaimSummary& v);
void write(JsonWriter& w, const SkepticResult& v);
void write(JsonWriter& w, const CreateResponse& v);

void read(Reader& r, JsonValue v, ObjectValue& out);
void read(Reader& r, JsonValue v, SignatureEntry& out);
void read(Reader& r, JsonValue v, Assertion& out);
void read(Reader& r, JsonValue v, SkepticResult& out);
void read(Reader& r, JsonValue v, CreateResponse& out);

/// The error reply body {"error": text, "code": text}, and the "hash" a refusal may name.
struct ErrorBody {
  std::string Error;
  std::string Code;
  std::string Hash;
};
void read(Reader& r, JsonValue v, ErrorBody& out);
Result<void> readErrorBody(std::string_view text, ErrorBody& out);

/// The most of a failure reply's body (or of its "error" and "code") that an `APIError` keeps.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{64} << 10;

/// `body` whole when it is at most `kMaxErrorBodyBytes`, else its first bytes up to there (cut at
/// a character's start) followed by " ... (N more bytes cut)".
std::string keptBody(std::string_view body);

/// The `APIError` of a reply with status 400 or above: the server's "code" and "error" when the
/// body is a JSON error body with a non-empty "error", else "UNKNOWN" and the raw body; texts
/// kept to `kMaxErrorBodyBytes`.
APIError decodeFailure(long status, std::string_view body);

// The decoders of successful replies take the call's limits (json_reader.hpp), so that a reply
// that takes long to decode still ends at the call's deadline or stop.

/// The hash that a successful reply of POST /v1/assert names, unchanged; a reply that names none
/// (no "hash", an empty one, `{}`, `null`) fails: "reply names no stored assertion".
Result<std::string> decodeCreated(std::string_view body, const ReadLimits* limits = nullptr);

/// The analysis that a successful reply of GET /v1/skeptic holds.
/// Reads a skeptic analysis from the tape alone; false when the tape reader gave the text up.
bool readSkepticTape(std::string_view text, SkepticResult& out, const ReadLimits* limits = nullptr);

/// Reads a skeptic analysis by the reading rules: from the tape when the text is plain, else by
/// `Reader`.
Result<void> readSkeptic(std::string_view text, SkepticResult& out,
                         const ReadLimits* limits = nullptr);

Result<SkepticResult> decodeSkeptic(std::string_view body, const ReadLimits* limits = nullptr);

}  // namespace norve::detail
