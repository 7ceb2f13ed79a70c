// Assertions: one agent's claim that a subject has, for a predicate, an object value.
//
// Build one with the fluent builder, check it locally with `Validate`, then hand it to
// `Client::Assert`, which signs and posts it.
//
// Example:
//
//   norve::Assertion a = norve::NewAssertion("Semaglutide", "muscle_effect")
//                            .WithText("no_effect")
//                            .WithConfidence(0.6)
//                            .WithLifecycle("Proposed")
//                            .WithSourceClass("Anecdotal")
//                            .WithSourceHash(std::string(64, '3'))
//                            .Build();
//   if (auto ok = a.Validate(); !ok) std::puts(ok.error().text().c_str());
//
// Every field has its step; an object of any kind takes a type name and a JSON value:
//
//   auto dose = norve::NewAssertion("Semaglutide", "dose")
//                   .WithObject("Dose", {{"mg", 2.4}, {"weekly", true}})
//                   .WithSourceHash(std::string(64, '3'))
//                   .WithParentHash(std::string(64, 'a'))
//                   .WithVisualHash("0011223344556677")
//                   .WithEpoch(std::string(64, 'e'))
//                   .WithVector({0.25f, -1.5f})
//                   .Build();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norve/export.hpp"
#include "norve/result.hpp"
#include "norve/types.hpp"

NORVE_API_BEGIN
namespace norve {

/// One claim, in the member order in which it is written as JSON.
struct Assertion {
  std::string Subject;                              ///< "subject"
  std::string Predicate;                            ///< "predicate"
  ObjectValue Object;                               ///< "object"; its Type must be non-empty
  double Confidence = 0.0;                          ///< "confidence", 0.0 to 1.0
  std::vector<SignatureEntry> Signatures;           ///< "signatures"; filled by Client::Assert
  std::optional<std::string> ParentHash;            ///< "parent_hash", 64 hex; omitted when absent
  std::string SourceHash;                           ///< "source_hash", 64 hex; required
  std::optional<::norve::SourceClass> SourceClass;  ///< "source_class"; omitted when absent
  std::optional<std::string> VisualHash;            ///< "visual_hash", 16 hex; omitted when absent
  std::optional<std::string> Epoch;                 ///< "epoch", 64 hex; omitted when absent
  std::optional<LifecycleStage> Lifecycle;          ///< "lifecycle"; omitted when absent
  std::vector<float> Vector;                        ///< "vector"; omitted when empty

  /// Checks the local rules (confidence range, object type, hash lengths and hex digits, UTF-8 of
  /// subject, predicate and every text of the object, no U+0000 in subject or predicate) and
  /// returns the first rule broken as a `ValidationError`.
  Result<void> Validate() const;

  /// Equal when every member is equal.
  friend bool operator==(const Assertion&, const Assertion&) = default;
};

/// Fluent builder of an `Assertion`; every step returns the builder, steps may come in any order
/// and a later step overrides an earlier one of the same kind.
class AssertionBuilder {
 public:
  /// The same as `NewAssertion(subject, predicate)`.
  AssertionBuilder(std::string subject, std::string predicate);

  /// The object becomes {"type":"Text","value":text}.
  AssertionBuilder& WithText(std::string text);
  /// The object becomes {"type":type,"value":value}: any kind of value under its own type name.
  AssertionBuilder& WithObject(std::string type, Value value);
  /// The confidence, 0.0 to 1.0 (checked by `Validate`).
  AssertionBuilder& WithConfidence(double confidence);
  /// The lifecycle stage, such as "Proposed".
  AssertionBuilder& WithLifecycle(LifecycleStage lifecycle);
  /// The kind of source, such as "Clinical".
  AssertionBuilder& WithSourceClass(SourceClass sc);
  /// The hash of the source: 64 hex characters, required (checked by `Validate`).
  AssertionBuilder& WithSourceHash(std::string hashHex);
  /// The assertion this one refines: 64 hex characters (checked by `Validate`).
  AssertionBuilder& WithParentHash(std::string hashHex);
  /// 16 hex characters (checked by `Validate`).
  AssertionBuilder& WithVisualHash(std::string hashHex);
  /// 64 hex characters (checked by `Validate`).
  AssertionBuilder& WithEpoch(std::string epochHex);
  /// The embedding vector; an empty vector leaves the member out of the body.
  AssertionBuilder& WithVector(std::vector<float> vector);

  /// A copy of the assertion built so far.
  Assertion Build() const { return assertion; }

 private:
  Assertion assertion;
};

/// Starts an assertion with subject and predicate set, confidence 1.0 and nothing else.
AssertionBuilder NewAssertion(std::string subject, std::string predicate);

}  // namespace norve
NORVE_API_END
