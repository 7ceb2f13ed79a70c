#include "json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace norve::detail {
namespace {

namespace od = simdjson::ondemand;

std::string simdjsonError(simdjson::error_code code) {
  return std::string("json: ") + simdjson::error_message(code);
}

// Whether `t` is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// A token as simdjson gives it runs on to the next token; the spaces after it are not part of it.
std::string_view trimmed(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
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

// One thread's parser and padded copy of the text, kept between reads so that a read allocates
// only for the record it fills. Texts above `kKeptCapacity` get their own, dropped afterwards.
constexpr std::size_t kKeptCapacity = std::size_t(256) << 10;

struct ParseBuffers {
  od::parser parser;
  std::string padded;
};

}  // namespace

void Reader::fail(std::string message) {
  if (ok()) error_ = message.empty() ? "json: invalid value" : std::move(message);
}

void Reader::fail(simdjson::error_code code) {
  fail(simdjsonError(code));
}

bool Reader::enter() {
  if (++depth_ > kMaxDepth) {
    fail("json: exceeded max depth");
    return false;
  }
  return true;
}

bool Reader::null(JsonValue& v) {
  bool isNull = false;
  if (v.is_null().get(isNull) != simdjson::SUCCESS) return false;
  return isNull;
}

void Reader::wrongKind(JsonValue& v, const char* field, std::string_view type) {
  if (!ok()) return;
  od::json_type t;
  if (auto e = v.type().get(t)) return fail(e);
  std::string kind(kindName(t));
  if (t == od::json_type::number) {
    kind.append(" ").append(trimmed(v.raw_json_token()));
  }
  fail("json: cannot unmarshal " + kind + " into field " + field + " of type " + std::string(type));
}

std::string_view Reader::numberLiteral(JsonValue& v, const char* field, std::string_view type) {
  od::json_type t;
  if (auto e = v.type().get(t)) {
    fail(e);
    return {};
  }
  if (t != od::json_type::number) {
    wrongKind(v, field, type);
    return {};
  }
  std::string_view token = trimmed(v.raw_json_token());
  if (!isJsonNumber(token)) {
    fail("json: invalid number literal " + std::string(token));
    return {};
  }
  return token;
}

void Reader::text(JsonValue v, const char* field, std::string& out) {
  if (!ok() || null(v)) return;
  std::string_view s;
  if (auto e = v.get_string().get(s)) {
    return e == simdjson::INCORRECT_TYPE ? wrongKind(v, field, "string") : fail(e);
  }
  out.assign(s);
}

void Reader::optionalText(JsonValue v, const char* field, std::optional<std::string>& out) {
  if (!ok() || null(v)) return;
  std::string_view s;
  if (auto e = v.get_string().get(s)) {
    return e == simdjson::INCORRECT_TYPE ? wrongKind(v, field, "string") : fail(e);
  }
  out.emplace(s);
}

void Reader::float64(JsonValue v, const char* field, double& out) {
  if (!ok() || null(v)) return;
  if (numberLiteral(v, field, "float64").empty()) return;
  double d = 0;
  if (v.get_double().get(d) != simdjson::SUCCESS) return wrongKind(v, field, "float64");
  out = d;
}

void Reader::float32List(JsonValue v, const char* field, std::vector<float>& out) {
  if (!ok() || null(v)) return;
  od::array array;
  if (auto e = v.get_array().get(array)) {
    return e == simdjson::INCORRECT_TYPE ? wrongKind(v, field, "[]float32") : fail(e);
  }
  out.clear();
  for (auto element : array) {
    JsonValue item;
    if (auto e = std::move(element).get(item)) return fail(e);
    if (null(item)) {
      out.push_back(0.0f);
      continue;
    }
    double d = 0;
    if (numberLiteral(item, field, "float32").empty()) return;
    // Numbers that round to the largest float (such as "3.4028235e+38", as the writer puts it)
    // still fit; from the midpoint between it and 2^128 on, they round to infinity.
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    if (item.get_double().get(d) != simdjson::SUCCESS || !(std::fabs(d) < 0x1.ffffffp127)) {
      return wrongKind(item, field, "float32");
    }
    out.push_back(static_cast<float>(std::clamp(d, -kFloatMax, kFloatMax)));
  }
}

void Reader::any(JsonValue v, const char* field, Value& out) {
  (void)field;  // any JSON value fits, so no message names the field
  if (!ok()) return;
  anyAt(v, out);
}

void Reader::anyAt(JsonValue v, Value& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return fail(e);
  switch (t) {
    case od::json_type::null: {
      if (!null(v)) return fail(simdjson::N_ATOM_ERROR);
      out = nullptr;
      return;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return fail(e);
      out = b;
      return;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return fail(e);
      out = std::string(s);
      return;
    }
    case od::json_type::number: {
      std::string_view literal = numberLiteral(v, "value", "float64");
      if (literal.empty()) return;
      double d = 0;
      if (v.get_double().get(d) != simdjson::SUCCESS) {
        return fail("json: cannot unmarshal number " + std::string(literal) + " into a float64");
      }
      out = d;
      return;
    }
    case od::json_type::array: {
      od::array array;
      if (auto e = v.get_array().get(array)) return fail(e);
      if (!enter()) return;
      out = Value::array();
      for (auto element : array) {
        JsonValue item;
        if (auto e = std::move(element).get(item)) return fail(e);
        Value x;
        anyAt(item, x);
        if (!ok()) return;
        out.push_back(std::move(x));
      }
      leave();
      return;
    }
    case od::json_type::object: {
      od::object object;
      if (auto e = v.get_object().get(object)) return fail(e);
      if (!enter()) return;
      out = Value::object();
      for (auto m : object) {
        od::field f;
        std::string_view key;
        if (auto e = std::move(m).get(f)) return fail(e);
        if (auto e = f.unescaped_key().get(key)) return fail(e);
        Value x;
        anyAt(f.value(), x);
        if (!ok()) return;
        out[std::string(key)] = std::move(x);  // the last of a repeated key wins
      }
      leave();
      return;
    }
  }
}

void Reader::skip(JsonValue v) {
  if (!ok()) return;
  od::json_type t;
  if (auto e = v.type().get(t)) return fail(e);
  switch (t) {
    case od::json_type::null:
      if (!null(v)) fail(simdjson::N_ATOM_ERROR);
      return;
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) fail(e);
      return;
    }
    case od::json_type::string: {
      std::string_view s;  // unescaped only to check the escapes
      if (auto e = v.get_string().get(s)) fail(e);
      return;
    }
    case od::json_type::number:
      (void)numberLiteral(v, "", "");  // checked, never converted
      return;
    case od::json_type::array: {
      od::array array;
      if (auto e = v.get_array().get(array)) return fail(e);
      if (!enter()) return;
      for (auto element : array) {
        JsonValue item;
        if (auto e = std::move(element).get(item)) return fail(e);
        skip(item);
        if (!ok()) return;
      }
      leave();
      return;
    }
    case od::json_type::object: {
      od::object object;
      if (auto e = v.get_object().get(object)) return fail(e);
      if (!enter()) return;
      for (auto m : object) {
        od::field f;
        std::string_view key;
        if (auto e = std::move(m).get(f)) return fail(e);
        if (auto e = f.unescaped_key().get(key)) return fail(e);
        skip(f.value());
        if (!ok()) return;
      }
      leave();
      return;
    }
  }
}

