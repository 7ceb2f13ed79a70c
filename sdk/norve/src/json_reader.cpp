#include "json_reader.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <map>

#include "json_number.hpp"
#include "json_writer.hpp"
#include "out_of_memory.hpp"

namespace norve::detail {
namespace {

namespace od = simdjson::ondemand;

std::string simdjsonError(simdjson::error_code code) {
  return std::string("json: ") + simdjson::error_message(code);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A token as simdjson gives it runs on to the next token; the spaces after it are not part of it.
std::string_view trimmed(std::string_view token) {
  while (!token.empty() && isSpace(token.back())) token.remove_suffix(1);
  return token;
}

// The kind of value a token starts, as the messages name it.
std::string_view kindOf(std::string_view token) {
  if (token.empty()) return "value";
  switch (token[0]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// The first '"' or '\\' at or after `p`, eight bytes at a time. A string token always closes
// with a quote inside the padded text, and the padding covers the bytes read past it.
const std::uint8_t* quoteOrBackslash(const std::uint8_t* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  for (;; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    // A byte of `quote` or `backslash` is zero where `word` holds that character; the lowest
    // flagged byte is exact (false flags can only follow a true one).
    std::uint64_t found =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
    if (found != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + (std::countr_zero(found) >> 3);
      } else {
        return p + (std::countl_zero(found) >> 3);
      }
    }
  }
}

bool isNumberStart(char c) {
  return c == '-' || (c >= '0' && c <= '9');
}

// simdjson's string kernel for this CPU, chosen once at run time: the same implementation that
// finds the structure of every text. Null when it cannot be made (out of memory).
const simdjson::internal::dom_parser_implementation* stringKernel() {
  static const std::unique_ptr<simdjson::internal::dom_parser_implementation> kernel = [] {
    std::unique_ptr<simdjson::internal::dom_parser_implementation> k;
    if (simdjson::get_active_implementation()->create_dom_parser_implementation(64, 8, k) !=
        simdjson::SUCCESS) {
      k.reset();
    }
    return k;
  }();
  return kernel.get();
}

// `name` quoted for a message, cut short when long.
std::string quotedName(std::string_view name) {
  constexpr std::size_t kLongest = 100;
  std::string out;
  JsonWriter w(out);
  w.string(name.substr(0, kLongest));
  if (name.size() > kLongest) out.insert(out.size() - 1, "...");
  return out;
}

}  // namespace

bool MemberNames::insertMany(std::string_view name) {
  if (many_) return many_->insert(name).second;
  // Many members: a set keeps each check constant, so a huge object cannot cost its square.
  many_ = std::make_unique<std::unordered_set<std::string_view>>(
      shared_.begin() + static_cast<std::ptrdiff_t>(start_), shared_.end());
  return many_->insert(name).second;
}

void Reader::fail(std::string message, ErrorCode code) {
  if (!ok()) return;
  error_ = message.empty() ? "json: invalid value" : std::move(message);
  code_ = code;
}

void Reader::fail(simdjson::error_code code) {
  fail(simdjsonError(code));
}

bool Reader::charge(std::size_t bytes) {
  if (bytes <= budget_) {
    budget_ -= bytes;
    return true;
  }
  fail("json: the text decodes to more than " + std::to_string(kDecodedBytesPerByte) +
           " bytes of records per byte of text",
       ErrorCode::ReplyTooLarge);
  return false;
}

bool Reader::inTime() {
  if (limits_->stop.stop_requested()) {
    fail("context canceled", ErrorCode::Cancelled);
    return false;
  }
  if (std::chrono::steady_clock::now() >= limits_->deadline) {
    fail("context deadline exceeded", ErrorCode::DeadlineExceeded);
    return false;
  }
  return true;
}

bool Reader::enter() {
  if (++depth_ > kMaxDepth) {
    fail("json: exceeded max depth");
    return false;
  }
  return true;
}

std::string_view Reader::token(JsonValue& v) {
  return trimmed(v.raw_json_token());
}

bool Reader::null(JsonValue& v, std::string_view t) {
  if (t.empty() || t[0] != 'n') return false;
  if (t != "null") {
    fail(simdjson::N_ATOM_ERROR);
    return true;  // failed, so no caller goes on
  }
  (void)v;  // a scalar left unread is stepped over by its container
  return true;
}

void Reader::wrongKind(std::string_view t, const char* field, std::string_view type) {
  if (!ok()) return;
  std::string kind(kindOf(t));
  if (kind == "number") kind.append(" ").append(t);
  fail("json: cannot unmarshal " + kind + " into field " + field + " of type " + std::string(type));
}

std::string_view Reader::numberLiteral(JsonValue& v, std::string_view t, const char* field,
                                       std::string_view type) {
  (void)v;
  if (t.empty() || !isNumberStart(t[0])) {
    wrongKind(t, field, type);
    return {};
  }
  if (!isJsonNumber(t)) {
    fail("json: invalid number literal " + std::string(t));
    return {};
  }
  return t;
}

bool Reader::unescape(const std::uint8_t* src, std::string_view& out) {
  if (next_ == nullptr) {
    // Unescaped strings never outgrow their escaped form; the kernel may write a block past each.
    strings_.resize(textSize_ + 2 * simdjson::SIMDJSON_PADDING);
    next_ = reinterpret_cast<std::uint8_t*>(strings_.data());
  }
  const simdjson::internal::dom_parser_implementation* kernel = stringKernel();
  std::uint8_t* end = kernel != nullptr ? kernel->parse_string(src, next_) : nullptr;
  if (end == nullptr) {
    fail(simdjson::STRING_ERROR);
    return false;
  }
  out =
      std::string_view(reinterpret_cast<const char*>(next_), static_cast<std::size_t>(end - next_));
  next_ = end;
  return true;
}

bool Reader::string(JsonValue& v, std::string_view t, std::string_view& out) {
  // The value is stepped over as a string: left unread, its container would skip it by counting
  // brackets alone, and take `"a":"b":"c",]` for members.
  od::raw_json_string raw;
  if (auto e = v.get_raw_json_string().get(raw)) {
    fail(e);
    return false;
  }
  // The token runs from its opening quote to its closing one. Most texts (ids, hashes, words)
  // hold no escape: they are used where they lie.
  const std::string_view inside = t.substr(1, t.size() - 2);
  if (std::memchr(inside.data(), '\\', inside.size()) == nullptr) {
    out = inside;
    return true;
  }
  return unescape(reinterpret_cast<const std::uint8_t*>(inside.data()), out);
}

bool Reader::key(od::field& f, std::string_view& out) {
  // A key is a string token like any other; unescaped the same way.
  const auto* src = reinterpret_cast<const std::uint8_t*>(f.key().raw());
  const std::uint8_t* p = quoteOrBackslash(src);
  if (*p == '"') {
    out = std::string_view(reinterpret_cast<const char*>(src), static_cast<std::size_t>(p - src));
    return true;
  }
  return unescape(src, out);
}

bool Reader::uniqueName(MemberNames& names, std::string_view name) {
  if (names.insert(name)) return true;
  fail("json: duplicate member " + quotedName(name));
  return false;
}

bool Reader::textField(JsonValue& v, const char* field, std::string_view& out) {
  if (!ok()) return false;
  std::string_view t = token(v);
  if (t.empty() || t[0] != '"') {
    if (!null(v, t)) wrongKind(t, field, "string");
    return false;
  }
  return string(v, t, out) && charge(heapBytes(out.size()));
}

void Reader::text(JsonValue v, const char* field, std::string& out) {
  std::string_view s;
  if (textField(v, field, s)) out.assign(s);
}

void Reader::optionalText(JsonValue v, const char* field, std::optional<std::string>& out) {
  std::string_view s;
  if (textField(v, field, s)) out.emplace(s);
}

void Reader::float64(JsonValue v, const char* field, double& out) {
  if (!ok()) return;
  std::string_view t = token(v);
  if (null(v, t)) return;
  std::string_view literal = numberLiteral(v, t, field, "float64");
  if (literal.empty()) return;
  if (!parseFloat64(literal, out)) wrongKind(literal, field, "float64");
}

void Reader::float32List(JsonValue v, const char* field, std::vector<float>& out) {
  if (!ok()) return;
  std::string_view t = token(v);
  if (t.empty() || t[0] != '[') {
    if (null(v, t)) return;
    return wrongKind(t, field, "[]float32");
  }
  od::array array;
  if (auto e = v.get_array().get(array)) return fail(e);
  out.clear();
  for (auto element : array) {
    JsonValue item;
    if (auto e = std::move(element).get(item)) return fail(e);
    if (!tick() || !growFor(out)) return;
    std::string_view it = token(item);
    if (null(item, it)) {
      if (!ok()) return;
      out.push_back(0.0f);
      continue;
    }
    std::string_view literal = numberLiteral(item, it, field, "float32");
    if (literal.empty()) return;
    // Numbers that round to the largest float (such as "3.4028235e+38", as the writer puts it)
    // still fit; from the midpoint between it and 2^128 on, they do not.
    float f = 0;
    if (!parseFloat32(literal, f)) return wrongKind(literal, field, "float32");
    out.push_back(f);
  }
}

void Reader::any(JsonValue v, const char* field, Value& out) {
  (void)field;  // any JSON value fits, so no message names the field
  if (!ok()) return;
  anyAt(v, out);
}

void Reader::anyAt(JsonValue v, Value& out) {
  std::string_view t = token(v);
  if (t.empty()) return fail(simdjson::TAPE_ERROR);
  switch (t[0]) {
    case 'n':
      if (null(v, t)) out = nullptr;
      return;
    case 't':
    case 'f': {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return fail(e);
      out = b;
      return;
    }
    case '"': {
      std::string_view s;
      if (!string(v, t, s) || !charge(sizeof(std::string) + heapBytes(s.size()))) return;
      out = std::string(s);
      return;
    }
    case '[': {
      od::array array;
      if (auto e = v.get_array().get(array)) return fail(e);
      if (!enter() || !charge(sizeof(Value::array_t))) return;
      out = Value::array();
      auto& elements = out.get_ref<Value::array_t&>();
      for (auto element : array) {
        JsonValue item;
        if (auto e = std::move(element).get(item)) return fail(e);
        if (!tick() || !growFor(elements)) return;
        anyAt(item, elements.emplace_back());
        if (!ok()) return;
      }
      leave();
      return;
    }
    case '{': {
      od::object object;
      if (auto e = v.get_object().get(object)) return fail(e);
      if (!enter() || !charge(sizeof(Value::object_t))) return;
      out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      for (auto m : object) {
        od::field f;
        std::string_view name;
        if (auto e = std::move(m).get(f)) return fail(e);
        if (!tick() || !key(f, name)) return;
        // A tree node: the key, the value and the links between them.
        constexpr std::size_t kNode = sizeof(std::string) + sizeof(Value) + 4 * sizeof(void*);
        if (!charge(kNode + heapBytes(name.size()))) return;
        auto [at, inserted] = members.try_emplace(std::string(name));
        if (!inserted) return fail("json: duplicate member " + quotedName(name));
        anyAt(f.value(), at->second);
        if (!ok()) return;
      }
      leave();
      return;
    }
    default: {
      std::string_view literal = numberLiteral(v, t, "value", "float64");
      if (literal.empty()) return;
      double d = 0;
      if (!parseFloat64(literal, d)) {
        return fail("json: cannot unmarshal number " + std::string(literal) + " into a float64");
      }
      out = d;
      return;
    }
  }
}

void Reader::skip(JsonValue v) {
  if (!ok()) return;
  std::string_view t = token(v);
  if (t.empty()) return fail(simdjson::TAPE_ERROR);
  switch (t[0]) {
    case 'n':
      (void)null(v, t);
      return;
    case 't':
    case 'f':
      if (t != "true" && t != "false") fail(simdjson::T_ATOM_ERROR);
      return;
    case '"': {
      std::string_view s;  // unescaped only to check the escapes
      (void)string(v, t, s);
      return;
    }
    case '[': {
      od::array array;
      if (auto e = v.get_array().get(array)) return fail(e);
      if (!enter()) return;
      for (auto element : array) {
        JsonValue item;
        if (auto e = std::move(element).get(item)) return fail(e);
        if (!tick()) return;
        skip(item);
        if (!ok()) return;
      }
      leave();
      return;
    }
    case '{': {
      od::object object;
      if (auto e = v.get_object().get(object)) return fail(e);
      if (!enter()) return;
      MemberNames names(names_);
      for (auto m : object) {
        od::field f;
        std::string_view name;
        if (auto e = std::move(m).get(f)) return fail(e);
        if (!tick() || !key(f, name) || !uniqueName(names, name)) return;
        skip(f.value());
        if (!ok()) return;
      }
      leave();
      return;
    }
    default:
      (void)numberLiteral(v, t, "", "");  // checked, never converted
      return;
  }
}

namespace {

constexpr const char* kTrailingText = "json: invalid character after top-level value";

// One thread's parser, padded copy of the text and room for unescaped strings, kept between reads
// so that a read allocates only for the record it fills. Texts above `kKeptCapacity` get their
// own, dropped afterwards.
constexpr std::size_t kKeptCapacity = std::size_t(256) << 10;

struct ParseBuffers {
  od::parser parser;
  std::string padded;
  std::string strings;
};

// Where the array or object that `text` opens with closes (one past its bracket), or npos when
// it does not close or `text` opens with something else. Brackets are only counted, not matched:
// this serves to name an error, after the parser has refused the text.
std::size_t containerEnd(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || (text[i] != '{' && text[i] != '[')) {
    return std::string_view::npos;
  }
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Parses the whole of `text` and hands the top-level value to `use(reader, document)`; then
// insists that nothing but whitespace follows it.
template <class Use>
Result<void> withDocument(std::string_view text, Use use, const ReadLimits* limits) {
  thread_local ParseBuffers kept;
  std::optional<ParseBuffers> own;
  ParseBuffers& buffers = text.size() <= kKeptCapacity ? kept : own.emplace();

  // simdjson reads up to SIMDJSON_PADDING bytes past the end; the copy gives it room. The text is
  // taken by its length, so a zero byte is just another byte.
  buffers.padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(buffers.padded.data(), text.data(), text.size());
  std::memset(buffers.padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  od::document doc;
  if (auto e = buffers.parser.iterate(buffers.padded.data(), text.size(), buffers.padded.size())
                   .get(doc)) {
    return Error::Plain(
        e == simdjson::EMPTY ? "json: unexpected end of JSON input" : simdjsonError(e),
        e == simdjson::MEMALLOC ? ErrorCode::Internal : ErrorCode::InvalidReply);
  }
  Reader reader(buffers.strings, text.size(), budgetFor(text.size()), limits);
  use(reader, doc);
  if (!reader.ok()) {
    // simdjson refuses text after a top-level array or object as an unclosed one; say what it is.
    if (reader.error() == simdjsonError(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)) {
      std::size_t end = containerEnd(text);
      if (end != std::string_view::npos &&
          text.find_first_not_of(" \t\r\n", end) != std::string_view::npos) {
        return Error::Plain(kTrailingText, ErrorCode::InvalidReply);
      }
    }
    return Error::Plain(reader.error(), reader.errorCode());
  }
  const char* at = nullptr;
  if (doc.current_location().get(at) != simdjson::OUT_OF_BOUNDS) {
    return Error::Plain(kTrailingText, ErrorCode::InvalidReply);
  }
  return {};
}

// The same, with running out of memory (here or in what `use` fills) returned as an error.
template <class Use>
Result<void> guardedDocument(std::string_view text, Use use, const ReadLimits* limits = nullptr) {
  return returningOutOfMemory([&] { return withDocument(text, use, limits); });
}

// The top-level array or object as a value. simdjson checks that a document's structure cannot
// lead its iteration past the end only when the top level is entered as a document's array or
// object; that check is made first, then the document starts over to hand out the value.
simdjson::simdjson_result<JsonValue> topLevelContainer(od::document& doc) {
  od::json_type t;
  if (auto e = doc.type().get(t)) return e;
  if (t == od::json_type::object) {
    od::object object;
    if (auto e = doc.get_object().get(object)) return e;
  } else {
    od::array array;
    if (auto e = doc.get_array().get(array)) return e;
  }
  doc.rewind();
  return doc.get_value();
}

std::string_view kindName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

}  // namespace

Result<void> readDocument(std::string_view text,
                          const std::function<void(Reader&, JsonValue)>& read,
                          const ReadLimits* limits) {
  return guardedDocument(
      text,
      [&](Reader& r, od::document& doc) {
        od::json_type t;
        if (auto e = doc.type().get(t)) return r.fail(e);
        if (t == od::json_type::null) {
          bool isNull = false;
          if (doc.is_null().get(isNull) != simdjson::SUCCESS || !isNull)
            r.fail(simdjson::N_ATOM_ERROR);
          return;
        }
        if (t != od::json_type::object) {
          return r.fail("json: cannot unmarshal " + std::string(kindName(t)) + " into object");
        }
        JsonValue v;
        if (auto e = topLevelContainer(doc).get(v)) return r.fail(e);
        read(r, v);
      },
      limits);
}

Result<Value> readValue(std::string_view text) {
  // A lone number: the whole text, give or take the spaces around it.
  std::string_view number = text;
  while (!number.empty() && isSpace(number.front())) number.remove_prefix(1);
  number = trimmed(number);
  if (!number.empty() && isNumberStart(number[0]) &&
      number.find_first_of(" \t\r\n") == std::string_view::npos) {
    double d = 0;
    if (!parseFloat64(number, d)) {
      return Error::Plain("json: invalid number literal " + std::string(number),
                          ErrorCode::InvalidReply);
    }
    return Value(d);
  }
  Value out;
  auto ok = guardedDocument(text, [&](Reader& r, od::document& doc) {
    od::json_type t;
    if (auto e = doc.type().get(t)) return r.fail(e);
    if (t == od::json_type::array || t == od::json_type::object) {
      JsonValue v;
      if (auto e = topLevelContainer(doc).get(v)) return r.fail(e);
      return r.any(v, "value", out);
    }
    // A scalar document cannot be had as a value; its single token is read on its own.
    switch (t) {
      case od::json_type::null: {
        bool isNull = false;
        if (doc.is_null().get(isNull) != simdjson::SUCCESS || !isNull) {
          r.fail(simdjson::N_ATOM_ERROR);
        }
        out = nullptr;
        return;
      }
      case od::json_type::boolean: {
        bool b = false;
        if (auto e = doc.get_bool().get(b)) return r.fail(e);
        out = b;
        return;
      }
      case od::json_type::string: {
        std::string_view s;
        if (auto e = doc.get_string().get(s)) return r.fail(e);
        out = std::string(s);
        return;
      }
      default: {
        // A number alone is read by hand, before this (see above); one here has text after it.
        std::string_view token;
        if (auto e = doc.raw_json_token().get(token)) return r.fail(e);
        token = trimmed(token);
        double d = 0;
        if (!isJsonNumber(token) || doc.get_double().get(d) != simdjson::SUCCESS) {
          return r.fail("json: invalid number literal " + std::string(token));
        }
        return;
      }
    }
  });
  if (!ok) return ok.error();
  return out;
}

}  // namespace norve::detail
