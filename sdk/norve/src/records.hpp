// How each record is written in the JSON text form and read from replies. Each record's pair
// lives beside the record's own code: ObjectValue and SignatureEntry in types.cpp, Assertion in
// assertion.cpp, the skeptic analysis records in query.cpp, CreateResponse and the error reply
// body in client.cpp.
#pragma once

#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "norve/assertion.hpp"
#include "norve/client.hpp"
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
void read(Reader& r, JsonValue v, SourceSummary& out);
void read(Reader& r, JsonValue v, AgentSummary& out);
void read(Reader& r, JsonValue v, ClaimSummary& out);
void read(Reader& r, JsonValue v, SkepticResult& out);
void read(Reader& r, JsonValue v, CreateResponse& out);

/// The error reply body {"error": text, "code": text}.
struct ErrorBody {
  std::string Error;
  std::string Code;
};
Result<void> readErrorBody(std::string_view text, ErrorBody& out);

}  // namespace norve::detail
