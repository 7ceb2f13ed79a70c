// Many calls in flight at once, stopped at random and with clients dropped mid-flight: every
// call ends exactly once, with its own result or as cancelled. Run under ASan and TSan too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "norve/norve.hpp"
#include "scripted_server.hpp"
#include "support.hpp"
#include "testing.hpp"

namespace {

using norve::ErrorCode;
using norve::test::kSeed;
using norve::test::kSourceHash;
using norve::test::SubjectOf;
using norve::testing::RecordedRequest;
using norve::testing::Reply;
using norve::testing::ScriptedServer;
using norve::testing::Step;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What one call saw.
struct Seen {
  // Raised last by each callback, after the other fields are stored, so a reader that sees 1 here
  // also sees the call's outcome. A value of 2 would mean that the call ended twice.
  std::atomic<int> ends{0};
  std::atomic<bool> ok{false};
  std::atomic<bool> right{false};  // a success carried this call's own answer
  // The error's code as an int; it stays -1 when the call ended without an error.
  std::atomic<int> code{-1};
};

TEST(Stress, HundredThousandCallsWithRandomStopsAndDroppedClients) {
  constexpr int kRounds = 10;
  constexpr int kCalls = 10000;
  ScriptedServer server;
  // The reply carries the name from the request: an assert gets its subject back as the hash, a
  // skeptic query whatever follows the last '=' in its target. Names here are only digits and an
  // 'x', so nothing in them needs escaping in a URL or in JSON.
  server.SetResponder([](const RecordedRequest& req) {
    // A few replies take a moment, so that stops and drops find calls on the wire.
    const bool slow = req.target.size() % 7 == 0 || SubjectOf(req).size() % 7 == 0;
    Reply r =
        req.method == "POST"
            ? Reply::Http(201, R"({"hash":")" + SubjectOf(req) + R"("})")
            : Reply::Http(200, R"({"subject":")" + req.target.substr(req.target.rfind('=') + 1) +
                                   R"(","status":"Agreed"})");
    // The delay goes in front of the steps already in the reply, so the client waits before the
    // first byte arrives.
    if (slow) r.steps.insert(r.steps.begin(), Step::Delay(2ms));
    return r;
  });
  auto signer = *norve::SignerFromSeed(kSeed);
  // A fixed seed repeats the same choices of sources and tokens in every run; only the timing
  // between threads differs.
  std::mt19937 rng(20261220);
  std::size_t total = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // True in rounds 2, 5 and 8. The other rounds keep the client until all their calls have
    // ended.
    const bool drop = round % 3 == 2;
    // Held in an optional so that a round can destroy the client in the middle of its calls with
    // reset().
    auto client = std::make_optional(
        norve::NewClient(server.BaseURL(), signer, norve::ClientOptions{.MaxConnections = 16}));
    // Sized once and never grown: the callbacks keep references to the elements, and atomics
    // cannot be moved to new storage.
    std::vector<Seen> seen(kCalls);
    std::vector<std::stop_source> sources(64);
    std::vector<bool> stoppedBefore(kCalls, false);
    std::vector<std::future<void>> waits;
    sources[0].request_stop();  // tokens of source 0 are stopped before their calls start

    // Stops fall at random while the calls run.
    std::thread stopper([&sources, seed = rng()] {
      // The thread has its own generator, since one generator must not be used from two threads at
      // once. Its seed was drawn in the capture, before the thread started.
      std::mt19937 r(seed);
      // Only the odd sources are stopped here, 32 of the 64, each after a pause of 0 to 2999
      // microseconds, so the requested pauses add up to at most about 96 ms. Source 0 is already
      // stopped and the other even ones never are.
      for (std::size_t i = 1; i < sources.size(); i += 2) {
        std::this_thread::sleep_for(std::chrono::microseconds(r() % 3000));
        sources[i].request_stop();
      }
    });
    for (int i = 0; i < kCalls; ++i) {
      // Round 3, call 41 is named "3x41". No two calls of the test share a name, so an answer
      // delivered to the wrong call shows up as a mismatch.
      std::string name = std::to_string(round);
      name += 'x';
      name += std::to_string(i);
      const std::size_t src = rng() % sources.size();
      stoppedBefore[i] = src == 0;
      // About one call in four gets an empty token, which no source can stop.
      std::stop_token token = rng() % 4 == 0 ? std::stop_token() : sources[src].get_token();
      // Source 0 may have been drawn for a call that then got the empty token. Such a call may
      // succeed, so the mark is taken back.
      if (!token.stop_possible()) stoppedBefore[i] = false;
      Seen& s = seen[i];
      // Shared by all four kinds of call. It copies the name, because the string is gone by the
      // time a callback runs, and refers to the call's slot in the vector, which outlasts the
      // loop.
      auto note = [&s, name](bool ok, const std::string& answer, const norve::Error* e) {
        s.ok = ok;
        s.right = ok && answer == name;
        if (e != nullptr) s.code = static_cast<int>(e->code());
        ++s.ends;
      };
      // The index picks one of four kinds in turn, 2500 of each per round: assert or skeptic, with
      // its result given to a callback or through a future.
      switch (i % 4) {
        case 0:
          client->AssertAsync(
              token,
              norve::NewAssertion(name, "p").WithText("t").WithSourceHash(kSourceHash).Build(),
              [note](norve::Result<std::string> r) {
                note(r.has_value(), r.value_or(""), r ? nullptr : &r.error());
              });
          break;
        case 1: {
          auto f = client->AssertAsync(
              token,
              norve::NewAssertion(name, "p").WithText("t").WithSourceHash(kSourceHash).Build());
          // Deferred means no thread is started: the lambda runs on this thread when its wait is
          // collected after the loop. Until then the slot of a call made through a future shows no
          // end, even if its result is ready.
          waits.push_back(std::async(std::launch::deferred, [f = std::move(f), note]() mutable {
            auto r = f.get();
            note(r.has_value(), r.value_or(""), r ? nullptr : &r.error());
          }));
          break;
        }
        case 2:
          client->SkepticAsync(token, {name, "p"}, [note](norve::Result<norve::SkepticResult> r) {
            // Both conditionals are needed: reading the value of an error result, or the error of
            // a value result, aborts the process.
            note(r.has_value(), r ? r->Subject : "", r ? nullptr : &r.error());
          });
          break;
        default: {
          auto f = client->SkepticAsync(token, {name, "p"});
          waits.push_back(std::async(std::launch::deferred, [f = std::move(f), note]() mutable {
            auto r = f.get();
            note(r.has_value(), r ? r->Subject : "", r ? nullptr : &r.error());
          }));
          break;
        }
      }
    }
    if (drop) {
      // A pause of 0 to 19 ms varies how many calls have already ended when the client goes away.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
      client.reset();  // whatever is still in flight ends as cancelled
    }
    stopper.join();
    // Runs the deferred lambdas. In a round that dropped its client, this also shows that the
    // futures still get a result after the client is gone; one left unfinished would block here.
    for (auto& w : waits) w.get();
    // One deadline for the whole round, not one for each call. A callback that never comes leaves
    // its count at 0 and fails the check below instead of hanging the test.
    const auto until = Clock::now() + 120s;
    for (int i = 0; i < kCalls; ++i) {
      while (seen[i].ends.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);  // a second end would show now
    int ok = 0;
    for (int i = 0; i < kCalls; ++i) {
      const Seen& s = seen[i];
      ASSERT_EQ(s.ends.load(), 1) << "call " << i;
      if (s.ok) {
        ++ok;
        ASSERT_TRUE(s.right) << "call " << i << " got another call's answer";
        ASSERT_FALSE(stoppedBefore[i]) << "call " << i;
      } else {
        // Cancelled is the only error accepted; a transport or server error would mean that a stop
        // or a drop had disturbed another call.
        ASSERT_EQ(s.code.load(), static_cast<int>(ErrorCode::Cancelled)) << "call " << i;
      }
    }
    total += kCalls;
    std::printf("[ stress ] round %d%s: %d of %d answered, the rest cancelled\n", round,
                drop ? " (client dropped)" : "", ok, kCalls);
  }
  EXPECT_EQ(total, 100000u);
}

