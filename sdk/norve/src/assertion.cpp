#include "norve/assertion.hpp"

#include <cmath>
#include <cstdio>

#include "hex.hpp"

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

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 >= 0x90)) {
      return false;
    }
    i += len;
  }
  return true;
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
  if (!validUtf8(Subject)) return ValidationError{"subject", "must be valid UTF-8"};
  if (!validUtf8(Predicate)) return ValidationError{"predicate", "must be valid UTF-8"};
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
