// norve._native: the SDK's public C++ interface for the pure-Python layer in norve/.
#include <pybind11/stl.h>

#include <cstring>
#include <filesystem>
#include <string_view>

#include "client.hpp"
#include "native.hpp"

namespace norve_python {
namespace {

// Runs os.fsencode on the argument, so str, bytes and path-like objects all work, and a str
// becomes the bytes the file system uses for it. What fsencode raises for anything else passes on
// to the caller.
std::filesystem::path PathOf(py::handle path) {
  // The function is looked up once and its reference released for good: a static py::object would
  // drop it at process exit, when the interpreter may already be gone.
  static PyObject* const fsencode =
      py::object(py::module_::import("os").attr("fsencode")).release().ptr();
  return std::filesystem::path(py::handle(fsencode)(path).cast<std::string>());
}

// A text argument (str or bytes), viewed without a copy: the caller keeps the object alive.
std::string_view TextOf(py::handle text) {
  if (PyUnicode_Check(text.ptr())) {
    Py_ssize_t n = 0;
    // Python caches this UTF-8 form inside the str object, so the view stays valid for as long as
    // the object does.
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    // A str with a lone surrogate has no UTF-8 form; Python has then already set
    // UnicodeEncodeError.
    if (s == nullptr) throw py::error_already_set();
    return {s, static_cast<std::size_t>(n)};
  }
  if (PyBytes_Check(text.ptr())) {
    return {PyBytes_AS_STRING(text.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(text.ptr()))};
  }
  throw py::type_error("expected str or bytes");
}

// Needs the GIL, because Raise builds a Python exception. Callers that release the GIL for the SDK
// call therefore come here only after that block has ended.
PySigner Made(norve::Result<std::shared_ptr<const norve::Signer>> r) {
  if (!r) Raise(r.error());
  return PySigner{std::move(*r)};
}

void Check(const norve::Result<void>& r) {
  if (!r) Raise(r.error());
}

std::string Json(norve::Result<std::string> r) {
  if (!r) Raise(r.error());
  return std::move(*r);
}

// Fills the shared Classes object that the conversions read. The order of the names is a contract:
// RecordType::Make takes its values and RecordType::Get numbers its fields in this order, so a
// change here must be matched in the conversions and in the Python dataclass.
void BindClasses(py::kwargs kw) {
  Classes& c = classes();
  c.object_value.Bind(kw["ObjectValue"], {"type", "value"});
  c.signature_entry.Bind(kw["SignatureEntry"], {"agent_id", "signature", "timestamp"});
  c.assertion.Bind(kw["Assertion"],
                   {"subject", "predicate", "object", "confidence", "source_hash", "source_class",
                    "lifecycle", "parent_hash", "visual_hash", "epoch", "vector", "signatures"});
  c.source_summary.Bind(kw["SourceSummary"], {"source_hash", "visual_hash"});
  c.agent_summary.Bind(kw["AgentSummary"], {"agent_id", "trust_score"});
  c.claim_summary.Bind(kw["ClaimSummary"], {"value", "weight_share", "assertion_count",
                                            "representative_hash", "source", "supporting_agents"});
  c.skeptic_result.Bind(kw["SkepticResult"],
                        {"subject", "predicate", "status", "conflict_score", "claims",
                         "candidates_count", "computed_at", "lens_name"});
  c.exchange_info.Bind(kw["ExchangeInfo"],
                       {"method", "path", "status", "attempt", "duration", "code"});
  c.retry_policy.Bind(kw["RetryPolicy"], {"max_attempts", "initial_backoff", "max_backoff"});
  c.error = kw["Error"];
  c.validation_error = kw["ValidationError"];
  c.api_error = kw["APIError"];
  c.report_exchanges = kw["report_exchanges"];
  c.thread_future = kw["thread_future"];
  // Emptied first because the loop uses the size as the next code's number; a second call would
  // otherwise start counting at the end of the first.
  c.codes.clear();
  for (py::handle code : kw["codes"]) {
    // The size before the push is the code expected next: the first member must carry the text of
    // code 0, the second that of code 1. A code's numeric value can then serve as an index into
    // the vector.
    auto i = static_cast<norve::ErrorCode>(c.codes.size());
    if (code.attr("value").cast<std::string>() != norve::ToString(i)) {
      throw py::value_error("norve.ErrorCode does not follow the SDK's codes");
    }
    c.codes.push_back(py::reinterpret_borrow<py::object>(code));
  }
  // The loop finds a wrong text or order, but a list that stops early gets through it. Internal is
  // taken as the last code: were its value 9, ten members would be required.
  if (c.codes.size() != static_cast<std::size_t>(norve::ErrorCode::Internal) + 1) {
    throw py::value_error("norve.ErrorCode does not follow the SDK's codes");
  }
}

// Chooses the SDK overload by the record's class. Whatever is none of the four record classes goes
// to ToValue, which raises for input it cannot represent.
py::object ToJsonOf(py::handle record) {
  const Classes& c = classes();
  PyObject* o = record.ptr();
  // Only there to give r a type and a state: each branch below assigns it or throws.
  norve::Result<std::string> r = std::string();
  if (c.assertion.Check(o)) {
    norve::Assertion a = ToAssertion(record);
    r = norve::ToJSON(a);
  } else if (c.skeptic_result.Check(o)) {
    norve::SkepticResult s = ToSkepticResult(record);
    r = norve::ToJSON(s);
  } else if (c.object_value.Check(o)) {
    r = norve::ToJSON(ToObjectValue(record));
  } else if (c.signature_entry.Check(o)) {
    r = norve::ToJSON(ToSignatureEntry(record));
  } else {
    r = norve::ToJSON(ToValue(record));
  }
  return PyText(Json(std::move(r)));
}

constexpr const char* kSignerDoc =
    R"(An agent's identity: an Ed25519 key pair. Its public key in hex is the agent id.

