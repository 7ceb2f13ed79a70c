// Records between Python and the SDK: dataclass slots to C++ fields and back.
#include "native.hpp"

#include <structmember.h>

#include <cmath>
#include <limits>
#include <string_view>

namespace norve_python {

namespace {

constexpr int kMaxDepth = 1000;  // as deep as the SDK's reader goes

// Sets Python's error indicator first, because the py::error_already_set constructor picks up the
// pending error. The GIL must be held here, as for any other CPython call.
[[noreturn]] void Throw(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

std::string TypeName(PyObject* o) {
  return Py_TYPE(o)->tp_name;
}

// Returns a copy of slot i, so the result does not depend on the Python string staying alive.
// There is no conversion with str(): any other type raises a TypeError that names the record and
// the field.
std::string ToText(PyObject* o, const RecordType& t, std::size_t i) {
  PyObject* v = t.Get(o, i);
  if (!PyUnicode_Check(v)) {
    Throw(PyExc_TypeError,
          std::string(t.name()) + "." + t.field(i) + " must be str, not " + TypeName(v));
  }
  Py_ssize_t n = 0;
  // The length is asked for so that a string with embedded NUL characters is copied whole. A null
  // result means that the text has no UTF-8 form, such as one with a lone surrogate, and Python's
  // own error is passed on.
  const char* s = PyUnicode_AsUTF8AndSize(v, &n);
  if (s == nullptr) throw py::error_already_set();
  return std::string(s, static_cast<std::size_t>(n));
}

std::optional<std::string> ToOptionalText(PyObject* o, const RecordType& t, std::size_t i) {
  // None becomes nullopt, while an empty str stays a present, empty string. An unset slot is
  // neither: Get raises AttributeError for it.
  if (t.Get(o, i) == Py_None) return std::nullopt;
  return ToText(o, t, i);
}

// A real number: float, int, or anything with __float__ (numpy's scalars among them).
double ToReal(PyObject* v, const std::string& what) {
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  // bool is a subclass of int, so without this test True would be accepted as 1.0.
  if (PyBool_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v)) {
    Throw(PyExc_TypeError, what + " must be a real number, not " + TypeName(v));
  }
  double d = PyFloat_AsDouble(v);
  // -1.0 is both the error marker and a legal result, so it counts as a failure only when a Python
  // error is pending.
  if (d == -1.0 && PyErr_Occurred()) {
    // A TypeError is replaced by one that names the field. Other errors pass through unchanged,
    // such as the OverflowError for an int too large for a double (10**400).
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      Throw(PyExc_TypeError, what + " must be a real number, not " + TypeName(v));
    }
    throw py::error_already_set();
  }
  return d;
}

double ToDouble(PyObject* o, const RecordType& t, std::size_t i) {
  return ToReal(t.Get(o, i), std::string(t.name()) + "." + t.field(i));
}

unsigned long long ToUnsigned(PyObject* o, const RecordType& t, std::size_t i) {
  PyObject* v = t.Get(o, i);
  // True and False pass PyLong_Check, hence the second test. Floats are refused too, so 3.0 is not
  // quietly taken as 3.
  if (!PyLong_Check(v) || PyBool_Check(v)) {
    Throw(PyExc_TypeError,
          std::string(t.name()) + "." + t.field(i) + " must be int, not " + TypeName(v));
  }
  unsigned long long u = PyLong_AsUnsignedLongLong(v);
  // 2**64 - 1 is a valid value and equals the error marker, so the pending error decides. A
  // negative int or one of 2**64 and above ends here with Python's OverflowError.
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return u;
}

long long ToSigned(PyObject* o, const RecordType& t, std::size_t i) {
  PyObject* v = t.Get(o, i);
  if (!PyLong_Check(v) || PyBool_Check(v)) {
    Throw(PyExc_TypeError,
          std::string(t.name()) + "." + t.field(i) + " must be int, not " + TypeName(v));
  }
  long long s = PyLong_AsLongLong(v);
  if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
  return s;
}

// A sequence field (a tuple, a list, or any other iterable such as a numpy array) as a tuple or
// list; the reference is new.
py::object ToSequence(PyObject* o, const RecordType& t, std::size_t i) {
  PyObject* v = t.Get(o, i);
  if (PyTuple_Check(v) || PyList_Check(v)) return py::reinterpret_borrow<py::object>(v);
  PyObject* seq = nullptr;
  // Strings, bytes and dicts are iterable, so PySequence_Fast would accept them and split "abc"
  // into three items. They are kept out and reach the TypeError below with seq still null.
  if (!PyUnicode_Check(v) && !PyBytes_Check(v) && !PyDict_Check(v)) {
    seq = PySequence_Fast(v, "must be a sequence");
  }
  if (seq == nullptr) {
    // Whatever error the iteration raised is dropped in favour of one that names the record and
    // the field. Clearing does nothing when the type was refused without trying.
    PyErr_Clear();
    Throw(PyExc_TypeError,
          std::string(t.name()) + "." + t.field(i) + " must be a sequence, not " + TypeName(v));
  }
  return py::reinterpret_steal<py::object>(seq);
}

// Returns a new reference, or null with a Python error set. Bytes that are not valid UTF-8 do not
// fail the decoding: surrogateescape maps 0xff, for example, to the lone surrogate U+DCFF.
PyObject* Text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
}
PyObject* OptionalText(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return Text(*s);
}

