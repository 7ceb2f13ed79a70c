// How every record is written in the JSON text form and read from JSON, and how a reply's body
// becomes the call's result: the one home of the records' member names, order and omissions.
#include "records.hpp"

#include "out_of_memory.hpp"
#include "tape_reader.hpp"

namespace norve::detail {

// Shared records.

void write(JsonWriter& w, const ObjectValue& v) {
  // The calls below fix the order of the members in the text: moving a `key` and its value moves
  // the member in each text written.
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

// The analysis's records are read by `Reader` and by the tape reader alike (tape_reader.hpp).
template <class R, class V>
void readRecord(R& r, V v, ObjectValue& out) {
  // Runs the lambda for each member, in whatever order the text has them. Each `return` hands the
  // member to one reading call and ends the lambda, so a member that is read never reaches `skip`.
  r.record(v, "ObjectValue", [&](std::string_view key, V m) {
    if (named(key, "type")) return r.text(m, "ObjectValue.type", out.Type);
    // `TapeReader` ignores the dotted name here: it can only give a text up, without saying where
    // or why.
    if (named(key, "value")) return r.any(m, "ObjectValue.value", out.Value);
    // An unknown name is no error, so a reply may carry members this record lacks. The value is
    // still walked: `TapeReader::skip` gives the text up when an object inside it has a name
    // twice.
    r.skip(m);
  });
}

// Forwards to the template, so that both readers share one list of members and cannot drift apart.
void read(Reader& r, JsonValue v, ObjectValue& out) {
  readRecord(r, v, out);
}

void read(Reader& r, JsonValue v, SignatureEntry& out) {
  // Only `Reader` reads signatures, as they are no part of the skeptic analysis; hence a plain
  // function and no template.
  r.record(v, "SignatureEntry", [&](std::string_view key, JsonValue m) {
    if (named(key, "agent_id")) return r.text(m, "SignatureEntry.agent_id", out.AgentID);
    if (named(key, "signature")) return r.text(m, "SignatureEntry.signature", out.Signature);
    if (named(key, "timestamp")) return r.integer(m, "SignatureEntry.timestamp", out.Timestamp);
    r.skip(m);
  });
}

// The assertion.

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
  // Written even when there are no signatures, as `[]`, unlike the vector below.
  w.beginArray();
  for (const SignatureEntry& s : v.Signatures) write(w, s);
  w.endArray();
  // Takes the name together with the value, so that a member left out leaves no name behind; a
  // separate `key` call before it would.
  w.optionalString("parent_hash", v.ParentHash);
  w.key("source_hash");
  w.string(v.SourceHash);
  w.optionalString("source_class", v.SourceClass);
  w.optionalString("visual_hash", v.VisualHash);
  w.optionalString("epoch", v.Epoch);
  w.optionalString("lifecycle", v.Lifecycle);
  // An empty vector leaves the whole member out instead of writing `[]`.
  if (!v.Vector.empty()) {
    w.key("vector");
    w.beginArray();
    // Takes the float as it is: widened to a double, 0.1f would read 0.10000000149011612.
    for (float f : v.Vector) w.number32(f);
    w.endArray();
  }
  w.endObject();
}

void read(Reader& r, JsonValue v, Assertion& out) {
  r.record(v, "Assertion", [&](std::string_view key, JsonValue m) {
    if (named(key, "subject")) return r.text(m, "Assertion.subject", out.Subject);
    if (named(key, "predicate")) return r.text(m, "Assertion.predicate", out.Predicate);
    // `read` stands for all its overloads here; the type of `out.Object` selects the one for
    // `ObjectValue`. A new nested record needs its `read` declared before this line, as the header
    // does for the present ones.
    if (named(key, "object")) return r.nested(m, "Assertion.object", out.Object, read);
    if (named(key, "confidence")) return r.float64(m, "Assertion.confidence", out.Confidence);
    if (named(key, "signatures")) {
      return r.list(m, "Assertion.signatures", out.Signatures, read);
    }
    if (named(key, "parent_hash"))
      return r.optionalText(m, "Assertion.parent_hash", out.ParentHash);
    if (named(key, "source_hash")) return r.text(m, "Assertion.source_hash", out.SourceHash);
    if (named(key, "source_class")) {
      return r.optionalText(m, "Assertion.source_class", out.SourceClass);
    }
    if (named(key, "visual_hash"))
      return r.optionalText(m, "Assertion.visual_hash", out.VisualHash);
    if (named(key, "epoch")) return r.optionalText(m, "Assertion.epoch", out.Epoch);
    if (named(key, "lifecycle")) return r.optionalText(m, "Assertion.lifecycle", out.Lifecycle);
    if (named(key, "vector")) return r.float32List(m, "Assertion.vector", out.Vector);
    r.skip(m);
  });
}

// The skeptic analysis.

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
  // A claim without agents still gets the member, as `[]`.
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
  w.integer(v.CandidatesCount);
  w.key("computed_at");
  w.unsignedInteger(v.ComputedAt);
  w.key("lens_name");
  w.string(v.LensName);
  w.endObject();
}

