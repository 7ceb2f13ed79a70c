#include "client.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "interrupt.hpp"

namespace norve_python {

namespace {

// Everything below that is not a Hub's queue is touched with the GIL held.
unsigned g_generation = 0;                                 // forks seen, in this process
std::unordered_set<PyClient*> g_clients;                   // live clients
std::unordered_map<PyObject*, std::stop_source> g_stops;   // future -> its call's stop
thread_local std::vector<norve::ExchangeInfo>* t_collect;  // the sync call on this thread

bool PythonGone() {
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsInitialized() || Py_IsFinalizing();
#else
  return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

PyObject* Name(const char* s) {
  PyObject* n = PyUnicode_InternFromString(s);
  if (n == nullptr) throw py::error_already_set();
  return n;  // kept for the life of the process
}

// Calls `method` of `o` with `arg` (or none); clears any error: a future that went away or was
// resolved in between is no one's business.
bool CallQuiet(PyObject* o, PyObject* method, PyObject* arg = nullptr) {
  PyObject* r = arg == nullptr ? PyObject_CallMethodNoArgs(o, method)
                               : PyObject_CallMethodOneArg(o, method, arg);
  if (r == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool truth = r == Py_True;
  Py_DECREF(r);
  return truth || arg != nullptr;
}

}  // namespace

// One completed call waiting to reach its future.
struct Done {
  PyObject* future;  // owned; touched with the GIL only
  std::variant<norve::Result<std::string>, norve::Result<norve::SkepticResult>,
               std::vector<norve::Result<std::string>>>
      result;
};

class Hub {
 public:
  explicit Hub(bool loop) : loop_mode(loop) {
    if (loop_mode) {
      fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
  }

  ~Hub() {
    if (fd_ >= 0) close(fd_);
    bool none = done_.empty() && on_exchange == nullptr && loop == nullptr && reader == nullptr;
    if (none || PythonGone()) return;  // nothing of Python's, or no Python left to give it to
    PyGILState_STATE gil = PyGILState_Ensure();
    for (Done& d : done_) Py_DECREF(d.future);
    Py_XDECREF(on_exchange);
    Py_XDECREF(loop);
    Py_XDECREF(reader);
    PyGILState_Release(gil);
  }

  // Any thread, no GIL needed.
  void Push(Done d) {
    bool wake;
    {
      std::lock_guard<std::mutex> hold(mu_);
      done_.push_back(std::move(d));
      wake = !signalled_;
      signalled_ = true;
    }
    if (!wake) return;
    if (loop_mode) {
      std::uint64_t one = 1;
      ssize_t ignored = write(fd_, &one, sizeof one);
      (void)ignored;
    } else {
      DrainOnThisThread();
    }
  }

  void PushExchange(const norve::ExchangeInfo& x) {
    std::lock_guard<std::mutex> hold(mu_);
    exchanges_.push_back(x);
  }

  // The event loop's reader of the eventfd (GIL held).
  void DrainLoop() {
    std::uint64_t n = 0;
    ssize_t ignored = read(fd_, &n, sizeof n);
    (void)ignored;
    std::vector<Done> done;
    std::vector<norve::ExchangeInfo> exchanges;
    {
      std::lock_guard<std::mutex> hold(mu_);
      done.swap(done_);
      exchanges.swap(exchanges_);
      signalled_ = false;
    }
    Deliver(done, exchanges);
  }

  // Reports the exchanges queued so far on this thread (GIL held); the sync calls' own are given.
  void ReportNow(std::vector<norve::ExchangeInfo>& own) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (own.empty()) {
        own.swap(exchanges_);
      } else {
        own.insert(own.end(), exchanges_.begin(), exchanges_.end());
        exchanges_.clear();
      }
    }
    Report(own, false);
  }

  // GIL held. While the client is open or calls are pending, the event loop watches the eventfd
  // with a reader that holds the hub, so that a dropped client's last completions still arrive.
  void Bind(const std::shared_ptr<Hub>& self, py::handle runningLoop) {
    if (loop != nullptr) Unbind();
    py::cpp_function drain([self] { self->DrainLoop(); });
    runningLoop.attr("add_reader")(fd_, drain);
    reader = drain.release().ptr();
    loop = runningLoop.inc_ref().ptr();
  }
  void UnbindIfIdle() {
    if (pending == 0 && closed) Unbind();
  }
  void Unbind() {
    PyObject* l = std::exchange(loop, nullptr);
    PyObject* r = std::exchange(reader, nullptr);
    if (l != nullptr) {
      PyObject* closedLoop = PyObject_CallMethod(l, "is_closed", nullptr);
      if (closedLoop == Py_False) {
        try {
          static PyObject* const running =
              py::object(py::module_::import("asyncio").attr("_get_running_loop")).release().ptr();
          py::handle theLoop(l);
          if (py::handle(running)().ptr() == l) {
            theLoop.attr("remove_reader")(fd_);
          } else {
            // Dropped off the loop's thread (by the garbage collector on another thread): the
            // loop removes the reader itself, which keeps the hub and its eventfd until then.
            py::object keep = py::reinterpret_borrow<py::object>(r);
            py::object loopObject = py::reinterpret_borrow<py::object>(l);
            int fd = fd_;
            theLoop.attr("call_soon_threadsafe")(
                py::cpp_function([loopObject, keep, fd] { loopObject.attr("remove_reader")(fd); }));
          }
        } catch (py::error_already_set&) {
        }
      }
      Py_XDECREF(closedLoop);
      PyErr_Clear();
    }
    Py_XDECREF(l);
    Py_XDECREF(r);  // the loop's running handle keeps it alive while it drains
  }

  const bool loop_mode;
  // With the GIL held:
  PyObject* on_exchange = nullptr;  // owned
  PyObject* loop = nullptr;         // owned: the loop the reader is registered with
  PyObject* reader = nullptr;       // owned: DrainLoop as a Python callable (holds the hub)
  std::size_t pending = 0;          // futures not yet resolved
  bool closed = false;

 private:
  // Concurrent futures: the first SDK thread to find the queue idle delivers everything queued
  // by then under one hold of the GIL. The queue is open again before the results are handed
  // on, so that a done-callback that waits for another future cannot hold up its delivery.
  void DrainOnThisThread() {
    if (PythonGone()) return;  // nothing to deliver to; the futures are left as they are
    std::vector<Done> done;
    std::vector<norve::ExchangeInfo> exchanges;
    PyGILState_STATE gil = PyGILState_Ensure();
    {
      std::lock_guard<std::mutex> hold(mu_);
      done.swap(done_);
      exchanges.swap(exchanges_);
      signalled_ = false;
    }
    Deliver(done, exchanges);
    PyGILState_Release(gil);
  }

  // GIL held: every call's exchanges first, then the results.
  void Deliver(std::vector<Done>& done, std::vector<norve::ExchangeInfo>& exchanges) {
    if (!loop_mode) Report(exchanges, false);
    static PyObject* const set_result = Name("set_result");
    static PyObject* const set_exception = Name("set_exception");
    static PyObject* const is_done = Name("done");
    static PyObject* const start = Name("set_running_or_notify_cancel");
    for (Done& d : done) {
      g_stops.erase(d.future);
      bool wanted = loop_mode ? !CallQuiet(d.future, is_done) : CallQuiet(d.future, start);
      if (wanted) {
        try {
          auto [value, failed] = Convert(d);
          CallQuiet(d.future, failed ? set_exception : set_result, value.ptr());
        } catch (py::error_already_set& e) {
          CallQuiet(d.future, set_exception, e.value().ptr());
        }
      }
      Py_DECREF(d.future);
      d.future = nullptr;
      --pending;
    }
    done.clear();
    if (loop_mode) {
      Report(exchanges, true);
      UnbindIfIdle();
    }
  }

  static std::pair<py::object, bool> Convert(Done& d) {
    if (auto* s = std::get_if<0>(&d.result)) {
      if (!*s) return {MakeError(s->error()), true};
      return {PyText(**s), false};
    }
    if (auto* r = std::get_if<1>(&d.result)) {
      if (!*r) return {MakeError(r->error()), true};
      return {FromSkepticResult(**r), false};
    }
    auto& all = std::get<2>(d.result);
    py::list out(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i]) {
        out[i] = PyText(*all[i]);
      } else {
        out[i] = MakeError(all[i].error());
      }
    }
    return {std::move(out), false};
  }

