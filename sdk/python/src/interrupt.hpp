// Ctrl-C during a synchronous call on the main thread.
//
// Python runs its SIGINT handler only between bytecodes, which a thread blocked in the SDK never
// reaches. So for the length of such a call a C handler sits in front of Python's own (chained:
// Python still sees the signal and raises KeyboardInterrupt afterwards); it writes to an eventfd,
// and a watcher thread blocked on that eventfd requests the stop of the main thread's call, which
// the SDK acts on at once. Nothing polls: a call costs one sigaction(2) look-up and an
// uncontended lock.
//
//   InterruptScope scope(closeToken);   // GIL held, on any thread
//   { py::gil_scoped_release release;  r = client.Assert(scope.token(), a); }
//   scope.Finish();                      // throws KeyboardInterrupt if Ctrl-C stopped it
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace norve_python {

class InterruptScope {
 public:
  // Off the main thread the scope is only `outer`: signals are the main thread's business.
  explicit InterruptScope(std::stop_token outer);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  std::stop_token token() const { return token_; }
  // GIL held: when a SIGINT stopped the call, runs Python's signal handlers, which raise
  // KeyboardInterrupt (thrown as error_already_set).
  void Finish();

 private:
  bool main_ = false;
  std::stop_token token_;
  std::optional<std::stop_source> source_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

// In a child after fork: the watcher thread is gone; the next call starts a new one.
void ResetInterruptsAfterFork();

}  // namespace norve_python