// The records from here on are ordered from the parts to the whole. `readRecord` is passed on by
// name and not called, so only the overloads declared above a use are found: a part moved below
// the record that holds it no longer compiles.
template <class R, class V>
void readRecord(R& r, V v, SourceSummary& out) {
  r.record(v, "SourceSummary", [&](std::string_view key, V m) {
    if (named(key, "source_hash")) return r.text(m, "SourceSummary.source_hash", out.SourceHash);
    if (named(key, "visual_hash")) {
      return r.optionalText(m, "SourceSummary.visual_hash", out.VisualHash);
    }
    r.skip(m);
  });
}

template <class R, class V>
void readRecord(R& r, V v, AgentSummary& out) {
  r.record(v, "AgentSummary", [&](std::string_view key, V m) {
    if (named(key, "agent_id")) return r.text(m, "AgentSummary.agent_id", out.AgentID);
    if (named(key, "trust_score")) return r.float64(m, "AgentSummary.trust_score", out.TrustScore);
    r.skip(m);
  });
}

template <class R, class V>
void readRecord(R& r, V v, ClaimSummary& out) {
  r.record(v, "ClaimSummary", [&](std::string_view key, V m) {
    // Picks the `ObjectValue` overload by the type of `out.Value`; the same reader `r` goes down
    // into it, so its state covers the nested record too.
    if (named(key, "value")) return r.nested(m, "ClaimSummary.value", out.Value, readRecord);
    if (named(key, "weight_share"))
      return r.float64(m, "ClaimSummary.weight_share", out.WeightShare);
    if (named(key, "assertion_count")) {
      return r.integer(m, "ClaimSummary.assertion_count", out.AssertionCount);
    }
    if (named(key, "representative_hash")) {
      return r.text(m, "ClaimSummary.representative_hash", out.RepresentativeHash);
    }
    if (named(key, "source")) return r.nested(m, "ClaimSummary.source", out.Source, readRecord);
    if (named(key, "supporting_agents")) {
      return r.list(m, "ClaimSummary.supporting_agents", out.SupportingAgents, readRecord);
    }
    r.skip(m);
  });
}

template <class R, class V>
void readRecord(R& r, V v, SkepticResult& out) {
  r.record(v, "SkepticResult", [&](std::string_view key, V m) {
    if (named(key, "subject")) return r.text(m, "SkepticResult.subject", out.Subject);
    if (named(key, "predicate")) return r.text(m, "SkepticResult.predicate", out.Predicate);
    if (named(key, "status")) return r.text(m, "SkepticResult.status", out.Status);
    if (named(key, "conflict_score")) {
      return r.float64(m, "SkepticResult.conflict_score", out.ConflictScore);
    }
    // Each element goes through the `ClaimSummary` overload, which in turn reads its value, source
    // and agents: the whole analysis is read by one descent from here.
    if (named(key, "claims")) return r.list(m, "SkepticResult.claims", out.Claims, readRecord);
    if (named(key, "candidates_count")) {
      return r.integer(m, "SkepticResult.candidates_count", out.CandidatesCount);
    }
    if (named(key, "computed_at")) return r.integer(m, "SkepticResult.computed_at", out.ComputedAt);
    if (named(key, "lens_name")) return r.text(m, "SkepticResult.lens_name", out.LensName);
    r.skip(m);
  });
}

// Replies of the assert call and failure replies.

void write(JsonWriter& w, const CreateResponse& v) {
  w.beginObject();
  w.key("hash");
  w.string(v.Hash);
  w.key("status");
  w.string(v.Status);
  w.endObject();
}

void read(Reader& r, JsonValue v, CreateResponse& out) {
  r.record(v, "CreateResponse", [&](std::string_view key, JsonValue m) {
    if (named(key, "hash")) return r.text(m, "CreateResponse.hash", out.Hash);
    if (named(key, "status")) return r.text(m, "CreateResponse.status", out.Status);
    r.skip(m);
  });
}

