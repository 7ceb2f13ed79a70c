// StopOnSignals: which signals stop which sources, what a second signal does, which threads block
// them, and what a forked child gets back. Every case runs in a child process of its own, since a
// watch changes the whole process for good.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <stop_token>
#include <thread>

#include "norve/signals.hpp"

namespace {

using namespace std::chrono_literals;

// ThreadSanitizer ends a child that starts a thread after a fork of a process with threads.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadsAfterFork = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadsAfterFork = false;
#else
constexpr bool kThreadsAfterFork = true;
#endif
#else
constexpr bool kThreadsAfterFork = true;
#endif

// Runs `body` in a forked child; returns the child's wait status. The body returns 0 when all is
// as it should be, else a number naming the first check that failed.
int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Whether the source is stopped within a few seconds.
bool stoppedSoon(const std::stop_source& source) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (source.stop_requested()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

bool blockedHere(int signal) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

bool exitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

TEST(StopOnSignals, FirstSignalStopsOnTheWaitingThreadAndASecondEndsTheProcess) {
  const int status = inChild([] {
    std::stop_source stop = norve::StopOnSignals({SIGINT, SIGTERM});
    if (!stop.stop_possible()) return 1;
    // Where the stop's callback ran: 1 on another thread (the waiting one), 2 on this one.
    std::atomic<int> ranOn{0};
    const auto self = std::this_thread::get_id();
    std::stop_callback onStop(stop.get_token(),
                              [&] { ranOn = std::this_thread::get_id() != self ? 1 : 2; });
    // A thread started afterwards inherits the block.
    bool blockedInThread = false;
    std::thread([&] { blockedInThread = blockedHere(SIGINT) && blockedHere(SIGTERM); }).join();
    if (!blockedInThread) return 2;
    ::kill(::getpid(), SIGTERM);
    if (!stoppedSoon(stop)) return 3;
    while (ranOn == 0) std::this_thread::sleep_for(1ms);  // the callback runs after the flag is set
    if (ranOn != 1) return 4;
    ::kill(::getpid(), SIGINT);  // every source it stops is stopped: the default action
    std::this_thread::sleep_for(5s);
    return 5;
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

TEST(StopOnSignals, ASignalThatReachesAThreadStartedBeforeCountsToo) {
  const int status = inChild([] {
    std::atomic<bool> done{false};
    std::thread early([&] {
      while (!done) std::this_thread::sleep_for(1ms);
    });
    std::stop_source stop = norve::StopOnSignals({SIGUSR1});
    ::pthread_kill(early.native_handle(), SIGUSR1);  // SIGUSR1 is not blocked there
    const bool stopped = stoppedSoon(stop);
    done = true;
    early.join();
    return stopped ? 0 : 1;
  });
  EXPECT_TRUE(exitedWith(status, 0)) << status;
}

TEST(StopOnSignals, EachCallHasItsSourceAndASignalStopsEverySourceThatAskedForIt) {
  const int status = inChild([] {
    std::stop_source first = norve::StopOnSignals({SIGINT});
    std::stop_source second = norve::StopOnSignals({SIGINT, SIGUSR2});
    std::stop_source third = norve::StopOnSignals({SIGINT});
    ::kill(::getpid(), SIGUSR2);
    if (!stoppedSoon(second)) return 1;
    if (first.stop_requested() || third.stop_requested()) return 2;
    ::kill(::getpid(), SIGINT);  // not a second signal: two sources it stops were not stopped yet
    if (!stoppedSoon(first) || !stoppedSoon(third)) return 3;
    return 0;
  });
  EXPECT_TRUE(exitedWith(status, 0)) << status;
}

TEST(StopOnSignals, AnIgnoredSignalStaysIgnoredAndUncatchableOnesAreRefused) {
  const int status = inChild([] {
    ::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
    std::stop_source stop = norve::StopOnSignals({SIGHUP});
    if (!stop.stop_possible()) return 1;
    if (blockedHere(SIGHUP)) return 2;
    struct sigaction now {};
    ::sigaction(SIGHUP, nullptr, &now);
    if (now.sa_handler != SIG_IGN) return 3;

    for (int refused : {SIGKILL, SIGSTOP, 0, -1, NSIG, 1000}) {
      if (norve::StopOnSignals({SIGINT, refused}).stop_possible()) return 4;
    }
    if (blockedHere(SIGINT)) return 5;  // a refused call changes nothing
    return 0;
  });
  EXPECT_TRUE(exitedWith(status, 0)) << status;
}

TEST(StopOnSignals, AForkedChildGetsTheSignalsBackAsTheyWereAndMayWatchThemAgain) {
  const int status = inChild([] {
    std::stop_source stop = norve::StopOnSignals({SIGINT});
    if (!blockedHere(SIGINT)) return 1;
    const int child = inChild([] {
      // SIGINT unblocked and back to its default here: no thread of the parent's came along.
      if (blockedHere(SIGINT)) return 1;
      struct sigaction now {};
      ::sigaction(SIGINT, nullptr, &now);
      if (now.sa_handler != SIG_DFL) return 2;
      if (!kThreadsAfterFork) {
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(5s);
        return 4;
      }
      std::stop_source again = norve::StopOnSignals({SIGINT});
      ::kill(::getpid(), SIGINT);
      if (!stoppedSoon(again)) return 3;
      ::kill(::getpid(), SIGINT);  // the second: the default action ends the child
      std::this_thread::sleep_for(5s);
      return 4;
    });
    if (!(WIFSIGNALED(child) && WTERMSIG(child) == SIGINT))
      return WIFEXITED(child) ? 10 + WEXITSTATUS(child) : 2;
    return stop.stop_requested() ? 3 : 0;  // the parent's source saw nothing of it
  });
  EXPECT_TRUE(exitedWith(status, 0)) << status;
}

}  // namespace
