// Stopping calls on Ctrl-C: `StopOnSignals` gives a `std::stop_source` whose token fires when the
// process gets one of the signals named, so that calls given that token end at once (with
// `ErrorCode::Cancelled`) and the program can finish in order.
//
// Call it first in `main`, before any thread starts (a `Client` starts its threads with its first
// call), and hand its token to the calls:
//
//   #include <csignal>
//   #include <norve/norve.hpp>
//
//   int main() {
//     std::stop_source stop = norve::StopOnSignals({SIGINT, SIGTERM});
//     auto signer = norve::LoadOrCreateSigner("agent.key");
//     if (!signer) return 1;
//     norve::Client client = norve::NewClient("http://127.0.0.1:3000", *signer);
//     auto r = client.Skeptic(stop.get_token(), {"Semaglutide", "muscle_effect"});
//     if (!r && r.error().code() == norve::ErrorCode::Cancelled) return 130;  // Ctrl-C
//     return r ? 0 : 1;
//   }
#pragma once

#include <initializer_list>
#include <stop_token>

#include "norve/export.hpp"

NORVE_API_BEGIN
namespace norve {

/// A stop source that is stopped by the first of `signals` (such as `SIGINT`, `SIGTERM`) that the
/// process gets after this call.
///
/// How: the signals are blocked in the calling thread, so that every thread started after the call
/// inherits the block, and one thread started here waits for them with `sigwait` and requests the
/// stop. The stop's callbacks run on that thread, as ordinary code (not in a signal handler). A
/// signal that reaches a thread started before the call (which does not block it) is passed on to
/// the waiting thread, so it counts too.
///
/// - A signal that arrives when every source it stops is stopped already (Ctrl-C pressed again)
///   has its default action: the process ends as if there were no `StopOnSignals`.
/// - A signal that is ignored when this is called (as `nohup` and shells arrange for background
///   jobs) stays ignored and is not watched.
/// - Each call gets a source of its own; a later call for a signal already watched adds a source
///   that the signal stops too.
/// - A child made with `fork` gets back the dispositions and the mask these signals had before,
///   so that a program it runs with `exec` sees them as usual. A program started with
///   `posix_spawn` or `system` inherits the block instead, unless given a mask of its own
///   (`posix_spawnattr_setsigmask`).
/// - `SIGKILL`, `SIGSTOP` and numbers that are no signal cannot be watched: for them, or when no
///   thread can be started, the result has no stop state (`stop_possible()` is false) and nothing
///   is changed.
///
///   std::stop_source stop = norve::StopOnSignals({SIGINT, SIGTERM});
///   std::stop_callback onStop(stop.get_token(), [] { std::fputs("stopping\n", stderr); });
std::stop_source StopOnSignals(std::initializer_list<int> signals);

}  // namespace norve
NORVE_API_END