// Has to run before RecordType::Get on the same object: Get reads memory at a slot offset of the
// bound class without looking at the object's type.
void CheckRecord(PyObject* o, const RecordType& t) {
  if (!t.Check(o)) {
    Throw(PyExc_TypeError, std::string("expected norve.") + t.name() + ", got " + TypeName(o));
  }
}

// Converts recursively, with depth counting the containers around v. The limit bounds the C++
// stack and also ends a list that contains itself. Starting from 0, a scalar inside 1000 nested
// lists is at depth 1000 and passes; inside 1001 lists it raises ValueError.
norve::Value ToValueAt(PyObject* v, int depth) {
  if (depth > kMaxDepth) {
    Throw(PyExc_ValueError,
          "norve: value nests deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  if (v == Py_None) return nullptr;
  // Must come before the int test, since bool is a subclass of int and True would otherwise become
  // the number 1.
  if (PyBool_Check(v)) return v == Py_True;
  if (PyLong_Check(v)) {
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(v, &overflow);
    // Zero means that the int fits in a signed 64-bit value. Larger positive ones are tried as
    // unsigned, so 2**63 is stored as uint64, while 2**64 raises OverflowError. Negative overflow
    // has no wider type to go to.
    if (overflow == 0) {
      if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
      return static_cast<std::int64_t>(s);
    }
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(v);
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        throw py::error_already_set();
      }
      return static_cast<std::uint64_t>(u);
    }
    Throw(PyExc_OverflowError, "norve: integer in a value is below -2**63");
  }
  if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
  if (PyUnicode_Check(v)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    if (s == nullptr) throw py::error_already_set();
    return std::string(s, static_cast<std::size_t>(n));
  }
  if (PyDict_Check(v)) {
    // Starting from an explicit object keeps an empty dict an object. The array branch below does
    // the same for an empty list or tuple.
    norve::Value out = norve::Value::object();
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    // key and item are borrowed from the dict, so nothing is released here, even when a nested
    // conversion throws.
    while (PyDict_Next(v, &pos, &key, &item)) {
      if (!PyUnicode_Check(key)) {
        Throw(PyExc_TypeError,
              "norve: keys of an object in a value must be str, not " + TypeName(key));
      }
      Py_ssize_t n = 0;
      const char* k = PyUnicode_AsUTF8AndSize(key, &n);
      if (k == nullptr) throw py::error_already_set();
      out[std::string(k, static_cast<std::size_t>(n))] = ToValueAt(item, depth + 1);
    }
    return out;
  }
  if (PyList_Check(v) || PyTuple_Check(v)) {
    norve::Value out = norve::Value::array();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    PyObject** items = PySequence_Fast_ITEMS(v);
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(ToValueAt(items[i], depth + 1));
    return out;
  }
  Throw(PyExc_TypeError,
        "norve: a value holds JSON only (dict, list, str, int, float, bool, "
        "None), not " +
            TypeName(v));
}

