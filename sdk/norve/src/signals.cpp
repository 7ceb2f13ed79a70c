// StopOnSignals: signals blocked everywhere but in one thread per call that brought new ones,
// which takes them with sigwait and stops the sources that asked for them.
#include "norve/signals.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace norve {
namespace {

// Each signal's watch, read by the forwarding handler and the fork child handler, which may take
// no lock: set once, before the signal's handler is installed, and never cleared.
struct SignalWatch {
  std::atomic<bool> watched{false};
  std::atomic<pthread_t> waiter{};  // the thread that takes it with sigwait
  struct sigaction before {};       // its disposition before the first call
  bool blockedBefore = false;       // whether the first caller's thread blocked it already
};

struct Registration {
  sigset_t signals;
  std::stop_source source;
};

struct State {
  std::mutex mutex;
  std::vector<Registration> registrations;  // guarded by mutex
  SignalWatch watches[NSIG];
};

// Never destroyed: waiting threads outlive main.
State& state() {
  static State* s = new State;
  return *s;
}

// A signal that reached a thread which does not block it (one started before the call) goes to
// the thread waiting for it. pthread_kill is async-signal-safe.
void forwardSignal(int signal) {
  const int saved = errno;
  if (signal > 0 && signal < NSIG && state().watches[signal].watched.load())
    ::pthread_kill(state().watches[signal].waiter.load(), signal);
  errno = saved;
}

// In a child made by fork, the watched signals get back what they had: no thread waits there. The
// child starts afresh, so that a call of its own watches them again. Only async-signal-safe work,
// and no lock taken: another thread may have held it at the fork, so it is made anew.
void restoreInChild() {
  State& s = state();
  new (&s.mutex) std::mutex;
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int signal = 1; signal < NSIG; ++signal) {
    SignalWatch& w = s.watches[signal];
    if (!w.watched.load()) continue;
    w.watched.store(false);
    ::sigaction(signal, &w.before, nullptr);
    if (!w.blockedBefore) sigaddset(&unblock, signal);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

// The default action of `signal`, taken now on this thread: for SIGINT and SIGTERM the end of the
// process. If the process lives on (a signal whose default is to be ignored, or to stop), the watch
// goes on as before.
void defaultAction(int signal) {
  struct sigaction defaults {
  }, mine{};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(signal, &defaults, &mine);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_kill(::pthread_self(), signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // delivered here, now
  ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
  ::sigaction(signal, &mine, nullptr);
}

void waitForSignals(sigset_t signals, std::promise<void> running) {
  running.set_value();
  for (;;) {
    int signal = 0;
    if (::sigwait(&signals, &signal) != 0) continue;
    std::vector<std::stop_source> toStop;
    {
      std::lock_guard lock(state().mutex);
      for (const Registration& r : state().registrations) {
        if (sigismember(&r.signals, signal) == 1 && !r.source.stop_requested())
          toStop.push_back(r.source);
      }
    }
    if (toStop.empty()) {
      defaultAction(signal);
      continue;
    }
    // Outside the lock: the stop callbacks are the caller's code and may call StopOnSignals.
    for (std::stop_source& source : toStop) source.request_stop();
  }
}

}  // namespace

std::stop_source StopOnSignals(std::initializer_list<int> signals) {
  sigset_t all, fresh;
  sigemptyset(&all);
  sigemptyset(&fresh);
  for (int signal : signals) {
    if (signal <= 0 || signal >= NSIG || signal == SIGKILL || signal == SIGSTOP ||
        sigaddset(&all, signal) != 0)
      return std::stop_source(std::nostopstate);
  }

  State& s = state();
  std::lock_guard lock(s.mutex);
  sigset_t watched;  // of this call: those not ignored
  sigemptyset(&watched);
  struct sigaction before[NSIG] {};
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&all, signal) != 1) continue;
    if (s.watches[signal].watched.load()) {
      sigaddset(&watched, signal);
      continue;
    }
    if (::sigaction(signal, nullptr, &before[signal]) != 0)
      return std::stop_source(std::nostopstate);
    if (before[signal].sa_handler == SIG_IGN) continue;  // ignored on purpose by whoever started us
    sigaddset(&watched, signal);
    sigaddset(&fresh, signal);
  }

  if (!sigisemptyset(&fresh)) {
    // Blocked here first, so that the waiting thread (and every thread started later) inherits
    // the block; taken back if the thread cannot start.
    sigset_t previous;
    if (::pthread_sigmask(SIG_BLOCK, &fresh, &previous) != 0)
      return std::stop_source(std::nostopstate);
    pthread_t waiter{};
    try {
      // The thread is running when this returns: nothing of its start is left half done, should
      // the caller fork at once.
      std::promise<void> running;
      std::future<void> started = running.get_future();
      std::thread thread(waitForSignals, fresh, std::move(running));
      waiter = thread.native_handle();
      thread.detach();
      started.wait();
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return std::stop_source(std::nostopstate);
    }

    static std::once_flag forkHandler;
    std::call_once(forkHandler, [] { ::pthread_atfork(nullptr, nullptr, restoreInChild); });

    struct sigaction forward {};
    forward.sa_handler = forwardSignal;
    forward.sa_flags = SA_RESTART;
    sigfillset(&forward.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&fresh, signal) != 1) continue;
      SignalWatch& w = s.watches[signal];
      w.before = before[signal];
      w.blockedBefore = sigismember(&previous, signal) == 1;
      w.waiter.store(waiter);
      w.watched.store(true);
      ::sigaction(signal, &forward, nullptr);
    }
  }

  std::stop_source source;
  try {
    s.registrations.push_back({watched, source});
  } catch (...) {
    // Out of memory: the signals are watched, but this source is not among those they stop.
    return std::stop_source(std::nostopstate);
  }
  return source;
}

}  // namespace norve
