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

void readObjectValue(const Value& j, ObjectValue& out, std::string& error) {
  ObjectReader r(j, error, "ObjectValue");
  r.text("type", out.Type);
  r.any("value", out.Value);
}

void readSignatureEntry(const Value& j, SignatureEntry& out, std::string& error) {
  ObjectReader r(j, error, "SignatureEntry");
  r.text("agent_id", out.AgentID);
  r.text("signature", out.Signature);
  r.integer("timestamp", out.Timestamp);
}

void readAssertion(const Value& j, Assertion& out, std::string& error) {
  ObjectReader r(j, error, "Assertion");
  r.text("subject", out.Subject);
  r.text("predicate", out.Predicate);
  r.record("object", out.Object, readObjectValue);
  r.float64("confidence", out.Confidence);
  r.list("signatures", out.Signatures, readSignatureEntry);
  r.optionalText("parent_hash", out.ParentHash);
  r.text("source_hash", out.SourceHash);
  r.optionalText("source_class", out.SourceClass);
  r.optionalText("visual_hash", out.VisualHash);
  r.optionalText("epoch", out.Epoch);
  r.optionalText("lifecycle", out.Lifecycle);
  r.float32List("vector", out.Vector);
}

void readSourceSummary(const Value& j, SourceSummary& out, std::string& error) {
  ObjectReader r(j, error, "SourceSummary");
  r.text("source_hash", out.SourceHash);
  r.optionalText("visual_hash", out.VisualHash);
}

void readAgentSummary(const Value& j, AgentSummary& out, std::string& error) {
  ObjectReader r(j, error, "AgentSummary");
  r.text("agent_id", out.AgentID);
  r.float64("trust_score", out.TrustScore);
}

void readClaimSummary(const Value& j, ClaimSummary& out, std::string& error) {
  ObjectReader r(j, error, "ClaimSummary");
  r.record("value", out.Value, readObjectValue);
  r.float64("weight_share", out.WeightShare);
  r.integer("assertion_count", out.AssertionCount);
  r.text("representative_hash", out.RepresentativeHash);
  r.record("source", out.Source, readSourceSummary);
  r.list("supporting_agents", out.SupportingAgents, readAgentSummary);
}

void readSkepticResult(const Value& j, SkepticResult& out, std::string& error) {
  ObjectReader r(j, error, "SkepticResult");
  r.text("subject", out.Subject);
  r.text("predicate", out.Predicate);
  r.text("status", out.Status);
  r.float64("conflict_score", out.ConflictScore);
  r.list("claims", out.Claims, readClaimSummary);
  r.integer("candidates_count", out.CandidatesCount);
  r.integer("computed_at", out.ComputedAt);
  r.text("lens_name", out.LensName);
}

void readCreateResponse(const Value& j, CreateResponse& out, std::string& error) {
  ObjectReader r(j, error, "CreateResponse");
  r.text("hash", out.Hash);
  r.text("status", out.Status);
}

void readErrorBodyFields(const Value& j, ErrorBody& out, std::string& error) {
  ObjectReader r(j, error, "ErrorBody");
  r.text("error", out.Error);
  r.text("code", out.Code);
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
