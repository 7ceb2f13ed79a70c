/*
 * Reads an assertion's JSON text in two passes. The first, StrictCheck, follows the parser's
 * events with one frame per open object or array and stops at the first unknown, repeated or
 * forbidden null member. Only if it names no such problem does ReadAssertion hand the text to the
 * SDK's reader, which fills the record. The first pass also leaves two flags, for a given
 * confidence and for broken syntax, which are used after the second. Callers tell repeated members
 * from other faults by the error's text, so the wording matters.
 */
#include "assertion_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <norve/json.hpp>

#include "norve_common/ascii.hpp"

namespace norve::cli {
namespace {

using Json = nlohmann::json;

// A name's position is its bit in Frame::seenMembers, so a list can hold at most 32 names.
constexpr std::array<std::string_view, 12> kAssertionMembers = {
    "subject",     "predicate",    "object",      "confidence", "signatures", "parent_hash",
    "source_hash", "source_class", "visual_hash", "epoch",      "lifecycle",  "vector"};
constexpr std::array<std::string_view, 2> kObjectMembers = {"type", "value"};
constexpr std::array<std::string_view, 3> kEntryMembers = {"agent_id", "signature", "timestamp"};

// Levenshtein distance in a single row: row[j] is the distance from the first i letters of a to
// the first j of b, and diagonal saves the value that was just overwritten. Two swapped letters
// cost 2, so "vecotr" is still matched to "vector".
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The known name that `name` most likely meant, if any: the same letters in another case, or one
// or two letters off.
std::optional<std::string_view> meant(std::string_view name,
                                      std::span<const std::string_view> known) {
  for (std::string_view k : known) {
    if (common::EqualsIgnoreCase(name, k)) return k;
  }
  // The distance costs the product of both lengths, and a name this long cannot be within two
  // edits of a known one.
  if (name.size() > 64) return std::nullopt;
  for (std::string_view k : known) {
    // The first name in list order that is close enough wins, not the closest.
    if (k.size() >= 4 && editDistance(name, k) <= 2) return k;
  }
  return std::nullopt;
}

// Walks the text's events without building it, and stops at the first member or value that an
// assertion's text form does not allow. Paths for messages are made only when one is needed.
class StrictCheck {
 public:
  // Selects the allowed members and the treatment of null. Free has no list of names: only
  // repeated members are refused there, and wrong types are left to the SDK's reader.
  enum class Kind { Assertion, Object, Entry, Signatures, Vector, Free };

  std::string problem;
  bool confidenceGiven = false;
  bool syntaxError = false;

  bool null() {
    Frame* f = top();
    if (f == nullptr) return true;
    // Moved on before any message is made, so that path() names this element and not the one
    // before it.
    if (f->array) ++f->index;
    // Only an object's "value" may be null among the named members. Nulls inside free-form values
    // pass too.
    if (isRecord(f->kind) && !(f->kind == Kind::Object && f->member == "value")) {
      return fail("member \"" + path() + "\" is null");
    }
    if (f->kind == Kind::Signatures || f->kind == Kind::Vector) {
      return fail("element \"" + path() + "\" is null");
    }
    return true;
  }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }

