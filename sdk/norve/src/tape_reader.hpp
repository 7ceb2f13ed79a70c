// A fast way to read a reply that is what it should be: simdjson's DOM parser (all of it on the
// SIMD kernel chosen for this CPU at run time) builds its tape of the whole text, and the record
// is filled from the tape. It offers the same calls as `Reader`, so a record's reader is written
// once and runs on either.
//
// The tape reader decides nothing on its own: whenever a text is anything but plain (a parse
// error, a value of the wrong kind, a member named twice, a number the tape cannot give exactly,
// the decode bound reached, the read's limits ended), it gives up and the caller reads the same
// text again with `Reader`, whose result and error are the ones that count. A text it does read
// gives the record `Reader` gives: its numbers are the tape's doubles, equal to `std::from_chars`
// for every literal but "-0", which the tape holds as the integer 0; texts with that literal are
// left to `Reader`.
//
//   SkepticResult out;
//   if (!readTape(text, out, read)) readDocument(text, out, read);
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json_limits.hpp"
#include "json_reader.hpp"

namespace norve::detail {

using TapeValue = simdjson::dom::element;

class TapeReader {
 public:
  TapeReader(std::size_t budget, const ReadLimits* limits) : budget_(budget), limits_(limits) {}

  /// False once the reader gave the text up.
  bool ok() const { return ok_; }

  void text(TapeValue v, const char*, std::string& out) {
    std::string_view s;
    if (textField(v, s)) out.assign(s);
  }
  void optionalText(TapeValue v, const char*, std::optional<std::string>& out) {
    std::string_view s;
    if (textField(v, s)) out.emplace(s);
  }
  void float64(TapeValue v, const char* field, double& out);
  void any(TapeValue v, const char* field, Value& out);
  template <class Int>
  void integer(TapeValue v, const char* field, Int& out);
  void skip(TapeValue v);
  template <class F>
  void record(TapeValue v, const char* field, F member);
  template <class T>
  void nested(TapeValue v, const char* field, T& out, void (*read)(TapeReader&, TapeValue, T&));
  template <class T>
  void list(TapeValue v, const char* field, std::vector<T>& out,
            void (*read)(TapeReader&, TapeValue, T&));

  /// Gives the text up: `Reader` reads it again.
  void giveUp() { ok_ = false; }

 private:
  using Type = simdjson::dom::element_type;

  // Counts `bytes` against the same budget `Reader` keeps, by the same measures. These run for
  // every member, so they are inline, the rare ends out of line.
  bool charge(std::size_t bytes) {
    if (bytes > budget_) return overBudget();
    budget_ -= bytes;
    return true;
  }
  bool overBudget();
  bool tick() { return limits_ == nullptr || ++ticks_ % ReadLimits::kCheckEvery != 0 || inTime(); }
  bool inTime();
  // The text of the string field `v`, charged; false for null (left as it is) and on giving up.
  bool textField(TapeValue v, std::string_view& out) {
    if (!ok_) return false;
    if (v.type() != Type::STRING) {
      if (v.type() != Type::NULL_VALUE) giveUp();
      return false;
    }
    out = v.get_string().value_unsafe();
    return charge(Reader::heapBytes(out.size()));
  }
  // One object's member names, checked as they come for one named twice. Small objects list
  // them on a stack that all open objects share; a large one is checked whole, through a set,
  // before its members are read. The tape's keys outlive the read.
  class Names {
   public:
    Names(TapeReader& r, simdjson::dom::object object) : r_(r), start_(r.names_.size()) {
      constexpr std::size_t kListed = 16;
      if (object.size() > kListed) checked_ = checkWhole(object);
    }
    ~Names() {
      r_.names_.erase(r_.names_.begin() + static_cast<std::ptrdiff_t>(start_), r_.names_.end());
    }
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;
    bool insert(std::string_view name) {
      if (checked_) return true;
      std::vector<std::string_view>& seen = r_.names_;
      for (std::size_t i = start_; i < seen.size(); ++i) {
        if (seen[i] == name) {
          r_.giveUp();
          return false;
        }
      }
      seen.push_back(name);
      return true;
    }