// Returns a new reference, or null with a Python error set, and leaves throwing to the callers.
// That lets a failure deep in a nested value release each partly built container on its way up.
PyObject* FromValueRaw(const norve::Value& v) {
  using T = norve::Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      Py_RETURN_NONE;
    case T::boolean:
      return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    case T::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    case T::number_unsigned:
      // Unsigned numbers have their own case because those from 2**63 up would turn negative when
      // read as int64.
      return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case T::number_float:
      return PyFloat_FromDouble(v.get<double>());
    case T::string:
      return Text(v.get_ref<const std::string&>());
    case T::binary:
      Py_RETURN_NONE;
    case T::array: {
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
      if (list == nullptr) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& item : v) {
        PyObject* x = FromValueRaw(item);
        // The list can be released half filled: its remaining items are still null, and list
        // deallocation skips those.
        if (x == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        // PyList_SET_ITEM takes over the reference to x, so x is not released here, unlike in the
        // dict case below.
        PyList_SET_ITEM(list, i++, x);
      }
      return list;
    }
    case T::object: {
      PyObject* dict = PyDict_New();
      if (dict == nullptr) return nullptr;
      for (const auto& [key, item] : v.items()) {
        PyObject* k = Text(key);
        // The value is not converted when its key failed, so no further Python calls are made with
        // that error pending. The null x then leads to the shared cleanup, where Py_XDECREF
        // accepts nulls.
        PyObject* x = k == nullptr ? nullptr : FromValueRaw(item);
        if (x == nullptr || PyDict_SetItem(dict, k, x) != 0) {
          Py_XDECREF(k);
          Py_XDECREF(x);
          Py_DECREF(dict);
          return nullptr;
        }
        // PyDict_SetItem takes references of its own, so the two made here must be dropped or they
        // would leak.
        Py_DECREF(k);
        Py_DECREF(x);
      }
      return dict;
    }
  }
  Py_RETURN_NONE;
}

}  // namespace

// Built at the first call and shared by the conversions below. Its record types must have gone
// through Bind before Make or Get is used on them.
Classes& classes() {
  static Classes* c = new Classes();  // never destroyed: module teardown order is not ours
  return *c;
}

// Records where each named slot lives inside an instance, so that Make and Get can reach it
// without attribute lookup. The order of fields fixes the index that Get takes and the order of
// the values that Make takes; changing one means changing the conversions that use it.
void RecordType::Bind(py::handle cls, std::initializer_list<const char*> fields) {
  if (!PyType_Check(cls.ptr())) throw py::type_error("record class expected");
  offsets_.clear();
  names_.clear();
  for (const char* f : fields) {
    py::object d = cls.attr(f);
    // Only a member descriptor carries a fixed offset. A class without __slots__ fails here or in
    // the attribute lookup above, instead of giving offsets that mean nothing.
    if (!Py_IS_TYPE(d.ptr(), &PyMemberDescr_Type)) {
      throw py::type_error(std::string("record field is not a slot: ") + f);
    }
    const PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d.ptr())->d_member;
    // T_OBJECT_EX is the kind that __slots__ creates: one object pointer, null while unset. Get
    // and Make read and write the slot as exactly that.
    if (m->type != T_OBJECT_EX) throw py::type_error(std::string("unexpected slot kind: ") + f);
    offsets_.push_back(m->offset);
    names_.emplace_back(f);
  }
  type_ = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Keeps the class alive for as long as type_ points to it.
  Py_INCREF(type_);
}

// Takes over the reference to each value, on failure too, so callers pass new references and do
// not release them. A null value stands for a conversion that failed with its Python error set;
// the others are then released and that error is thrown. Slots are written directly, so the
// class's __init__, __post_init__ and __setattr__ do not run.
py::object RecordType::Make(std::initializer_list<PyObject*> values) const {
  bool ok = true;
  for (PyObject* v : values) ok = ok && v != nullptr;
  // tp_alloc returns zeroed memory, so a slot that gets no value reads as unset.
  PyObject* o = ok ? type_->tp_alloc(type_, 0) : nullptr;
  if (o == nullptr) {
    for (PyObject* v : values) Py_XDECREF(v);
    throw py::error_already_set();
  }
  std::size_t i = 0;
  for (PyObject* v : values) {
    *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offsets_[i++]) = v;
  }
  return py::reinterpret_steal<py::object>(o);
}

