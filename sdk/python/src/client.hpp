// The client under norve.Client and norve.aio.Client.
//
// Rules that keep Python and the SDK's threads out of each other's way:
//   - The GIL is released around every SDK call that may wait (the calls themselves, a stop, the
//     drop of a C++ client handle), so no SDK thread ever waits for the GIL while the thread
//     holding it waits for that SDK thread.
//   - Completions never run Python on an SDK thread one by one. They go into the client's hub, a
//     queue that is emptied in batches: by the asyncio event loop (an eventfd it watches, written
//     once per batch) for norve.aio, or by the first SDK thread that finds it idle (taking the
//     GIL once for everything queued by then) for concurrent.futures.
//   - Futures hold no reference to the client: dropping the last client closes it, and its calls
//     in flight end with CANCELLED.
//   - A client made before fork() is left untouched in the child (never destroyed, since its
//     threads and sockets are the parent's) and refuses every call there.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "native.hpp"

namespace norve_python {

class Hub;

class PyClient {
 public:
  PyClient(std::string url, py::handle signer, double timeout, py::handle maxReplyBytes,
           py::handle maxConnections, py::handle retry, py::handle onExchange, bool loop);
  ~PyClient();
  PyClient(const PyClient&) = delete;
  PyClient& operator=(const PyClient&) = delete;

  // Synchronous calls.
  py::object Assert(py::handle assertion);
  py::object Skeptic(std::string subject, std::string predicate);
  py::object SkepticText(std::string subject, std::string predicate);
  py::list AssertAll(py::handle assertions);

  // Calls in flight: each returns a future of the client's kind (concurrent.futures or asyncio).
  py::object AssertAsync(py::handle assertion);
  py::object SkepticAsync(std::string subject, std::string predicate);
  py::object SkepticTextAsync(std::string subject, std::string predicate);
  py::object AssertAllAsync(py::handle assertions);

  void Close();
  bool closed() const { return client_ == nullptr; }

  // Every live client, closed at interpreter exit (before any thread could find Python gone).
  static void CloseAll();
  // In a child after fork: every client made before it refuses calls from now on.
  static void Forked();
  // Stops the call behind a future of this module (its cancel()); false when it has ended.
  static bool Stop(py::handle future);

 private:
  void Check() const;
  norve::Client Handle() const;
  py::object NewFuture();

  std::unique_ptr<norve::Client> client_;
  std::shared_ptr<Hub> hub_;
  std::stop_source closing_;
  unsigned generation_;
};

}  // namespace norve_python