  bool start_object(std::size_t) {
    Kind kind = Kind::Free;
    if (const Frame* f = top(); f == nullptr) {
      kind = Kind::Assertion;
    } else if (f->kind == Kind::Assertion && f->member == "object") {
      kind = Kind::Object;
    } else if (f->kind == Kind::Signatures) {
      kind = Kind::Entry;
    }
    return open(kind, false);
  }
  bool start_array(std::size_t) {
    Kind kind = Kind::Free;
    if (const Frame* f = top(); f != nullptr && f->kind == Kind::Assertion) {
      if (f->member == "signatures") kind = Kind::Signatures;
      if (f->member == "vector") kind = Kind::Vector;
    }
    return open(kind, true);
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Frame& f = frames_.back();
    // Stored before the checks, because path() builds the error text from it.
    f.member = name;
    if (!isRecord(f.kind)) {
      if (!f.seen) f.seen = std::make_unique<std::unordered_set<std::string>>();
      if (!f.seen->insert(name).second) return fail("duplicate member \"" + path() + "\"");
      return true;
    }
    const std::span<const std::string_view> known = knownMembers(f.kind);
    auto it = std::find(known.begin(), known.end(), name);
    if (it == known.end()) {
      std::string text = "unknown member \"" + path() + "\"";
      if (auto m = meant(name, known)) text += " (did you mean \"" + std::string(*m) + "\"?)";
      return fail(text);
    }
    // For "object", at position 2, the bit is 4; meeting it already set means the member came
    // twice.
    const std::uint32_t bit = 1u << (it - known.begin());
    if ((f.seenMembers & bit) != 0) return fail("duplicate member \"" + path() + "\"");
    f.seenMembers |= bit;
    if (f.kind == Kind::Assertion && name == "confidence") confidenceGiven = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // Leaves problem empty on purpose, so that ReadAssertion goes on and the SDK's reader words
    // the error.
    syntaxError = true;
    return false;
  }

 private:
  struct Frame {
    Kind kind;
    bool array;
    std::string member;                                     // the member whose value comes next
    // Starts at -1 because each element raises it first: the first element is then 0.
    long index = -1;                                        // the element that comes next
    std::uint32_t seenMembers = 0;                          // of a record, by known index
    std::unique_ptr<std::unordered_set<std::string>> seen;  // of a free-form object
  };

  static bool isRecord(Kind k) {
    return k == Kind::Assertion || k == Kind::Object || k == Kind::Entry;
  }

  static std::span<const std::string_view> knownMembers(Kind k) {
    if (k == Kind::Assertion) return kAssertionMembers;
    if (k == Kind::Object) return kObjectMembers;
    return kEntryMembers;
  }

  // The path of the value that comes next: "object.value.a", "signatures[1].agent_id".
  std::string path() const {
    std::string out;
    for (const Frame& f : frames_) {
      if (f.array) {
        out += '[';
        out += std::to_string(f.index);
        out += ']';
      } else {
        if (!out.empty()) out += '.';
        out += f.member;
      }
    }
    return out;
  }

  Frame* top() { return frames_.empty() ? nullptr : &frames_.back(); }

  bool scalar() {
    if (Frame* f = top(); f != nullptr && f->array) ++f->index;
    return true;
  }
  bool open(Kind kind, bool array) {
    // The parent's index moves before the push, as push_back may relocate the frames and leave f
    // dangling.
    if (Frame* f = top(); f != nullptr && f->array) ++f->index;
    frames_.push_back(Frame{kind, array, {}, -1, 0, nullptr});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
  bool fail(std::string text) {
    problem = std::move(text);
    return false;
  }

  std::vector<Frame> frames_;
};

}  // namespace

norve::Result<void> ReadAssertion(std::string_view text, norve::Assertion& out, Reading reading) {
  StrictCheck check;
  Json::sax_parse(text.begin(), text.end(), &check);
  if (!check.problem.empty()) return norve::Error::Plain(check.problem);
  // The SDK's reader words every other fault (the syntax too, when the check stopped at it),
  // into a fresh record: a member the text leaves out is its zero value.
  out = norve::Assertion{};
  if (auto ok = norve::FromJSON(text, out); !ok) return ok;
  // Reached when the SDK's reader accepts a text the check could not finish. The part after the
  // stop was never checked for unknown or repeated members, so it is refused.
  if (check.syntaxError) return norve::Error::Plain("json: the text is not valid JSON");
  // Tells a missing confidence from a given 0, which stays 0. Other readings keep the zero value.
  if (!check.confidenceGiven && reading == Reading::ToSign) out.Confidence = 1.0;
  return {};
}

// Matches the check's own wording and the same with the "json: " prefix. Rewording the message in
// StrictCheck::key without this would change the exit status of the assert command.
bool NamesAMemberTwice(const norve::Error& error) {
  const std::string& text = error.text();
  return text.starts_with("duplicate member ") || text.starts_with("json: duplicate member ");
}

}  // namespace norve::cli