// Returns a borrowed reference, valid while the record keeps that value in its slot. The object
// must already have passed CheckRecord for this type.
PyObject* RecordType::Get(PyObject* o, std::size_t i) const {
  PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offsets_[i]);
  if (v == nullptr) {
    Throw(PyExc_AttributeError, std::string(name()) + "." + names_[i] + " is not set");
  }
  return v;
}

norve::Value ToValue(py::handle v) {
  return ToValueAt(v.ptr(), 0);
}

py::object FromValue(const norve::Value& v) {
  PyObject* o = FromValueRaw(v);
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

norve::ObjectValue ToObjectValue(py::handle h) {
  const RecordType& t = classes().object_value;
  CheckRecord(h.ptr(), t);
  // The value starts at depth 1 because the record around it counts as a level, which leaves room
  // for one level less than ToValue.
  return norve::ObjectValue{ToText(h.ptr(), t, 0), ToValueAt(t.Get(h.ptr(), 1), 1)};
}

py::object FromObjectValue(const norve::ObjectValue& o) {
  // Either call may return null; Make then releases the other and throws the pending error.
  return classes().object_value.Make({Text(o.Type), FromValueRaw(o.Value)});
}

norve::SignatureEntry ToSignatureEntry(py::handle h) {
  const RecordType& t = classes().signature_entry;
  CheckRecord(h.ptr(), t);
  return norve::SignatureEntry{ToText(h.ptr(), t, 0), ToText(h.ptr(), t, 1),
                               ToUnsigned(h.ptr(), t, 2)};
}

py::object FromSignatureEntry(const norve::SignatureEntry& e) {
  return classes().signature_entry.Make(
      {Text(e.AgentID), Text(e.Signature), PyLong_FromUnsignedLongLong(e.Timestamp)});
}

// Assertion slots: subject, predicate, object, confidence, source_hash, source_class, lifecycle,
// parent_hash, visual_hash, epoch, vector, signatures.
norve::Assertion ToAssertion(py::handle h) {
  const RecordType& t = classes().assertion;
  PyObject* o = h.ptr();
  CheckRecord(o, t);
  norve::Assertion a;
  a.Subject = ToText(o, t, 0);
  a.Predicate = ToText(o, t, 1);
  a.Object = ToObjectValue(t.Get(o, 2));
  a.Confidence = ToDouble(o, t, 3);
  a.SourceHash = ToText(o, t, 4);
  a.SourceClass = ToOptionalText(o, t, 5);
  a.Lifecycle = ToOptionalText(o, t, 6);
  a.ParentHash = ToOptionalText(o, t, 7);
  a.VisualHash = ToOptionalText(o, t, 8);
  a.Epoch = ToOptionalText(o, t, 9);
  // Holds the sequence while items points into it. For an iterable such as a numpy array it is a
  // fresh list that nothing else refers to, so dropping it early would leave items dangling.
  py::object vector = ToSequence(o, t, 10);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(vector.ptr());
  PyObject** items = PySequence_Fast_ITEMS(vector.ptr());
  a.Vector.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Narrowing to float loses digits: 0.1 comes back from FromAssertion as about 0.10000000149.
    a.Vector.push_back(static_cast<float>(ToReal(items[i], "Assertion.vector's items")));
  }
  py::object signatures = ToSequence(o, t, 11);
  n = PySequence_Fast_GET_SIZE(signatures.ptr());
  items = PySequence_Fast_ITEMS(signatures.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) a.Signatures.push_back(ToSignatureEntry(items[i]));
  return a;
}

