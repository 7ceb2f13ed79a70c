// The records' JSON forms. Members are written in field order; optional members are left out when
// absent and the vector when empty.
#include "norve/json.hpp"

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "records.hpp"

namespace norve {
namespace detail {

void write(JsonWriter& w, const ObjectValue& v) {
  w.beginObject();
  w.key("type");
  w.string(v.Type);
  w.key("value");
  w.value(v.Value);
  w.endObject();
}

void write(JsonWriter& w, const SignatureEntry& v) {
  w.beginObject();
  w.key("agent_id");
  w.string(v.AgentID);
  w.key("signature");
  w.string(v.Signature);
  w.key("timestamp");
  w.unsignedInteger(v.Timestamp);
  w.endObject();
}

namespace {

void optionalMember(JsonWriter& w, const char* name, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(name);
  w.string(*v);
}

}  // namespace

void write(JsonWriter& w, const Assertion& v) {
  w.beginObject();
  w.key("subject");
  w.string(v.Subject);
  w.key("predicate");
  w.string(v.Predicate);
  w.key("object");
  write(w, v.Object);
  w.key("confidence");
  w.number(v.Confidence);
  w.key("signatures");
  w.beginArray();
  for (const SignatureEntry& s : v.Signatures) write(w, s);
  w.endArray();
  optionalMember(w, "parent_hash", v.ParentHash);
  w.key("source_hash");
  w.string(v.SourceHash);
  optionalMember(w, "source_class", v.SourceClass);
  optionalMember(w, "visual_hash", v.VisualHash);
  optionalMember(w, "epoch", v.Epoch);
  optionalMember(w, "lifecycle", v.Lifecycle);
  if (!v.Vector.empty()) {
    w.key("vector");
    w.beginArray();
    for (float f : v.Vector) w.number32(f);
    w.endArray();
  }
  w.endObject();
}

void write(JsonWriter& w, const SkepticResult& v) {
  w.beginObject();
  w.key("subject");
  w.string(v.Subject);
  w.key("predicate");
  w.string(v.Predicate);
  w.key("status");
  w.string(v.Status);
  w.key("conflict_score");
  w.number(v.ConflictScore);
  w.key("claims");
  w.beginArray();
  for (const ClaimSummary& c : v.Claims) {
    w.beginObject();
    w.key("value");
    write(w, c.Value);
    w.key("weight_share");
    w.number(c.WeightShare);
    w.key("assertion_count");
    w.unsignedInteger(c.AssertionCount);
    w.key("representative_hash");
    w.string(c.RepresentativeHash);
    w.key("source");
    w.beginObject();
    w.key("source_hash");
    w.string(c.Source.SourceHash);
    optionalMember(w, "visual_hash", c.Source.VisualHash);
    w.endObject();
    w.key("supporting_agents");
    w.beginArray();
    for (const AgentSummary& a : c.SupportingAgents) {
      w.beginObject();
      w.key("agent_id");
      w.string(a.AgentID);
      w.key("trust_score");
      w.number(a.TrustScore);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.key("candidates_count");
  w.integer(v.CandidatesCount);
  w.key("computed_at");
  w.unsignedInteger(v.ComputedAt);
  w.key("lens_name");
  w.string(v.LensName);
  w.endObject();
}

void write(JsonWriter& w, const CreateResponse& v) {
  w.beginObject();
  w.key("hash");
  w.string(v.Hash);
  w.key("status");
  w.string(v.Status);
  w.endObject();
}

namespace {

void readObjectValue(Reader& r, JsonValue v, ObjectValue& out) {
  r.record(v, "ObjectValue", [&](std::string_view key, JsonValue m) {
    if (key == "type") return r.text(m, "ObjectValue.type", out.Type);
    if (key == "value") return r.any(m, "ObjectValue.value", out.Value);
    r.skip(m);
  });
}

void readSignatureEntry(Reader& r, JsonValue v, SignatureEntry& out) {
  r.record(v, "SignatureEntry", [&](std::string_view key, JsonValue m) {
    if (key == "agent_id") return r.text(m, "SignatureEntry.agent_id", out.AgentID);
    if (key == "signature") return r.text(m, "SignatureEntry.signature", out.Signature);
    if (key == "timestamp") return r.integer(m, "SignatureEntry.timestamp", out.Timestamp);
    r.skip(m);
  });
}

void readAssertion(Reader& r, JsonValue v, Assertion& out) {
  r.record(v, "Assertion", [&](std::string_view key, JsonValue m) {
    if (key == "subject") return r.text(m, "Assertion.subject", out.Subject);
    if (key == "predicate") return r.text(m, "Assertion.predicate", out.Predicate);
    if (key == "object") return readObjectValue(r, m, out.Object);
    if (key == "confidence") return r.float64(m, "Assertion.confidence", out.Confidence);
    if (key == "signatures") {
      return r.list(m, "Assertion.signatures", out.Signatures, readSignatureEntry);
    }
    if (key == "parent_hash") return r.optionalText(m, "Assertion.parent_hash", out.ParentHash);
    if (key == "source_hash") return r.text(m, "Assertion.source_hash", out.SourceHash);
    if (key == "source_class") {
      return r.optionalText(m, "Assertion.source_class", out.SourceClass);
    }
    if (key == "visual_hash") return r.optionalText(m, "Assertion.visual_hash", out.VisualHash);
    if (key == "epoch") return r.optionalText(m, "Assertion.epoch", out.Epoch);
    if (key == "lifecycle") return r.optionalText(m, "Assertion.lifecycle", out.Lifecycle);
    if (key == "vector") return r.float32List(m, "Assertion.vector", out.Vector);
    r.skip(m);
  });
}

void readSourceSummary(Reader& r, JsonValue v, SourceSummary& out) {
  r.record(v, "SourceSummary", [&](std::string_view key, JsonValue m) {
    if (key == "source_hash") return r.text(m, "SourceSummary.source_hash", out.SourceHash);
    if (key == "visual_hash") {
      return r.optionalText(m, "SourceSummary.visual_hash", out.VisualHash);
    }
    r.skip(m);
  });
}

void readAgentSummary(Reader& r, JsonValue v, AgentSummary& out) {
  r.record(v, "AgentSummary", [&](std::string_view key, JsonValue m) {
    if (key == "agent_id") return r.text(m, "AgentSummary.agent_id", out.AgentID);
    if (key == "trust_score") return r.float64(m, "AgentSummary.trust_score", out.TrustScore);
    r.skip(m);
  });
}

void readClaimSummary(Reader& r, JsonValue v, ClaimSummary& out) {
  r.record(v, "ClaimSummary", [&](std::string_view key, JsonValue m) {
    if (key == "value") return readObjectValue(r, m, out.Value);
    if (key == "weight_share") return r.float64(m, "ClaimSummary.weight_share", out.WeightShare);
    if (key == "assertion_count") {
      return r.integer(m, "ClaimSummary.assertion_count", out.AssertionCount);
    }
    if (key == "representative_hash") {
      return r.text(m, "ClaimSummary.representative_hash", out.RepresentativeHash);
    }
    if (key == "source") return readSourceSummary(r, m, out.Source);
    if (key == "supporting_agents") {
      return r.list(m, "ClaimSummary.supporting_agents", out.SupportingAgents, readAgentSummary);
    }
    r.skip(m);
  });
}

void readSkepticResult(Reader& r, JsonValue v, SkepticResult& out) {
  r.record(v, "SkepticResult", [&](std::string_view key, JsonValue m) {
    if (key == "subject") return r.text(m, "SkepticResult.subject", out.Subject);
    if (key == "predicate") return r.text(m, "SkepticResult.predicate", out.Predicate);
    if (key == "status") return r.text(m, "SkepticResult.status", out.Status);
    if (key == "conflict_score") {
      return r.float64(m, "SkepticResult.conflict_score", out.ConflictScore);
    }
    if (key == "claims") return r.list(m, "SkepticResult.claims", out.Claims, readClaimSummary);
    if (key == "candidates_count") {
      return r.integer(m, "SkepticResult.candidates_count", out.CandidatesCount);
    }
    if (key == "computed_at") return r.integer(m, "SkepticResult.computed_at", out.ComputedAt);
    if (key == "lens_name") return r.text(m, "SkepticResult.lens_name", out.LensName);
    r.skip(m);
  });
}

void readCreateResponse(Reader& r, JsonValue v, CreateResponse& out) {
  r.record(v, "CreateResponse", [&](std::string_view key, JsonValue m) {
    if (key == "hash") return r.text(m, "CreateResponse.hash", out.Hash);
    if (key == "status") return r.text(m, "CreateResponse.status", out.Status);
    r.skip(m);
  });
}

void readErrorBodyFields(Reader& r, JsonValue v, ErrorBody& out) {
  r.record(v, "ErrorBody", [&](std::string_view key, JsonValue m) {
    if (key == "error") return r.text(m, "ErrorBody.error", out.Error);
    if (key == "code") return r.text(m, "ErrorBody.code", out.Code);
    r.skip(m);
  });
}

template <class T>
Result<std::string> toJSON(const T& record) {
  std::string out;
  out.reserve(512);
  JsonWriter w(out);
  write(w, record);
  if (auto ok = w.finish(); !ok) return ok.error();
  return out;
}

}  // namespace

Result<void> readErrorBody(std::string_view text, ErrorBody& out) {
  return readDocument(text, out, readErrorBodyFields);
}

}  // namespace detail

Result<std::string> ToJSON(const Value& value) {
  std::string out;
  detail::JsonWriter w(out);
  w.value(value);
  if (auto ok = w.finish(); !ok) return ok.error();
  return out;
}

Result<std::string> ToJSON(double number) {
  std::string out;
  detail::JsonWriter w(out);
  w.number(number);
  if (auto ok = w.finish(); !ok) return ok.error();
  return out;
}

Result<std::string> ToJSON(const ObjectValue& v) {
  return detail::toJSON(v);
}
Result<std::string> ToJSON(const SignatureEntry& v) {
  return detail::toJSON(v);
}
Result<std::string> ToJSON(const Assertion& v) {
  return detail::toJSON(v);
}
Result<std::string> ToJSON(const SkepticResult& v) {
  return detail::toJSON(v);
}
Result<std::string> ToJSON(const CreateResponse& v) {
  return detail::toJSON(v);
}

Result<void> FromJSON(std::string_view text, Assertion& out) {
  return detail::readDocument(text, out, detail::readAssertion);
}
Result<void> FromJSON(std::string_view text, SkepticResult& out) {
  return detail::readDocument(text, out, detail::readSkepticResult);
}
Result<void> FromJSON(std::string_view text, CreateResponse& out) {
  return detail::readDocument(text, out, detail::readCreateResponse);
}

}  // namespace norve