    signer = norve.Signer.generate()
    signer = norve.Signer.load_or_create("~/.config/norve/agent.key")
    print(signer.agent_id)

Immutable and safe to share between threads and clients. The private key is wiped from memory
when the last reference goes, and no text the package prints shows it.)";

}  // namespace
}  // namespace norve_python

// The functions that release the GIL share one pattern: convert the Python arguments first,
// release the GIL only around the SDK call, then raise or build the Python result once it is held
// again. No Python object may be touched inside the inner block.
PYBIND11_MODULE(_native, m) {
  using namespace norve_python;
  m.doc() = "The norve SDK's C++ interface; use the package norve, not this module.";
  m.attr("__version__") = NORVE_VERSION_STRING;

  // No py::init is bound, so calling Signer() from Python raises TypeError; the static factories
  // are the way to get one.
  py::class_<PySigner>(m, "Signer", kSignerDoc)
      .def_static(
          "generate", [] { return Made(norve::GenerateSigner()); },
          "A fresh key pair from the system's secure random source.")
      .def_static(
          "from_seed", [](std::string_view hex) { return Made(norve::SignerFromSeed(hex)); },
          py::arg("seed"), "Rebuilds a signer from the 64 hex characters of its seed.")
      .def_static(
          "load",
          [](py::handle path) {
            std::filesystem::path p = PathOf(path);
            // The result is made inside the GIL-free block but used after it. The optional lets it
            // be declared outside without a value and filled by emplace.
            std::optional<norve::Result<std::shared_ptr<const norve::Signer>>> r;
            {
              py::gil_scoped_release release;
              r.emplace(norve::LoadSigner(p));
            }
            return Made(std::move(*r));
          },
          py::arg("path"),
          "Reads a key file (the norve command's format). Refuses one that group or others may "
          "read or write, as ssh does.")
      .def(
          "save",
          [](const PySigner& s, py::handle path) {
            std::filesystem::path p = PathOf(path);
            std::optional<norve::Result<void>> r;
            {
              // The running Python call holds a reference to the Signer, so s stays valid while
              // other threads run.
              py::gil_scoped_release release;
              r.emplace(norve::SaveSigner(*s.signer, p));
            }
            Check(*r);
          },
          py::arg("path"),
          "Writes the key file: a new file, mode 0600, never over anything already there.")
      .def_property_readonly(
          "agent_id", [](const PySigner& s) { return s.signer->PublicKey(); },
          "The public key as 64 lowercase hex characters.")
      .def("__eq__",
           [](const PySigner& a, const PySigner& b) {
             // Identity is the public key, so two objects loaded from the same key file are equal;
             // __hash__ uses the same key and so agrees with this.
             return a.signer->PublicKeyBytes() == b.signer->PublicKeyBytes();
           })
      .def("__hash__", [](const PySigner& s) { return py::hash(py::str(s.signer->PublicKey())); })
      .def("__repr__", [](const PySigner& s) {
        return "norve.Signer(agent_id='" + s.signer->PublicKey() + "')";
      });

  // Has to run before records are converted or recognised: until then RecordType::Check is false
  // for every object.
  m.def("_bind", &BindClasses);
  m.def("_bind_loop_future", [](py::object cls) { classes().loop_future = std::move(cls); });
  m.def("_close_all", &PyClient::CloseAll);
  m.def("_forked", &PyClient::Forked);
  m.def("_stop", &PyClient::Stop);

  m.def("validate", [](py::handle a) {
    norve::Assertion cpp = ToAssertion(a);
    Check(cpp.Validate());
  });
  m.def("canonical_message", [](py::handle a) {
    norve::Assertion cpp = ToAssertion(a);
    auto r = norve::CanonicalMessage(cpp);
    if (!r) Raise(r.error());
    // Copies the message into a new bytes object; the explicit length keeps any zero bytes in it.
    return py::bytes(reinterpret_cast<const char*>(r->data()), r->size());
  });
  m.def("sign_assertion", [](const PySigner& s, py::handle a) {
    norve::Assertion cpp = ToAssertion(a);
    std::optional<norve::Result<norve::Assertion>> r;
    {
      py::gil_scoped_release release;
      // cpp is this call's own copy and is not needed afterwards, so it can be moved in.
      r.emplace(norve::SignAssertion(*s.signer, std::move(cpp)));
    }
    // The first star opens the optional, the second the Result: *r is tested for an error, **r is
    // the signed assertion.
    if (!*r) Raise(r->error());
    return FromAssertion(**r);
  });
  m.def("verify_signature", [](py::handle a, py::handle entry) {
    norve::Assertion cpp = ToAssertion(a);
    norve::SignatureEntry e = ToSignatureEntry(entry);
    std::optional<norve::Result<void>> r;
    {
      py::gil_scoped_release release;
      r.emplace(norve::VerifySignature(cpp, e));
    }
    Check(*r);
  });
  m.def("assertion_from_json", [](py::handle text) {
    // The view points into the Python object and is read below without the GIL. That works because
    // str and bytes are immutable and the caller's reference lasts for the whole call.
    std::string_view t = TextOf(text);
    norve::Assertion a;
    std::optional<norve::Result<void>> r;
    {
      py::gil_scoped_release release;
      r.emplace(norve::FromJSON(t, a));
    }
    Check(*r);
    return FromAssertion(a);
  });
  m.def("skeptic_result_from_json", [](py::handle text) {
    std::string_view t = TextOf(text);
    norve::SkepticResult s;
    std::optional<norve::Result<void>> r;
    {
      py::gil_scoped_release release;
      r.emplace(norve::FromJSON(t, s));
    }
    Check(*r);
    return FromSkepticResult(s);
  });
  m.def("to_json", &ToJsonOf);

  // The parameters have no defaults, so the Python layer must pass every one. Those typed
  // py::handle arrive unconverted and are left to PyClient to interpret, while a url, timeout or
  // loop of the wrong type raises TypeError before the constructor runs.
  py::class_<PyClient>(m, "Client")
      .def(py::init<std::string, py::handle, double, py::handle, py::handle, py::handle, py::handle,
                    bool>(),
           py::arg("url"), py::arg("signer"), py::arg("timeout"), py::arg("max_reply_bytes"),
           py::arg("max_connections"), py::arg("retry"), py::arg("on_exchange"), py::arg("loop"))
      .def("_assert", &PyClient::Assert, py::arg("assertion"))
      .def("_skeptic", &PyClient::Skeptic, py::arg("subject"), py::arg("predicate"))
      .def("_skeptic_text", &PyClient::SkepticText, py::arg("subject"), py::arg("predicate"))
      .def("_assert_all", &PyClient::AssertAll, py::arg("assertions"))
      .def("_assert_async", &PyClient::AssertAsync, py::arg("assertion"))
      .def("_skeptic_async", &PyClient::SkepticAsync, py::arg("subject"), py::arg("predicate"))
      .def("_skeptic_text_async", &PyClient::SkepticTextAsync, py::arg("subject"),
           py::arg("predicate"))
      .def("_assert_all_async", &PyClient::AssertAllAsync, py::arg("assertions"))
      .def("_close", &PyClient::Close)
      .def_property_readonly("closed", &PyClient::closed, "Whether close() has been called.");
}