void read(Reader& r, JsonValue v, ErrorBody& out) {
  r.record(v, "ErrorBody", [&](std::string_view key, JsonValue m) {
    if (named(key, "error")) return r.text(m, "ErrorBody.error", out.Error);
    if (named(key, "code")) return r.text(m, "ErrorBody.code", out.Code);
    r.skip(m);
  });
}

Result<void> readErrorBody(std::string_view text, ErrorBody& out) {
  return readDocument(text, out, read);
}

namespace {
// Holds the hash alone, so that the other members of a refusal are skipped as unknown: {"code": 7,
// "hash": "ab"} still yields "ab", though `ErrorBody` wants a text for "code".
struct DuplicateBody {
  std::string Hash;
};
void read(Reader& r, JsonValue v, DuplicateBody& out) {
  r.record(v, "DuplicateBody", [&](std::string_view key, JsonValue m) {
    if (named(key, "hash")) return r.text(m, "DuplicateBody.hash", out.Hash);
    r.skip(m);
  });
}
}  // namespace

std::string duplicateOf(std::string_view body) {
  DuplicateBody named;
  // An unreadable body and one without a "hash" both give the empty string; a caller cannot tell
  // them apart. A hash read before the failure is discarded.
  if (!readDocument(body, named, read)) return {};
  return named.Hash;
}

std::string keptBody(std::string_view body) {
  // A body of exactly the limit is kept whole. Past this line the body is longer, so `body[cut]`
  // in the loop below is within bounds from its first read.
  if (body.size() <= kMaxErrorBodyBytes) return std::string(body);
  // Cut where a character begins, so that the kept text stays the UTF-8 it was.
  std::size_t cut = kMaxErrorBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  // With a body of 70000 bytes and a three-byte character starting at 65535, byte 65536 continues
  // that character, so the cut steps back to 65535 and the note reports 4465 bytes. The note comes
  // on top of the limit, so the result can be longer than `kMaxErrorBodyBytes`.
  std::string kept(body.substr(0, cut));
  kept += " ... (" + std::to_string(body.size() - cut) + " more bytes cut)";
  return kept;
}

APIError decodeFailure(long status, std::string_view body) {
  ErrorBody e;
  // The text decides, not the code: {"code": "X"} alone ends as "UNKNOWN" with the raw body, so
  // that nothing the server sent is lost behind an empty message.
  if (auto ok = readErrorBody(body, e); !ok || e.Error.empty()) {
    return APIError{static_cast<int>(status), "UNKNOWN", keptBody(body)};
  }
  // The code may be empty here, since only the error text was checked. Each text is cut on its
  // own, so a long one takes no room from the other.
  return APIError{static_cast<int>(status), keptBody(e.Code), keptBody(e.Error)};
}

Result<std::string> decodeCreated(std::string_view body, const ReadLimits* limits) {
  CreateResponse response;
  if (auto ok = readDocument(body, response, read, limits); !ok) return ok.error();
  // Checked apart from the read, because a body without the member reads without error and just
  // leaves the hash empty.
  if (response.Hash.empty()) {
    return Error::Plain("reply names no stored assertion", ErrorCode::InvalidReply);
  }
  // The move is needed: a member of a local is not moved by a plain `return`, which would copy the
  // string.
  return std::move(response.Hash);
}

// The entry for `Reader`; `readSkepticTape` passes the template itself, so both ways fill the same
// members.
void read(Reader& r, JsonValue v, SkepticResult& out) {
  readRecord(r, v, out);
}

bool readSkepticTape(std::string_view text, SkepticResult& out, const ReadLimits* limits) {
  return readTape(text, out, readRecord, limits);
}

Result<void> readSkeptic(std::string_view text, SkepticResult& out, const ReadLimits* limits) {
  // A plain reply is read from the tape, at the full speed of the SIMD kernels; anything else
  // by `Reader`, which alone says what is wrong with a text.
  // Running out of memory there leaves the text to `Reader` too, which returns it as the error.
  const Result<bool> fromTape =
      returningOutOfMemory([&]() -> Result<bool> { return readSkepticTape(text, out, limits); });
  // Both an error and a plain false fall through to `Reader`. So a text of 65537 bytes, or one
  // holding -0, is no failure: the tape gives it up and the line below reads it, under the same
  // limits.
  if (fromTape && *fromTape) return {};
  return readDocument(text, out, read, limits);
}

Result<SkepticResult> decodeSkeptic(std::string_view body, const ReadLimits* limits) {
  // Local, so that a read that fails part-way returns only its error and none of the members
  // already filled.
  SkepticResult result;
  if (auto ok = readSkeptic(body, result, limits); !ok) return ok.error();
  return result;
}

}  // namespace norve::detail