  // Calls on_exchange with every exchange in order, now or (the event loop's) right after the
  // results just delivered have been handed on, so that the callback never delays them.
  void Report(std::vector<norve::ExchangeInfo>& exchanges, bool later) {
    if (exchanges.empty() || on_exchange == nullptr) return;
    try {
      py::list infos(exchanges.size());
      for (std::size_t i = 0; i < exchanges.size(); ++i) infos[i] = FromExchangeInfo(exchanges[i]);
      py::handle callback(on_exchange);
      if (later && loop != nullptr) {
        py::handle(loop).attr("call_soon")(classes().report_exchanges, callback, infos);
      } else {
        classes().report_exchanges(callback, infos);
      }
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("norve: reporting exchanges");
    }
    exchanges.clear();
  }

  std::mutex mu_;
  std::vector<Done> done_;
  std::vector<norve::ExchangeInfo> exchanges_;
  bool signalled_ = false;  // a wake-up (or a drain) is on its way for what is queued
  int fd_ = -1;
};

namespace {

const char* const kClosed = "norve: client is closed";
const char* const kForked = "norve: client was made in another process (fork); make a new client";

std::size_t ToSize(py::handle v, const char* what) {
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) {
    throw py::type_error(std::string(what) + " must be an int");
  }
  if (PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
    throw py::value_error(std::string(what) + " must not be negative");
  }
  std::size_t n = PyLong_AsSize_t(v.ptr());
  if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

std::shared_ptr<const norve::Signer> SignerOf(py::handle signer) {
  if (signer.is_none()) return nullptr;  // the SDK's "norve: client has no signer" on each call
  if (!py::isinstance<PySigner>(signer)) throw py::type_error("signer must be a norve.Signer");
  return signer.cast<PySigner&>().signer;
}

}  // namespace