// Synchronous calls from several threads (each of which may drive the engine itself) mixed with
// calls in flight, all with random stops: every call still ends once, with its own answer.
TEST(Stress, SynchronousAndAsynchronousCallsTogether) {
  constexpr int kThreads = 4;
  constexpr int kSyncCalls = 2000;
  constexpr int kAsyncCalls = 10000;
  ScriptedServer server;
  server.SetResponder([](const RecordedRequest& req) {
    if (req.method == "POST") return Reply::Http(201, R"({"hash":")" + SubjectOf(req) + R"("})");
    return Reply::Http(200, R"({"subject":")" + req.target.substr(req.target.rfind('=') + 1) +
                                R"(","status":"Agreed"})");
  });
  auto client = norve::NewClient(server.BaseURL(), *norve::SignerFromSeed(kSeed),
                                 norve::ClientOptions{.MaxConnections = 8});
  std::atomic<int> wrong{0};
  std::atomic<int> asyncEnds{0};
  std::vector<std::stop_source> sources(32);
  std::thread stopper([&sources] {
    // Stops the 16 even sources, at least 5 ms apart; calls holding a token of an odd source are
    // never asked to stop.
    for (std::size_t i = 0; i < sources.size(); i += 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sources[i].request_stop();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 r(static_cast<unsigned>(t) + 7);
      for (int i = 0; i < kSyncCalls; ++i) {
        // Thread 2, call 15 is named "s2x15". The 'x' separates the two numbers, and the first
        // letter keeps these names apart from the asynchronous ones, such as "a15".
        std::string name(1, 's');
        name += std::to_string(t);
        name += 'x';
        name += std::to_string(i);
        std::stop_token token = sources[r() % sources.size()].get_token();
        if (i % 2 == 0) {
          auto h = client.Assert(
              token,
              norve::NewAssertion(name, "p").WithText("t").WithSourceHash(kSourceHash).Build());
          // A success counts as wrong unless it carries this call's own name, an error unless it
          // is Cancelled.
          if (h ? *h != name : h.error().code() != ErrorCode::Cancelled) ++wrong;
        } else {
          auto q = client.Skeptic(token, {name, "p"});
          if (q ? q->Subject != name : q.error().code() != ErrorCode::Cancelled) ++wrong;
        }
      }
    });
  }
  std::mt19937 r(99);
  for (int i = 0; i < kAsyncCalls; ++i) {
    std::string name(1, 'a');
    name += std::to_string(i);
    client.SkepticAsync(sources[r() % sources.size()].get_token(), {name, "p"},
                        [&, name](norve::Result<norve::SkepticResult> q) {
                          if (q ? q->Subject != name : q.error().code() != ErrorCode::Cancelled) {
                            ++wrong;
                          }
                          // Raised after the check, so once all the ends are counted, every
                          // mismatch has been counted in `wrong` too.
                          ++asyncEnds;
                        });
  }
  for (auto& th : threads) th.join();
  stopper.join();
  const auto until = Clock::now() + 120s;
  while (asyncEnds.load() < kAsyncCalls && Clock::now() < until) std::this_thread::sleep_for(1ms);
  // The wait above stops as soon as the count is reached. This pause gives a surplus end time to
  // push it past the expected number.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(asyncEnds.load(), kAsyncCalls);
  EXPECT_EQ(wrong.load(), 0);
}