py::object FromAssertion(const norve::Assertion& a) {
  PyObject* vector = PyTuple_New(static_cast<Py_ssize_t>(a.Vector.size()));
  // If the tuple could not be made, the loop is skipped and the null goes on to Make, which throws
  // the pending MemoryError.
  for (std::size_t i = 0; vector != nullptr && i < a.Vector.size(); ++i) {
    PyTuple_SET_ITEM(vector, static_cast<Py_ssize_t>(i), PyFloat_FromDouble(a.Vector[i]));
  }
  PyObject* signatures = PyTuple_New(static_cast<Py_ssize_t>(a.Signatures.size()));
  for (std::size_t i = 0; signatures != nullptr && i < a.Signatures.size(); ++i) {
    PyTuple_SET_ITEM(signatures, static_cast<Py_ssize_t>(i),
                     FromSignatureEntry(a.Signatures[i]).release().ptr());
  }
  return classes().assertion.Make(
      {Text(a.Subject), Text(a.Predicate), FromObjectValue(a.Object).release().ptr(),
       PyFloat_FromDouble(a.Confidence), Text(a.SourceHash), OptionalText(a.SourceClass),
       OptionalText(a.Lifecycle), OptionalText(a.ParentHash), OptionalText(a.VisualHash),
       OptionalText(a.Epoch), vector, signatures});
}

// Slot numbers follow the order given to Bind and must match the order in which FromSkepticResult
// passes its values to Make. Nested claims, sources and agents are type-checked one by one before
// their slots are read.
norve::SkepticResult ToSkepticResult(py::handle h) {
  const Classes& c = classes();
  PyObject* o = h.ptr();
  CheckRecord(o, c.skeptic_result);
  const RecordType& t = c.skeptic_result;
  norve::SkepticResult r;
  r.Subject = ToText(o, t, 0);
  r.Predicate = ToText(o, t, 1);
  r.Status = ToText(o, t, 2);
  r.ConflictScore = ToDouble(o, t, 3);
  py::object claims = ToSequence(o, t, 4);
  for (py::handle claim : claims) {
    const RecordType& ct = c.claim_summary;
    CheckRecord(claim.ptr(), ct);
    norve::ClaimSummary s;
    s.Value = ToObjectValue(ct.Get(claim.ptr(), 0));
    s.WeightShare = ToDouble(claim.ptr(), ct, 1);
    unsigned long long count = ToUnsigned(claim.ptr(), ct, 2);
    // Checked before the cast, which would otherwise wrap silently: 2**32 would turn into a count
    // of 0.
    if (count > std::numeric_limits<std::uint32_t>::max()) {
      Throw(PyExc_OverflowError, "ClaimSummary.assertion_count is above 2**32 - 1");
    }
    s.AssertionCount = static_cast<std::uint32_t>(count);
    s.RepresentativeHash = ToText(claim.ptr(), ct, 3);
    PyObject* source = ct.Get(claim.ptr(), 4);
    CheckRecord(source, c.source_summary);
    s.Source.SourceHash = ToText(source, c.source_summary, 0);
    s.Source.VisualHash = ToOptionalText(source, c.source_summary, 1);
    py::object agents = ToSequence(claim.ptr(), ct, 5);
    for (py::handle agent : agents) {
      CheckRecord(agent.ptr(), c.agent_summary);
      s.SupportingAgents.push_back(
          {ToText(agent.ptr(), c.agent_summary, 0), ToDouble(agent.ptr(), c.agent_summary, 1)});
    }
    r.Claims.push_back(std::move(s));
  }
  r.CandidatesCount = ToSigned(o, t, 5);
  r.ComputedAt = ToUnsigned(o, t, 6);
  r.LensName = ToText(o, t, 7);
  return r;
}

py::object FromSkepticResult(const norve::SkepticResult& r) {
  const Classes& c = classes();
  PyObject* claims = PyTuple_New(static_cast<Py_ssize_t>(r.Claims.size()));
  if (claims == nullptr) throw py::error_already_set();
  // Owns the tuple while it is being filled, so an exception inside the loop releases it with the
  // claims stored so far. The release() at the end hands it over to Make.
  py::object hold = py::reinterpret_steal<py::object>(claims);
  for (std::size_t i = 0; i < r.Claims.size(); ++i) {
    const norve::ClaimSummary& s = r.Claims[i];
    PyObject* agents = PyTuple_New(static_cast<Py_ssize_t>(s.SupportingAgents.size()));
    if (agents == nullptr) throw py::error_already_set();
    for (std::size_t j = 0; j < s.SupportingAgents.size(); ++j) {
      PyTuple_SET_ITEM(agents, static_cast<Py_ssize_t>(j),
                       c.agent_summary
                           .Make({Text(s.SupportingAgents[j].AgentID),
                                  PyFloat_FromDouble(s.SupportingAgents[j].TrustScore)})
                           .release()
                           .ptr());
    }
    py::object source =
        c.source_summary.Make({Text(s.Source.SourceHash), OptionalText(s.Source.VisualHash)});
    PyTuple_SET_ITEM(
        claims, static_cast<Py_ssize_t>(i),
        c.claim_summary
            .Make({FromObjectValue(s.Value).release().ptr(), PyFloat_FromDouble(s.WeightShare),
                   PyLong_FromUnsignedLong(s.AssertionCount), Text(s.RepresentativeHash),
                   source.release().ptr(), agents})
            .release()
            .ptr());
  }
  return c.skeptic_result.Make({Text(r.Subject), Text(r.Predicate), Text(r.Status),
                                PyFloat_FromDouble(r.ConflictScore), hold.release().ptr(),
                                PyLong_FromLongLong(r.CandidatesCount),
                                PyLong_FromUnsignedLongLong(r.ComputedAt), Text(r.LensName)});
}

