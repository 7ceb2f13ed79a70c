// The public JSON entry points: each record written in the text form, or read by the reading
// rules, through the record's own writer and reader (records.hpp).
#include "norve/json.hpp"

#include "out_of_memory.hpp"
#include "records.hpp"

namespace norve {
namespace {

// Shared by the record overloads below; the type of record selects the detail::write overload. The
// reserve and all writing happen inside the lambda, so returningOutOfMemory covers each allocation
// made for the text.
template <class T>
Result<std::string> toJSON(const T& record) {
  return detail::returningOutOfMemory([&]() -> Result<std::string> {
    std::string out;
    // A starting capacity, not a limit: longer text makes the string grow.
    out.reserve(512);
    detail::JsonWriter w(out);
    detail::write(w, record);
    // Nothing is checked after the write itself, so a failure shows only here; the partial text is
    // then dropped and just the error returned.
    if (auto ok = w.finish(); !ok) return ok.error();
    return out;
  });
}

}  // namespace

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
  return toJSON(v);
}
Result<std::string> ToJSON(const SignatureEntry& v) {
  return toJSON(v);
}
Result<std::string> ToJSON(const Assertion& v) {
  return toJSON(v);
}
Result<std::string> ToJSON(const SkepticResult& v) {
  return toJSON(v);
}
Result<std::string> ToJSON(const CreateResponse& v) {
  return toJSON(v);
}

Result<void> FromJSON(std::string_view text, Assertion& out) {
  return detail::readDocument(text, out, detail::read);
}
// Takes its own route, readSkeptic, where the other two overloads hand detail::read to
// readDocument; a change to one route needs checking against the other.
Result<void> FromJSON(std::string_view text, SkepticResult& out) {
  return detail::readSkeptic(text, out);
}
Result<void> FromJSON(std::string_view text, CreateResponse& out) {
  return detail::readDocument(text, out, detail::read);
}

}  // namespace norve
