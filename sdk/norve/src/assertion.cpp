#include "norve/assertion.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

#include "json_limits.hpp"
#include "norve_common/hex.hpp"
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
  if (std::string why = common::HexProblem(hex); !why.empty()) {
    return ValidationError{field, "invalid hex encoding: " + why};
  }
  return std::nullopt;
}

// What stands in the way of writing `value` into a body that the reader takes back: a text
// (string or map key, at any depth) that is not valid UTF-8, or containers nested more deeply
// than the reader reads, counting the body and the object that hold the value. Walked with a
// stack of its own, since a value may nest deeper than the call stack should go.
enum class ValueProblem { None, NotUtf8, TooDeep };

ValueProblem valueProblem(const Value& value) {
  // The body is the first level, the object holding the value the second.
  constexpr int kDeepestValue = detail::kMaxDepth - 2;
  std::vector<std::pair<const Value*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (!detail::validUtf8(v->get_ref<const std::string&>())) return ValueProblem::NotUtf8;
      continue;
    }
    if (!v->is_structured()) continue;
    if (depth > kDeepestValue) return ValueProblem::TooDeep;
    if (v->is_object()) {
      for (const auto& [key, member] : v->items()) {
        if (!detail::validUtf8(key)) return ValueProblem::NotUtf8;
        pending.emplace_back(&member, depth + 1);
      }
    } else {
      for (const auto& element : *v) pending.emplace_back(&element, depth + 1);
    }
  }
  return ValueProblem::None;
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
  // The signed message separates subject and predicate with zero bytes: a zero byte inside either
  // would let "x\0y"/"z" and "x"/"y\0z" share one digest, and so one signature.
  if (Subject.find('\0') != std::string::npos) {
    return ValidationError{"subject", "must not contain U+0000"};
  }
  if (!detail::validUtf8(Predicate)) return ValidationError{"predicate", "must be valid UTF-8"};
  if (Predicate.find('\0') != std::string::npos) {
    return ValidationError{"predicate", "must not contain U+0000"};
  }
  // The same holds for the object: its JSON is hashed with U+FFFD escapes, which a receiver reads
  // back as the character itself and writes as its raw bytes.
  if (!detail::validUtf8(Object.Type)) return ValidationError{"object", "must be valid UTF-8"};
  switch (valueProblem(Object.Value)) {
    case ValueProblem::NotUtf8:
      return ValidationError{"object", "must be valid UTF-8"};
    case ValueProblem::TooDeep:
      return ValidationError{"object",
                             "nested deeper than " + std::to_string(detail::kMaxDepth) + " levels"};
    case ValueProblem::None:
      break;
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

}  // namespace norve
