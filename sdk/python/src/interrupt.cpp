#include "interrupt.hpp"

#include <pybind11/pybind11.h>
#include <pythread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace norve_python {

namespace {

namespace py = pybind11;

// Read by the signal handler: the handler it stands in front of, and the eventfd it writes.
struct sigaction g_prev {};
std::atomic<int> g_wake{-1};

// The rest is touched with the GIL held, except what g_lock guards (shared with the watcher).
std::mutex* g_lock = new std::mutex();  // replaced, never destroyed, in a child after fork
std::stop_source* g_current = nullptr;  // the main thread's call, under g_lock
bool g_fired = false;                   // a SIGINT stopped it, under g_lock
bool g_watching = false;
unsigned long g_main = 0;

extern "C" void OnSigint(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  if ((g_prev.sa_flags & SA_SIGINFO) != 0) {
    if (g_prev.sa_sigaction != nullptr) g_prev.sa_sigaction(sig, info, context);
  } else if (g_prev.sa_handler != SIG_DFL && g_prev.sa_handler != SIG_IGN) {
    g_prev.sa_handler(sig);
  }
  int fd = g_wake.load(std::memory_order_relaxed);
  if (fd >= 0) {
    std::uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
  errno = saved;
}

bool Ours(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == &OnSigint;
}

// Puts OnSigint in front of whatever handles SIGINT now (Python's own handler, normally; again
// after signal.signal() replaced it). False when SIGINT is ignored or kills the process: then
// there is nothing to chain to, and the call goes on as it would without Python.
bool EnsureHandler() {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  if (Ours(current)) return true;
  if ((current.sa_flags & SA_SIGINFO) == 0 &&
      (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
    return false;
  }
  g_prev = current;
  struct sigaction ours = current;
  ours.sa_flags = (current.sa_flags | SA_SIGINFO | SA_ONSTACK) & ~SA_RESETHAND;
  ours.sa_sigaction = &OnSigint;
  return sigaction(SIGINT, &ours, nullptr) == 0;
}

void Watch(int fd, std::mutex* lock) {
  for (;;) {
    std::uint64_t n = 0;
    ssize_t r = read(fd, &n, sizeof n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    std::lock_guard<std::mutex> hold(*lock);
    if (g_current != nullptr) {
      g_fired = true;
      g_current->request_stop();
    }
  }
}

bool EnsureWatcher() {
  if (g_watching) return true;
  int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return false;
  // The watcher takes no signals itself, so that a SIGINT lands on a thread that can act on it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(Watch, fd, g_lock).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(fd);
    return false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_wake.store(fd);
  g_watching = true;
  return true;
}

unsigned long MainThread() {
  if (g_main == 0) {
    g_main =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  }
  return g_main;
}

}  // namespace

InterruptScope::InterruptScope(std::stop_token outer) : token_(std::move(outer)) {
  if (PyThread_get_thread_ident() != MainThread()) return;
  if (g_current != nullptr || !EnsureHandler() || !EnsureWatcher()) return;
  source_.emplace();
  if (token_.stop_possible()) {
    link_.emplace(token_, [s = *source_]() mutable { s.request_stop(); });
  }
  token_ = source_->get_token();
  std::lock_guard<std::mutex> hold(*g_lock);
  g_current = &*source_;
  g_fired = false;
  main_ = true;
}

InterruptScope::~InterruptScope() {
  if (!main_) return;
  std::lock_guard<std::mutex> hold(*g_lock);
  g_current = nullptr;
}

void InterruptScope::Finish() {
  if (!main_) return;
  bool fired;
  {
    std::lock_guard<std::mutex> hold(*g_lock);
    fired = g_fired;
    g_current = nullptr;
  }
  main_ = false;
  if (fired && PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void ResetInterruptsAfterFork() {
  int fd = g_wake.exchange(-1);  // the parent's watcher reads it: never wake that one
  if (fd >= 0) close(fd);
  g_lock = new std::mutex();
  g_current = nullptr;
  g_fired = false;
  g_watching = false;
  g_main = 0;
}

}  // namespace norve_python