// The client's sockets to `port` that are open now, as the kernel lists them (not as the SDK
// counts them): connecting, established, or closed by the server and not yet by the client.
int OpenSocketsTo(int port) {
  int open = 0;
  // IPv4 and IPv6 sockets are listed in separate tables; one that cannot be opened adds nothing to
  // the count.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    if (std::fgets(line, sizeof line, f) == nullptr) {  // the heading
      std::fclose(f);
      continue;
    }
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char local[128];
      char remote[128];
      unsigned state = 0;
      // Skips the entry's index and reads the local address, the remote address and the state. The
      // local one is read only to get to the fields after it.
      if (std::sscanf(line, "%*d: %127s %127s %x", local, remote, &state) != 3) continue;
      const char* colon = std::strrchr(remote, ':');
      // Ports are listed in hexadecimal: 8080 appears as 1F90. Matching the remote port picks the
      // client's end of a connection; the server's end has this port as its local one, so no
      // connection is counted twice.
      if (colon == nullptr || std::strtol(colon + 1, nullptr, 16) != port) continue;
      // Sockets in TIME_WAIT are left out: the client has closed them already, and counting them
      // could pass the cap with few connections really open.
      if (state == 0x01 || state == 0x02 || state == 0x08)
        ++open;  // ESTABLISHED, SYN_SENT, CLOSE_WAIT
    }
    std::fclose(f);
  }
  return open;
}