PyClient::PyClient(std::string url, py::handle signer, double timeout, py::handle maxReplyBytes,
                   py::handle maxConnections, py::handle retry, py::handle onExchange, bool loop)
    : hub_(std::make_shared<Hub>(loop)), generation_(g_generation) {
  norve::ClientOptions options;
  options.Timeout = ToMillis(timeout, "timeout");
  options.MaxReplyBytes = ToSize(maxReplyBytes, "max_reply_bytes");
  options.MaxConnections = ToSize(maxConnections, "max_connections");
  if (!retry.is_none()) {
    const RecordType& t = classes().retry_policy;
    if (!t.Check(retry.ptr())) throw py::type_error("retry must be a norve.RetryPolicy or None");
    options.Retry.MaxAttempts = py::handle(t.Get(retry.ptr(), 0)).cast<int>();
    options.Retry.InitialBackoff =
        ToMillis(py::handle(t.Get(retry.ptr(), 1)).cast<double>(), "initial_backoff");
    options.Retry.MaxBackoff =
        ToMillis(py::handle(t.Get(retry.ptr(), 2)).cast<double>(), "max_backoff");
  }
  if (!onExchange.is_none()) {
    if (!PyCallable_Check(onExchange.ptr())) throw py::type_error("on_exchange must be callable");
    hub_->on_exchange = onExchange.inc_ref().ptr();
    std::weak_ptr<Hub> weak = hub_;
    options.OnExchange = [weak](const norve::ExchangeInfo& x) {
      if (t_collect != nullptr) {
        t_collect->push_back(x);
      } else if (auto hub = weak.lock()) {
        hub->PushExchange(x);
      }
    };
  }
  client_ = std::make_unique<norve::Client>(
      norve::NewClient(std::move(url), SignerOf(signer), std::move(options)));
  g_clients.insert(this);
}

PyClient::~PyClient() {
  g_clients.erase(this);
  Close();
}

void PyClient::Close() {
  if (generation_ != g_generation) {
    // The parent's: its threads are not here and its sockets are not ours. Left as it is.
    (void)client_.release();
    if (hub_) new std::shared_ptr<Hub>(std::move(hub_));
    return;
  }
  if (client_ == nullptr) return;
  std::unique_ptr<norve::Client> client = std::move(client_);
  {
    // The drop of the last handle ends the calls in flight; their completions need the GIL (or
    // the event loop), so the drop must never wait while holding it.
    py::gil_scoped_release release;
    closing_.request_stop();
    client.reset();
  }
  hub_->closed = true;
  hub_->UnbindIfIdle();
}

