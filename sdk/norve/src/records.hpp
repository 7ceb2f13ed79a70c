// How each record is written in the JSON text form and read from replies.
#pragma once

#include <string>

#include "json_writer.hpp"
#include "norve/assertion.hpp"
#include "norve/client.hpp"
#include "norve/query.hpp"

namespace norve::detail {

void write(JsonWriter& w, const ObjectValue& v);
void write(JsonWriter& w, const SignatureEntry& v);
void write(JsonWriter& w, const Assertion& v);
void write(JsonWriter& w, const SkepticResult& v);
void write(JsonWriter& w, const CreateResponse& v);

/// The error reply body {"error": text, "code": text}.
struct ErrorBody {
  std::string Error;
  std::string Code;
};
Result<void> readErrorBody(std::string_view text, ErrorBody& out);

}  // namespace norve::detail