py::object FromExchangeInfo(const norve::ExchangeInfo& x) {
  PyObject* code = Py_None;
  if (x.Code) code = CodeOf(*x.Code).ptr();
  // The pointer is borrowed, either from None or from the code table, which outlives the temporary
  // that CodeOf returned. Make takes over a reference, so one has to be added here.
  Py_INCREF(code);
  return classes().exchange_info.Make(
      {Text(x.Method), Text(x.Path), PyLong_FromLong(x.Status), PyLong_FromLong(x.Attempt),
       PyFloat_FromDouble(static_cast<double>(x.Duration.count()) / 1e6), code});
}

// Accepts any iterable, a generator included, which is read to its end first. The first item that
// is not a valid Assertion throws, so the caller gets the whole batch or nothing.
std::vector<norve::Assertion> ToAssertions(py::handle list) {
  py::object seq = py::reinterpret_steal<py::object>(
      PySequence_Fast(list.ptr(), "assert_all takes a sequence of norve.Assertion"));
  if (!seq) throw py::error_already_set();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<norve::Assertion> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(ToAssertion(items[i]));
  return out;
}

py::object CodeOf(norve::ErrorCode code) {
  const auto& codes = classes().codes;
  auto i = static_cast<std::size_t>(code);
  // A code beyond the table, or a negative one, which wraps to a huge index, gets the table's last
  // entry. The table must therefore not be empty.
  return i < codes.size() ? codes[i] : codes.back();
}

py::object PyText(std::string_view s) {
  PyObject* o = Text(s);
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Builds the exception without raising it, so it can also be handed on as an object. The more
// specific kinds are tried first, and their details are passed to the Python class as positional
// arguments after the text.
py::object MakeError(const norve::Error& e) {
  const Classes& c = classes();
  py::object text = PyText(e.text());
  if (const norve::ValidationError* v = e.validation()) {
    return c.validation_error(text, PyText(v->Field), PyText(v->Message));
  }
  if (const norve::APIError* a = e.api()) {
    return c.api_error(text, a->StatusCode, PyText(a->Code), PyText(a->Message));
  }
  return c.error(text, CodeOf(e.code()));
}

// Does not return. PyErr_SetObject takes its own references, so exc may go out of scope while the
// error travels on.
void Raise(const norve::Error& e) {
  py::object exc = MakeError(e);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

std::chrono::milliseconds ToMillis(double seconds, const char* what) {
  if (!std::isfinite(seconds)) Throw(PyExc_ValueError, std::string(what) + " must be finite");
  double ms = seconds * 1000.0;
  // Keeps the value well inside what llround can return as long long. It also catches a finite
  // input whose product overflows to infinity, such as 1e306.
  if (ms > 1e15 || ms < -1e15) Throw(PyExc_ValueError, std::string(what) + " is out of range");
  auto whole = static_cast<long long>(std::llround(ms));
  // A positive time must not round down to zero: 0.0002 s is 0.2 ms, which rounds to 0 and is
  // raised to 1 ms. Zero and negative times keep their rounded value.
  if (seconds > 0 && whole <= 0) whole = 1;
  return std::chrono::milliseconds(whole);
}

}  // namespace norve_python