// Synchronous and asynchronous calls mixed, stopped at random: the sockets to the server, as the
// kernel counts them, never pass MaxConnections.
TEST(Stress, TheConnectionCapHoldsAtEveryMoment) {
  constexpr std::size_t kCap = 4;
  ScriptedServer server;
  server.SetResponder([](const RecordedRequest& req) {
    Reply r = req.method == "POST" ? Reply::Http(201, R"({"hash":")" + SubjectOf(req) + R"("})")
                                   : Reply::Http(200, R"({"subject":"s","status":"Agreed"})");
    // Some replies close their connection, so that new ones are opened all along.
    if (SubjectOf(req).size() % 3 == 0) r.steps.push_back(Step::Close());
    // Holding each reply for a millisecond keeps connections busy, so calls pile up behind the cap
    // and the sampler has open sockets to find.
    r.steps.insert(r.steps.begin(), Step::Delay(std::chrono::milliseconds(1)));
    return r;
  });
  auto client = norve::NewClient(server.BaseURL(), *norve::SignerFromSeed(kSeed),
                                 norve::ClientOptions{.MaxConnections = kCap});
  std::atomic<bool> running{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (running) {
      // Only this thread writes `most`, so the separate load and store cannot lose an update.
      most = std::max(most.load(), OpenSocketsTo(server.Port()));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::stop_source> sources(64);
  std::thread stopper([&sources] {
    std::mt19937 r(5);
    // Every source is stopped in the end, after pauses of under 20 ms each, so the stops are
    // spread over up to about 1.3 seconds.
    for (auto& s : sources) {
      std::this_thread::sleep_for(std::chrono::microseconds(r() % 20000));
      s.request_stop();
    }
  });
  std::atomic<int> ends{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      std::mt19937 r(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        auto token = sources[r() % sources.size()].get_token();
        // Names are 1 to 5 letters long, and an assert whose name has 3 letters gets a reply that
        // closes its connection. The results are ignored, as this test looks only at sockets and
        // ends.
        const std::string name = std::string(1 + r() % 5, 'x');
        if (i % 2 == 0) {
          (void)client.Assert(
              token,
              norve::NewAssertion(name, "p").WithText("t").WithSourceHash(kSourceHash).Build());
        } else {
          (void)client.Skeptic(token, {name, "p"});
        }
      }
    });
  }
  std::mt19937 r(11);
  for (int i = 0; i < 3000; ++i) {
    const std::string name = std::string(1 + r() % 5, 'y');
    client.AssertAsync(
        sources[r() % sources.size()].get_token(),
        norve::NewAssertion(name, "p").WithText("t").WithSourceHash(kSourceHash).Build(),
        [&ends](norve::Result<std::string>) { ++ends; });
  }
  for (auto& c : callers) c.join();
  stopper.join();
  const auto until = Clock::now() + 60s;
  while (ends.load() < 3000 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  // Cleared only after the wait for the asynchronous calls, so that sampling covers them too, and
  // before the join, which would otherwise never return.
  running = false;
  sampler.join();
  std::printf("[ stress ] at most %d sockets open to the server at a cap of %zu\n", most.load(),
              kCap);
  EXPECT_EQ(ends.load(), 3000);
  // Guards the next check, which would pass for nothing if the sampler had never seen a socket.
  EXPECT_GT(most.load(), 0);
  EXPECT_LE(most.load(), static_cast<int>(kCap));
  // A peak between two samples can escape the sampler, so the client's own figure is held to the
  // cap as well.
  EXPECT_LE(norve::detail::PeakConnectionsForTesting(client), kCap);
}

}  // namespace
