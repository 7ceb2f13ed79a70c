#include "tape_reader.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>

namespace norve::detail {
namespace {

// Texts up to this size are read from the tape, with one parser per thread kept between reads
// (about 14 bytes per byte of text, so under 1 MiB a thread). Larger ones go to `Reader`, whose
// read can also be stopped part-way.
constexpr std::size_t kLargestText = std::size_t{64} << 10;
// The copy of a text keeps the text's offset within this many bytes (see readTapeDocument).
constexpr std::size_t kCopyAlign = 64;

struct TapeBuffers {
  simdjson::dom::parser parser;
  simdjson::padded_string padded;
};

// Whether `text` may hold the number literal "-0" (the tape keeps it as the integer 0, losing
// its sign). A '-' then a '0' that no fraction or exponent follows; in a string it only costs a
// read by `Reader`.
bool mayHoldMinusZero(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '-', static_cast<std::size_t>(end - p))))) {
    if (end - p < 2) return false;
    if (p[1] == '0' && (end - p == 2 || (p[2] != '.' && p[2] != 'e' && p[2] != 'E'))) return true;
    ++p;
  }
  return false;
}

// The number `v` holds, if it holds one. An integer literal converts as its digits round to the
// nearest double.
bool number(TapeValue v, double& out) {
  switch (v.type()) {
    case simdjson::dom::element_type::DOUBLE:
      out = v.get_double().value_unsafe();
      return true;
    case simdjson::dom::element_type::INT64:
      out = static_cast<double>(v.get_int64().value_unsafe());
      return true;
    case simdjson::dom::element_type::UINT64:
      out = static_cast<double>(v.get_uint64().value_unsafe());
      return true;
    default:
      return false;
  }
}

}  // namespace

bool TapeReader::overBudget() {
  giveUp();
  return false;
}

bool TapeReader::inTime() {
  if (limits_->stop.stop_requested() || std::chrono::steady_clock::now() >= limits_->deadline) {
    giveUp();
    return false;
  }
  return true;
}

std::size_t TapeReader::listBytes(std::size_t n, std::size_t size) {
  if (n == 0) return 0;
  std::size_t capacity = 4;
  while (capacity < n) capacity *= 2;
  return capacity * size;
}

bool TapeReader::Names::checkWhole(simdjson::dom::object object) {
  // Many members: a set keeps each check constant, so a huge object cannot cost its square.
  std::unordered_set<std::string_view> seen;
  for (const simdjson::dom::key_value_pair m : object) {
    if (!seen.insert(m.key).second) {
      r_.giveUp();
      return false;
    }
  }
  return true;
}

void TapeReader::float64(TapeValue v, const char*, double& out) {
  if (!ok_ || v.type() == Type::NULL_VALUE) return;
  if (!number(v, out)) giveUp();
}

void TapeReader::any(TapeValue v, const char*, Value& out) {
  if (!ok_) return;
  anyAt(v, out);
}

void TapeReader::anyAt(TapeValue v, Value& out) {
  if (double d = 0; number(v, d)) {
    out = d;
    return;
  }
  switch (v.type()) {
    case Type::NULL_VALUE:
      out = nullptr;
      return;
    case Type::BOOL:
      out = v.get_bool().value_unsafe();
      return;
    case Type::STRING: {
      const std::string_view s = v.get_string().value_unsafe();
      if (!charge(sizeof(std::string) + Reader::heapBytes(s.size()))) return;
      out = std::string(s);
      return;
    }
    case Type::ARRAY: {
      const simdjson::dom::array array = v.get_array().value_unsafe();
      if (!charge(sizeof(Value::array_t) + listBytes(array.size(), sizeof(Value)))) return;
      out = Value::array();
      auto& elements = out.get_ref<Value::array_t&>();
      elements.reserve(array.size());
      for (const TapeValue item : array) {
        if (!tick()) return;
        anyAt(item, elements.emplace_back());
        if (!ok_) return;
      }
      return;
    }
    case Type::OBJECT: {
      const simdjson::dom::object object = v.get_object().value_unsafe();
      if (!charge(sizeof(Value::object_t))) return;
      out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      for (const simdjson::dom::key_value_pair m : object) {
        constexpr std::size_t kNode = sizeof(std::string) + sizeof(Value) + 4 * sizeof(void*);
        if (!tick() || !charge(kNode + Reader::heapBytes(m.key.size()))) return;
        auto [at, inserted] = members.try_emplace(std::string(m.key));
        if (!inserted) return giveUp();
        anyAt(m.value, at->second);
        if (!ok_) return;
      }
      return;
    }
    default:  // the numbers, read above
      return;
  }
}

void TapeReader::skip(TapeValue v) {
  if (!ok_) return;
  // The parse has checked every scalar; what is left to check is names given twice.
  switch (v.type()) {
    case Type::ARRAY: {
      const simdjson::dom::array array = v.get_array().value_unsafe();
      for (const TapeValue item : array) {
        if (!tick()) return;
        skip(item);
        if (!ok_) return;
      }
      return;
    }
    case Type::OBJECT: {
      const simdjson::dom::object object = v.get_object().value_unsafe();
      Names names(*this, object);
      if (!ok_) return;
      for (const simdjson::dom::key_value_pair m : object) {
        if (!tick() || !names.insert(m.key)) return;
        skip(m.value);
        if (!ok_) return;
      }
      return;
    }
    default:
      return;
  }
}

bool readTapeDocument(std::string_view text,
                      const std::function<void(TapeReader&, TapeValue)>& read,
                      const ReadLimits* limits) {
  if (text.size() > kLargestText || mayHoldMinusZero(text)) return false;
  thread_local std::unique_ptr<TapeBuffers> kept;
  if (!kept) {
    kept = std::make_unique<TapeBuffers>();
    kept->padded = simdjson::padded_string(kLargestText + kCopyAlign);
    // The tape reader nests as deep as `Reader` does, and no deeper.
    if (kept->padded.data() == nullptr ||
        kept->parser.allocate(4096, kMaxDepth) != simdjson::SUCCESS) {
      kept.reset();
      return false;
    }
  }
  // The copy gives simdjson the padding it reads past the end; the text is taken by its length.
  // It starts at the text's own offset within 64 bytes: a copy whose target runs a few bytes
  // ahead of its source takes the CPU's string move about 18 times as long (9 us, not 0.5 us,
  // for 26 KB), and where a body lands is up to the allocator.
  char* const base = kept->padded.data();
  char* const copy =
      base +
      ((reinterpret_cast<std::uintptr_t>(text.data()) - reinterpret_cast<std::uintptr_t>(base)) &
       (kCopyAlign - 1));
  std::memcpy(copy, text.data(), text.size());
  std::memset(copy + text.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  if (kept->parser.parse(copy, text.size(), false).get(root) != simdjson::SUCCESS ||
      root.type() != simdjson::dom::element_type::OBJECT) {
    return false;
  }
  TapeReader reader(budgetFor(text.size()), limits);
  read(reader, root);
  return reader.ok();
}

}  // namespace norve::detail
