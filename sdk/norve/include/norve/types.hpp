// Records shared by assertions, signatures and skeptic results.
//
// Example:
//
//   norve::ObjectValue text{"Text", "no_effect"};
//   norve::ObjectValue dose{"Dose", {{"mg", 2.4}, {"weekly", true}}};
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "norve/export.hpp"

NORVE_API_BEGIN
namespace norve {

/// Any JSON value. Null means absent. Numbers read from replies are 64-bit floats; integers that a
/// caller stores are written as integers, floats in their shortest round-trip form.
using Value = nlohmann::json;

/// The kind of a source ("Clinical", "Observational", "Anecdotal", ...). Not restricted.
using SourceClass = std::string;
/// The lifecycle stage of an assertion ("Approved", "Proposed", ...). Not restricted.
using LifecycleStage = std::string;
/// How the server resolved competing claims ("Unanimous", "Agreed", "Contested", ...).
using ResolutionStatus = std::string;

/// The asserted object: a type name ("Text" for plain text) and a JSON value.
/// Written as {"type":...,"value":...}.
struct ObjectValue {
  std::string Type;      ///< "type": the kind of value, "Text" for plain text; not empty
  ::norve::Value Value;  ///< "value": the value itself, any JSON

  /// Equal when every member is equal.
  friend bool operator==(const ObjectValue&, const ObjectValue&) = default;
};

/// One agent's signature over an assertion's canonical message.
/// Written as {"agent_id":...,"signature":...,"timestamp":...}.
struct SignatureEntry {
  std::string AgentID;          ///< the agent's public key, 64 lowercase hex characters
  std::string Signature;        ///< the Ed25519 signature, 128 lowercase hex characters
  std::uint64_t Timestamp = 0;  ///< signing time, seconds since the Unix epoch

  /// Equal when every member is equal.
  friend bool operator==(const SignatureEntry&, const SignatureEntry&) = default;
};

}  // namespace norve
NORVE_API_END