void PyClient::CloseAll() {
  std::vector<PyClient*> all(g_clients.begin(), g_clients.end());
  for (PyClient* c : all) {
    if (g_clients.count(c) != 0) c->Close();
  }
}

void PyClient::Forked() {
  ++g_generation;
  ResetInterruptsAfterFork();
  g_stops.clear();  // the parent's calls: never stopped from here
}

bool PyClient::Stop(py::handle future) {
  auto it = g_stops.find(future.ptr());
  if (it == g_stops.end()) return false;
  std::stop_source stop = std::move(it->second);
  g_stops.erase(it);
  py::gil_scoped_release release;
  stop.request_stop();
  return true;
}

void PyClient::Check() const {
  if (generation_ != g_generation)
    Raise(norve::Error::Plain(kForked, norve::ErrorCode::InvalidArgument));
  if (client_ == nullptr) Raise(norve::Error::Plain(kClosed, norve::ErrorCode::InvalidArgument));
}

norve::Client PyClient::Handle() const {
  Check();
  return *client_;
}

namespace {

// One synchronous call: the GIL released for all of it (the handle's drop included), Ctrl-C on
// the main thread honoured, exchanges reported on this thread before it returns or raises.
template <class R, class F>
R RunSync(norve::Client client, const std::stop_token& closing, Hub& hub, F&& call) {
  InterruptScope scope(closing);
  std::vector<norve::ExchangeInfo> exchanges;
  const bool report = hub.on_exchange != nullptr;
  std::vector<norve::ExchangeInfo>* outer = t_collect;
  std::optional<R> result;
  {
    py::gil_scoped_release release;
    if (report) t_collect = &exchanges;
    result.emplace(call(client, scope.token()));
    t_collect = outer;
    norve::Client dropped = std::move(client);
  }
  std::optional<py::error_already_set> interrupt;
  try {
    scope.Finish();
  } catch (py::error_already_set& e) {
    interrupt.emplace(std::move(e));
  }
  if (report) hub.ReportNow(exchanges);
  if (interrupt) throw std::move(*interrupt);
  return std::move(*result);
}

}  // namespace

py::object PyClient::Assert(py::handle assertion) {
  norve::Client client = Handle();
  norve::Assertion a = ToAssertion(assertion);
  auto r = RunSync<norve::Result<std::string>>(
      std::move(client), closing_.get_token(), *hub_,
      [&a](const norve::Client& c, std::stop_token t) { return c.Assert(t, std::move(a)); });
  if (!r) Raise(r.error());
  return PyText(*r);
}

py::object PyClient::Skeptic(std::string subject, std::string predicate) {
  norve::Client client = Handle();
  norve::SkepticQueryParams q{std::move(subject), std::move(predicate)};
  auto r = RunSync<norve::Result<norve::SkepticResult>>(
      std::move(client), closing_.get_token(), *hub_,
      [&q](const norve::Client& c, std::stop_token t) { return c.Skeptic(t, q); });
  if (!r) Raise(r.error());
  return FromSkepticResult(*r);
}

py::object PyClient::SkepticText(std::string subject, std::string predicate) {
  norve::Client client = Handle();
  norve::SkepticQueryParams q{std::move(subject), std::move(predicate)};
  auto r = RunSync<norve::Result<std::string>>(
      std::move(client), closing_.get_token(), *hub_,
      [&q](const norve::Client& c, std::stop_token t) { return c.SkepticText(t, q); });
  if (!r) Raise(r.error());
  return PyText(*r);
}

py::list PyClient::AssertAll(py::handle assertions) {
  norve::Client client = Handle();
  std::vector<norve::Assertion> all = ToAssertions(assertions);
  auto results = RunSync<std::vector<norve::Result<std::string>>>(
      std::move(client), closing_.get_token(), *hub_,
      [&all](const norve::Client& c, std::stop_token t) { return c.AssertAll(t, std::move(all)); });
  py::list out(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      out[i] = PyText(*results[i]);
    } else {
      out[i] = MakeError(results[i].error());
    }
  }
  return out;
}

