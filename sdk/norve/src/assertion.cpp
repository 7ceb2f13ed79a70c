#include "norve/assertion.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

#include "hex.hpp"
#include "records.hpp"
#include "utf8.hpp"

namespace norve {
namespace {

// %f of the value: six decimals, and the infinities as "+Inf" / "-Inf".
std::string sixDecimals(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// The length and hex rules shared by the four hash members; nullopt when `hex` passes.
std::optional<ValidationError> checkHash(const char* field, const std::string& hex,
                                         std::size_t length, std::size_t bytes) {
  if (hex.size() != length) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "must be %zu hex characters (%zu bytes), got %zu", length, bytes,
                  hex.size());
    return ValidationError{field, msg};
  }
  if (std::string why = detail::hexProblem(hex); !why.empty()) {
    return ValidationError{field, "invalid hex encoding: " + why};
  }
  return std::nullopt;
}

// Whether every text inside `value` (strings and map keys, at any depth) is valid UTF-8. Walked
// with a stack of its own, since a value may nest deeper than the call stack should go.
bool textsAreUtf8(const Value& value) {
  if (value.is_string()) return detail::validUtf8(value.get_ref<const std::string&>());
  std::vector<const Value*> pending{&value};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (!detail::validUtf8(v->get_ref<const std::string&>())) return false;
    } else if (v->is_object()) {
      for (const auto& [key, member] : v->items()) {
        if (!detail::validUtf8(key)) return false;
        pending.push_back(&member);
      }
    } else if (v->is_array()) {
      for (const auto& element : *v) pending.push_back(&element);
    }
  }
  return true;
}

}  // namespace

Result<void> Assertion::Validate() const {
  if (Confidence < 0 || Confidence > 1) {
    return ValidationError{"confidence",
                           "must be between 0.0 and 1.0, got " + sixDecimals(Confidence)};
  }
  if (Object.Type.empty()) return ValidationError{"object", "object value must be set"};
  if (SourceHash.empty()) return ValidationError{"source_hash", "source_hash is required"};
  if (auto e = checkHash("source_hash", SourceHash, 64, 32)) return *e;
  if (ParentHash) {
    if (auto e = checkHash("parent_hash", *ParentHash, 64, 32)) return *e;
  }
  if (VisualHash) {
    if (auto e = checkHash("visual_hash", *VisualHash, 16, 8)) return *e;
  }
  if (Epoch) {
    if (auto e = checkHash("epoch", *Epoch, 64, 32)) return *e;
  }
  // The signed message hashes subject and predicate as raw bytes while the body carries invalid
  // UTF-8 as U+FFFD, so such an assertion could never be verified by anyone.
  if (!detail::validUtf8(Subject)) return ValidationError{"subject", "must be valid UTF-8"};
  if (!detail::validUtf8(Predicate)) return ValidationError{"predicate", "must be valid UTF-8"};
  // The same holds for the object: its JSON is hashed with U+FFFD escapes, which a receiver reads
  // back as the character itself and writes as its raw bytes.
  if (!detail::validUtf8(Object.Type) || !textsAreUtf8(Object.Value)) {
    return ValidationError{"object", "must be valid UTF-8"};
  }
  return {};
}

AssertionBuilder::AssertionBuilder(std::string subject, std::string predicate) {
  assertion.Subject = std::move(subject);
  assertion.Predicate = std::move(predicate);
  assertion.Confidence = 1.0;
}

AssertionBuilder& AssertionBuilder::WithText(std::string text) {
  assertion.Object = ObjectValue{"Text", Value(std::move(text))};
  return *this;
}

AssertionBuilder& AssertionBuilder::WithConfidence(double confidence) {
  assertion.Confidence = confidence;
  return *this;
}

AssertionBuilder& AssertionBuilder::WithLifecycle(LifecycleStage lifecycle) {
  assertion.Lifecycle = std::move(lifecycle);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithSourceClass(SourceClass sc) {
  assertion.SourceClass = std::move(sc);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithSourceHash(std::string hashHex) {
  assertion.SourceHash = std::move(hashHex);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithObject(std::string type, Value value) {
  assertion.Object = ObjectValue{std::move(type), std::move(value)};
  return *this;
}

AssertionBuilder& AssertionBuilder::WithParentHash(std::string hashHex) {
  assertion.ParentHash = std::move(hashHex);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithVisualHash(std::string hashHex) {
  assertion.VisualHash = std::move(hashHex);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithEpoch(std::string epochHex) {
  assertion.Epoch = std::move(epochHex);
  return *this;
}

AssertionBuilder& AssertionBuilder::WithVector(std::vector<float> vector) {
  assertion.Vector = std::move(vector);
  return *this;
}

AssertionBuilder NewAssertion(std::string subject, std::string predicate) {
  return AssertionBuilder(std::move(subject), std::move(predicate));
}

namespace detail {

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
  w.optionalString("parent_hash", v.ParentHash);
  w.key("source_hash");
  w.string(v.SourceHash);
  w.optionalString("source_class", v.SourceClass);
  w.optionalString("visual_hash", v.VisualHash);
  w.optionalString("epoch", v.Epoch);
  w.optionalString("lifecycle", v.Lifecycle);
  if (!v.Vector.empty()) {
    w.key("vector");
    w.beginArray();
    for (float f : v.Vector) w.number32(f);
    w.endArray();
  }
  w.endObject();
}

void read(Reader& r, JsonValue v, Assertion& out) {
  r.record(v, "Assertion", [&](std::string_view key, JsonValue m) {
    if (key == "subject") return r.text(m, "Assertion.subject", out.Subject);
    if (key == "predicate") return r.text(m, "Assertion.predicate", out.Predicate);
    if (key == "object") return r.nested(m, "Assertion.object", out.Object, read);
    if (key == "confidence") return r.float64(m, "Assertion.confidence", out.Confidence);
    if (key == "signatures") {
      return r.list(m, "Assertion.signatures", out.Signatures, read);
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

}  // namespace detail

}  // namespace norve