namespace {

constexpr const char* kTrailingText = "json: invalid character after top-level value";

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

// Parses the whole of `text` and hands the top-level value to `use(document)`; then insists that
// nothing but whitespace follows it.
template <class Use>
Result<void> withDocument(std::string_view text, Use use) {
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
    return Error::Plain(e == simdjson::EMPTY ? "json: unexpected end of JSON input"
                                             : simdjsonError(e));
  }
  Reader reader;
  use(reader, doc);
  if (!reader.ok()) {
    // simdjson refuses text after a top-level array or object as an unclosed one; say what it is.
    if (reader.error() == simdjsonError(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)) {
      std::size_t end = containerEnd(text);
      if (end != std::string_view::npos &&
          text.find_first_not_of(" \t\r\n", end) != std::string_view::npos) {
        return Error::Plain(kTrailingText);
      }
    }
    return Error::Plain(reader.error());
  }
  const char* at = nullptr;
  if (doc.current_location().get(at) != simdjson::OUT_OF_BOUNDS) {
    return Error::Plain(kTrailingText);
  }
  return {};
}

}  // namespace

namespace {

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

}  // namespace

Result<void> readDocument(std::string_view text,
                          const std::function<void(Reader&, JsonValue)>& read) {
  return withDocument(text, [&](Reader& r, od::document& doc) {
    od::json_type t;
    if (auto e = doc.type().get(t)) return r.fail(e);
    if (t == od::json_type::null) {
      bool isNull = false;
      if (doc.is_null().get(isNull) != simdjson::SUCCESS || !isNull) r.fail(simdjson::N_ATOM_ERROR);
      return;
    }
    if (t != od::json_type::object) {
      return r.fail("json: cannot unmarshal " + std::string(kindName(t)) + " into object");
    }
    JsonValue v;
    if (auto e = topLevelContainer(doc).get(v)) return r.fail(e);
    read(r, v);
  });
}

Result<Value> readValue(std::string_view text) {
  Value out;
  auto ok = withDocument(text, [&](Reader& r, od::document& doc) {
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
        std::string_view token;
        if (auto e = doc.raw_json_token().get(token)) return r.fail(e);
        token = trimmed(token);
        double d = 0;
        if (!isJsonNumber(token) || doc.get_double().get(d) != simdjson::SUCCESS) {
          return r.fail("json: invalid number literal " + std::string(token));
        }
        out = d;
        return;
      }
    }
  });
  if (!ok) return ok.error();
  return out;
}

}  // namespace norve::detail