py::object PyClient::NewFuture() {
  if (!hub_->loop_mode) return classes().thread_future();
  // Kept for the life of the process: a static py::object would be released after Python is gone.
  static PyObject* const running =
      py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr();
  py::object loop =
      py::handle(running)();  // RuntimeError outside a coroutine, as asyncio's own calls
  if (hub_->loop != loop.ptr()) {
    if (hub_->loop != nullptr && hub_->pending > 0 &&
        !py::handle(hub_->loop).attr("is_closed")().cast<bool>()) {
      Raise(norve::Error::Plain(
          "norve: client has calls in flight on another event loop; use one client per loop",
          norve::ErrorCode::InvalidArgument));
    }
    hub_->Bind(hub_, loop);
  }
  return classes().loop_future(py::arg("loop") = loop);
}

namespace {

template <class R>
std::function<void(R)> Completion(const std::shared_ptr<Hub>& hub, PyObject* future) {
  return [hub, future](R r) { hub->Push(Done{future, std::move(r)}); };
}

}  // namespace

py::object PyClient::AssertAsync(py::handle assertion) {
  norve::Client client = Handle();
  norve::Assertion a = ToAssertion(assertion);
  py::object future = NewFuture();
  std::stop_source stop;
  g_stops.emplace(future.ptr(), stop);
  ++hub_->pending;
  auto done = Completion<norve::Result<std::string>>(hub_, future.inc_ref().ptr());
  {
    py::gil_scoped_release release;
    client.AssertAsync(stop.get_token(), std::move(a), std::move(done));
    norve::Client dropped = std::move(client);
  }
  return future;
}

py::object PyClient::SkepticAsync(std::string subject, std::string predicate) {
  norve::Client client = Handle();
  py::object future = NewFuture();
  std::stop_source stop;
  g_stops.emplace(future.ptr(), stop);
  ++hub_->pending;
  auto done = Completion<norve::Result<norve::SkepticResult>>(hub_, future.inc_ref().ptr());
  {
    py::gil_scoped_release release;
    client.SkepticAsync(stop.get_token(), {std::move(subject), std::move(predicate)},
                        std::move(done));
    norve::Client dropped = std::move(client);
  }
  return future;
}

py::object PyClient::SkepticTextAsync(std::string subject, std::string predicate) {
  // The SDK runs SkepticText synchronously only, so it runs on a thread of its own here (the
  // text must be the server's exactly, which only that call keeps). The client's close stops it.
  norve::Client client = Handle();
  py::object future = NewFuture();
  std::stop_source stop;
  g_stops.emplace(future.ptr(), stop);
  ++hub_->pending;
  PyObject* f = future.inc_ref().ptr();
  {
    py::gil_scoped_release release;
    std::thread([client = std::move(client), hub = hub_, f, stop, closing = closing_.get_token(),
                 q = norve::SkepticQueryParams{std::move(subject),
                                               std::move(predicate)}]() mutable {
      std::stop_callback link(closing, [&stop] { stop.request_stop(); });
      auto r = client.SkepticText(stop.get_token(), q);
      norve::Client dropped = std::move(client);
      hub->Push(Done{f, std::move(r)});
    }).detach();
  }
  return future;
}

py::object PyClient::AssertAllAsync(py::handle assertions) {
  norve::Client client = Handle();
  std::vector<norve::Assertion> all = ToAssertions(assertions);
  py::object future = NewFuture();
  std::stop_source stop;
  g_stops.emplace(future.ptr(), stop);
  ++hub_->pending;
  struct Batch {
    std::mutex mu;
    std::vector<std::optional<norve::Result<std::string>>> results;
    std::size_t left;
  };
  auto batch = std::make_shared<Batch>();
  batch->results.resize(all.size());
  batch->left = all.size();
  PyObject* f = future.inc_ref().ptr();
  {
    py::gil_scoped_release release;
    if (all.empty()) {
      hub_->Push(Done{f, std::vector<norve::Result<std::string>>{}});
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      client.AssertAsync(stop.get_token(), std::move(all[i]),
                         [hub = hub_, f, batch, i](norve::Result<std::string> r) {
                           std::vector<norve::Result<std::string>> results;
                           {
                             std::lock_guard<std::mutex> hold(batch->mu);
                             batch->results[i].emplace(std::move(r));
                             if (--batch->left != 0) return;
                             results.reserve(batch->results.size());
                             for (auto& x : batch->results) results.push_back(std::move(*x));
                           }
                           hub->Push(Done{f, std::move(results)});
                         });
    }
    norve::Client dropped = std::move(client);
  }
  return future;
}

}  // namespace norve_python
