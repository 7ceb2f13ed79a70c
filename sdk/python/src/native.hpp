// What the parts of the extension module norve._native share: the Python classes the pure-Python
// layer defines (records as frozen dataclasses with slots, the exceptions), and the conversions
// between them and the SDK's C++ types. Everything here runs with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <norve/norve.hpp>

namespace norve_python {

namespace py = pybind11;

// A record class of the pure-Python layer: a frozen dataclass with __slots__, built and read slot
// by slot (the way its own __init__ would, minus the per-field object.__setattr__), so that a
// 50-claim analysis becomes Python objects at a fraction of the cost of keyword calls.
class RecordType {
 public:
  // Binds `cls`, whose slots are `fields` in the order Make takes them.
  void Bind(py::handle cls, std::initializer_list<const char*> fields);
  bool Check(PyObject* o) const { return type_ != nullptr && PyObject_TypeCheck(o, type_); }
  const char* name() const { return type_ == nullptr ? "?" : type_->tp_name; }
  // A new instance holding `values` (new references, stolen; a null one means a Python error is
  // set, and throws it).
  py::object Make(std::initializer_list<PyObject*> values) const;
  // Field `i` of `o` (borrowed); `o` must pass Check.
  PyObject* Get(PyObject* o, std::size_t i) const;
  // The same, named for messages.
  const char* field(std::size_t i) const { return names_[i].c_str(); }

 private:
  PyTypeObject* type_ = nullptr;
  std::vector<Py_ssize_t> offsets_;
  std::vector<std::string> names_;
};

// norve.Signer: the SDK's signer, shared with every client made with it.
struct PySigner {
  std::shared_ptr<const norve::Signer> signer;
};

// The classes of the pure-Python layer, handed over once by norve/__init__.py.
struct Classes {
  RecordType object_value, signature_entry, assertion, source_summary, agent_summary, claim_summary,
      skeptic_result, exchange_info, retry_policy;
  py::object error, validation_error, api_error;
  std::vector<py::object> codes;  // norve.ErrorCode members, in norve::ErrorCode order
  py::object report_exchanges;    // report_exchanges(on_exchange, [ExchangeInfo]): calls, logs
  py::object thread_future;       // concurrent.futures.Future subclass of the sync client
  py::object loop_future;         // asyncio.Future subclass of norve.aio
};
Classes& classes();

// Conversions. Those to C++ raise TypeError or ValueError (as error_already_set) for input that
// is not what the record says.
norve::Value ToValue(py::handle v);
py::object FromValue(const norve::Value& v);
norve::ObjectValue ToObjectValue(py::handle o);
py::object FromObjectValue(const norve::ObjectValue& o);
norve::SignatureEntry ToSignatureEntry(py::handle o);
py::object FromSignatureEntry(const norve::SignatureEntry& e);
norve::Assertion ToAssertion(py::handle o);
py::object FromAssertion(const norve::Assertion& a);
norve::SkepticResult ToSkepticResult(py::handle o);
py::object FromSkepticResult(const norve::SkepticResult& r);
py::object FromExchangeInfo(const norve::ExchangeInfo& x);
std::vector<norve::Assertion> ToAssertions(py::handle list);

// Text from the SDK or the server as str: bytes that are not UTF-8 (a peer may send any) are kept
// as surrogate escapes, never an error of their own.
py::object PyText(std::string_view s);

// The exception instance for `e`: norve.ValidationError, norve.APIError or norve.Error, its text
// the SDK's exactly.
py::object MakeError(const norve::Error& e);
// Raises MakeError(e) (sets it and throws error_already_set).
[[noreturn]] void Raise(const norve::Error& e);
py::object CodeOf(norve::ErrorCode code);

// Seconds as a Python float to whole milliseconds: a positive value below one millisecond is one
// millisecond (never zero, which the SDK refuses), NaN and the infinities are ValueError.
std::chrono::milliseconds ToMillis(double seconds, const char* what);

}  // namespace norve_python
