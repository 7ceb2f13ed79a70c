// The JSON forms of the skeptic analysis records: how each is written and read.
#include "records.hpp"

namespace norve::detail {
// Only visual_hash can be missing from the text; source_hash is written even when it is empty.
void write(JsonWriter& w, const SourceSummary& v) {
  w.beginObject();
  w.key("source_hash");
  w.string(v.SourceHash);
  w.optionalString("visual_hash", v.VisualHash);
  w.endObject();
}

void write(JsonWriter& w, const AgentSummary& v) {
  w.beginObject();
  w.key("agent_id");
  w.string(v.AgentID);
  w.key("trust_score");
  w.number(v.TrustScore);
  w.endObject();
}

// A nested record is written by the overload for its own type straight after key(), so its opening
// brace becomes the member's value and takes no comma.
void write(JsonWriter& w, const ClaimSummary& v) {
  w.beginObject();
  w.key("value");
  write(w, v.Value);
  w.key("weight_share");
  w.number(v.WeightShare);
  w.key("assertion_count");
  w.unsignedInteger(v.AssertionCount);
  w.key("representative_hash");
  w.string(v.RepresentativeHash);
  w.key("source");
  write(w, v.Source);
  w.key("supporting_agents");
  // With no supporting agents the member is still written, as an empty array.
  w.beginArray();
  for (const AgentSummary& a : v.SupportingAgents) write(w, a);
  w.endArray();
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
  for (const ClaimSummary& c : v.Claims) write(w, c);
  w.endArray();
  w.key("candidates_count");
  // This count goes out through the signed call, so a negative number would keep its sign, while
  // computed_at below uses the unsigned one.
  w.integer(v.CandidatesCount);
  w.key("computed_at");
  w.unsignedInteger(v.ComputedAt);
  w.key("lens_name");
  w.string(v.LensName);
  w.endObject();
}

// Members are matched by name one at a time, so this handler does not depend on their order. A
// match returns at once, and only unknown names reach skip(), so additional members do not end up
// in the record.
void read(Reader& r, JsonValue v, SourceSummary& out) {
  r.record(v, "SourceSummary", [&](std::string_view key, JsonValue m) {
    if (key == "source_hash") return r.text(m, "SourceSummary.source_hash", out.SourceHash);
    if (key == "visual_hash") {
      return r.optionalText(m, "SourceSummary.visual_hash", out.VisualHash);
    }
    r.skip(m);
  });
}

void read(Reader& r, JsonValue v, AgentSummary& out) {
  r.record(v, "AgentSummary", [&](std::string_view key, JsonValue m) {
    if (key == "agent_id") return r.text(m, "AgentSummary.agent_id", out.AgentID);
    if (key == "trust_score") return r.float64(m, "AgentSummary.trust_score", out.TrustScore);
    r.skip(m);
  });
}

// read is an overloaded name here: the type of each out field selects the overload, ObjectValue
// for the value, SourceSummary for the source and AgentSummary for the list elements.
void read(Reader& r, JsonValue v, ClaimSummary& out) {
  r.record(v, "ClaimSummary", [&](std::string_view key, JsonValue m) {
    if (key == "value") return r.nested(m, "ClaimSummary.value", out.Value, read);
    if (key == "weight_share") return r.float64(m, "ClaimSummary.weight_share", out.WeightShare);
    if (key == "assertion_count") {
      return r.integer(m, "ClaimSummary.assertion_count", out.AssertionCount);
    }
    if (key == "representative_hash") {
      return r.text(m, "ClaimSummary.representative_hash", out.RepresentativeHash);
    }
    if (key == "source") return r.nested(m, "ClaimSummary.source", out.Source, read);
    if (key == "supporting_agents") {
      return r.list(m, "ClaimSummary.supporting_agents", out.SupportingAgents, read);
    }
    r.skip(m);
  });
}

// Each element of claims goes through the ClaimSummary overload, which in turn reads its own
// nested records. Fields whose names do not occur are not assigned by this handler.
void read(Reader& r, JsonValue v, SkepticResult& out) {
  r.record(v, "SkepticResult", [&](std::string_view key, JsonValue m) {
    if (key == "subject") return r.text(m, "SkepticResult.subject", out.Subject);
    if (key == "predicate") return r.text(m, "SkepticResult.predicate", out.Predicate);
    if (key == "status") return r.text(m, "SkepticResult.status", out.Status);
    if (key == "conflict_score") {
      return r.float64(m, "SkepticResult.conflict_score", out.ConflictScore);
    }
    if (key == "claims") return r.list(m, "SkepticResult.claims", out.Claims, read);
    if (key == "candidates_count") {
      return r.integer(m, "SkepticResult.candidates_count", out.CandidatesCount);
    }
    if (key == "computed_at") return r.integer(m, "SkepticResult.computed_at", out.ComputedAt);
    if (key == "lens_name") return r.text(m, "SkepticResult.lens_name", out.LensName);
    r.skip(m);
  });
}

}  // namespace norve::detail