   private:
    // Whether no name of the large `object` is given twice; gives up if one is.
    bool checkWhole(simdjson::dom::object object);
    TapeReader& r_;
    std::size_t start_;
    bool checked_ = false;
  };
  void anyAt(TapeValue v, Value& out);
  // What `Reader` charges for a list of `n` elements of `size` bytes: its storage doubling from 4.
  static std::size_t listBytes(std::size_t n, std::size_t size);

  bool ok_ = true;
  std::size_t budget_;
  const ReadLimits* limits_;
  unsigned ticks_ = 0;
  std::vector<std::string_view> names_;
};

template <class Int>
void TapeReader::integer(TapeValue v, const char*, Int& out) {
  static_assert(std::is_integral_v<Int>);
  if (!ok_) return;
  switch (v.type()) {
    case Type::NULL_VALUE:
      return;
    case Type::INT64: {
      const std::int64_t i = v.get_int64().value_unsafe();
      if constexpr (std::is_signed_v<Int>) {
        if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) break;
      } else {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<Int>::max()) break;
      }
      out = static_cast<Int>(i);
      return;
    }
    case Type::UINT64: {
      const std::uint64_t u = v.get_uint64().value_unsafe();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) break;
      out = static_cast<Int>(u);
      return;
    }
    default:
      break;
  }
  giveUp();
}

template <class F>
void TapeReader::record(TapeValue v, const char*, F member) {
  if (!ok_) return;
  if (v.type() != Type::OBJECT) {
    if (v.type() != Type::NULL_VALUE) giveUp();
    return;
  }
  const simdjson::dom::object object = v.get_object().value_unsafe();
  Names names(*this, object);
  if (!ok_) return;
  for (const simdjson::dom::key_value_pair m : object) {
    if (!tick() || !names.insert(m.key)) return;
    member(m.key, m.value);
    if (!ok_) return;
  }
}

template <class T>
void TapeReader::nested(TapeValue v, const char* field, T& out,
                        void (*read)(TapeReader&, TapeValue, T&)) {
  if (!ok_) return;
  if (v.type() != Type::OBJECT) {
    if (v.type() != Type::NULL_VALUE) giveUp();
    return;
  }
  (void)field;
  read(*this, v, out);
}

template <class T>
void TapeReader::list(TapeValue v, const char* field, std::vector<T>& out,
                      void (*read)(TapeReader&, TapeValue, T&)) {
  if (!ok_) return;
  if (v.type() != Type::ARRAY) {
    if (v.type() != Type::NULL_VALUE) giveUp();
    return;
  }
  const simdjson::dom::array array = v.get_array().value_unsafe();
  const std::size_t n = array.size();  // counted from the tape: no second pass for small lists
  if (!charge(listBytes(n, sizeof(T)))) return;
  out.clear();
  out.reserve(n);  // one allocation, where growing would take several
  for (const TapeValue item : array) {
    if (!tick()) return;
    nested(item, field, out.emplace_back(), read);
    if (!ok_) return;
  }
}

/// Reads the whole of `text` into a record with `read(reader, value)`, `value` being the
/// top-level object. False when the tape reader gave up: `out` may then hold part of what it
/// read, which `Reader` reading the same text overwrites member by member.
bool readTapeDocument(std::string_view text,
                      const std::function<void(TapeReader&, TapeValue)>& read,
                      const ReadLimits* limits);

template <class T>
bool readTape(std::string_view text, T& out, void (*read)(TapeReader&, TapeValue, T&),
              const ReadLimits* limits = nullptr) {
  return readTapeDocument(
      text, [&out, read](TapeReader& r, TapeValue v) { read(r, v, out); }, limits);
}

}  // namespace norve::detail
