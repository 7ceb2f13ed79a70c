#include "json_reader.hpp"

#include <algorithm>
#include <cmath>

namespace norve::detail {
namespace {

constexpr int maxDepth = 1000;

// Nesting depth of the document, counted outside strings; parsing stops being worth it (and the
// recursive walks over the result would risk the stack) beyond `maxDepth`.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A number as a 64-bit float. The parser keeps non-negative integers unsigned, so a signed zero
// integer can only have been written "-0": it reads as negative zero, as the writer wrote it.
double toDouble(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0) return -0.0;
  return v.get<double>();
}

}  // namespace

Result<Value> parseJson(std::string_view text) {
  if (tooDeep(text)) return Error::Plain("json: exceeded max depth");
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    return Error::Plain(e.what());
  }
}

void numbersToFloat(Value& value) {
  switch (value.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      value = toDouble(value);
      break;
    case Value::value_t::array:
    case Value::value_t::object:
      for (Value& element : value) numbersToFloat(element);
      break;
    default:
      break;
  }
}

ObjectReader::ObjectReader(const Value& object, std::string& error, std::string_view recordName)
    : object_(object.is_object() ? &object : nullptr), error_(error), recordName_(recordName) {}

const Value* ObjectReader::member(const char* name) const {
  if (object_ == nullptr || !ok()) return nullptr;
  auto it = object_->find(name);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

void ObjectReader::wrongKind(const char* name, const Value& v, std::string_view type) {
  if (!ok()) return;
  std::string kind = v.is_number() ? "number" : v.type_name();
  if (v.is_number()) kind += " " + v.dump();
  error_ = "json: cannot unmarshal " + kind + " into field " + std::string(recordName_) + "." +
           name + " of type " + std::string(type);
}

void ObjectReader::text(const char* name, std::string& out) {
  const Value* v = member(name);
  if (v == nullptr) return;
  if (!v->is_string()) return wrongKind(name, *v, "string");
  out = v->get_ref<const std::string&>();
}

void ObjectReader::optionalText(const char* name, std::optional<std::string>& out) {
  const Value* v = member(name);
  if (v == nullptr) return;
  if (!v->is_string()) return wrongKind(name, *v, "string");
  out = v->get_ref<const std::string&>();
}

void ObjectReader::float64(const char* name, double& out) {
  const Value* v = member(name);
  if (v == nullptr) return;
  if (!v->is_number()) return wrongKind(name, *v, "float64");
  out = toDouble(*v);
}

void ObjectReader::float32List(const char* name, std::vector<float>& out) {
  const Value* v = member(name);
  if (v == nullptr) return;
  if (!v->is_array()) return wrongKind(name, *v, "[]float32");
  out.clear();
  out.reserve(v->size());
  for (const Value& element : *v) {
    if (element.is_null()) {
      out.push_back(0.0f);
      continue;
    }
    if (!element.is_number()) return wrongKind(name, element, "float32");
    double d = toDouble(element);
    // Numbers that round to the largest float (such as "3.4028235e+38", as the writer puts it)
    // still fit; from the midpoint between it and 2^128 on, they round to infinity.
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    if (!(std::fabs(d) < 0x1.ffffffp127)) return wrongKind(name, element, "float32");
    out.push_back(static_cast<float>(std::clamp(d, -kFloatMax, kFloatMax)));
  }
}

void ObjectReader::any(const char* name, Value& out) {
  const Value* v = member(name);
  if (v == nullptr) return;
  out = *v;
  numbersToFloat(out);
}

}  // namespace norve::detail
