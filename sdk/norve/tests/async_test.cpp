// Calls in flight: the future and callback forms, what every completion promises (exactly once,
// on the client's threads, never inside the submitting call, at once on a stop or when the last
// handle goes), the connection cap, AssertAll's order, the time limit over the whole call, the
// retry rules, and the hook that sees every exchange.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine.hpp"
#include "norve/norve.hpp"
#include "retry.hpp"
#include "scripted_server.hpp"
#include "support.hpp"
#include "testing.hpp"

namespace {

using norve::ErrorCode;
using norve::test::kSkepticBody;
using norve::test::Sample;
using norve::test::SubjectOf;
using norve::test::TestSigner;
using norve::testing::HttpResponse;
using norve::testing::RecordedRequest;
using norve::testing::Reply;
using norve::testing::ScriptedServer;
using norve::testing::Step;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A POST is answered with the request's own subject as the hash, so a test can tell which call
// received which answer. Other methods get one fixed analysis.
Reply Answer(const RecordedRequest& req) {
  if (req.method == "POST") {
    return Reply::Http(201, R"({"hash":")" + SubjectOf(req) + R"(","status":"created"})");
  }
  return Reply::Http(200, kSkepticBody);
}

// The delay goes in front of the steps already there, so no byte of the reply leaves before it has
// passed.
Reply Slowly(std::chrono::milliseconds d, const RecordedRequest& req) {
  Reply r = Answer(req);
  r.steps.insert(r.steps.begin(), Step::Delay(d));
  return r;
}

// A port on 127.0.0.1 where nothing listens: every connection is refused.
int RefusingPort() {
  // The socket is bound but never listens, and is closed before the number is returned. The port
  // is therefore a real one on which a connection attempt is refused at once instead of running
  // into a timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; `getsockname` then tells which one it was.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Holds the buffer's size going in and the address's size coming out, so it must be set before
  // the call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The address holds the port in network byte order; the URL built from it needs the host's
  // order.
  return ntohs(addr.sin_port);
}

// Waits for a count to reach a value; false on timeout.
bool WaitFor(const std::atomic<int>& n, int want, std::chrono::milliseconds limit = 10s) {
  // Polls every millisecond and accepts any count of `want` or more. A test that needs an exact
  // count therefore sleeps briefly and compares again, so that a surplus completion can show
  // itself.
  const auto until = Clock::now() + limit;
  while (n.load() < want) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The forms of the calls.

TEST(AsyncCalls, FutureAndCallbackFormsGiveTheSyncResults) {
  ScriptedServer server;
  server.SetResponder(Answer);
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  std::stop_source stop;

  // Waiting for each of the first four calls before making the next fixes their order at the
  // server, which the indexes into the recorded requests below depend on.
  auto h1 = client.AssertAsync(Sample("a")).get();
  ASSERT_TRUE(h1) << h1.error().text();
  EXPECT_EQ(*h1, "a");
  auto h2 = client.AssertAsync(stop.get_token(), Sample("b")).get();
  ASSERT_TRUE(h2) << h2.error().text();
  EXPECT_EQ(*h2, "b");
  auto q1 = client.SkepticAsync({"s", "p"}).get();
  ASSERT_TRUE(q1) << q1.error().text();
  EXPECT_EQ(q1->Status, "Agreed");
  auto q2 = client.SkepticAsync(stop.get_token(), {"s", "p"}).get();
  ASSERT_TRUE(q2) << q2.error().text();

  // The promises carry the results from the client's thread to this one; `get` below blocks until
  // the callback has delivered.
  std::promise<norve::Result<std::string>> hash;
  client.AssertAsync(stop.get_token(), Sample("c"),
                     [&](norve::Result<std::string> r) { hash.set_value(std::move(r)); });
  std::promise<norve::Result<norve::SkepticResult>> analysis;
  client.SkepticAsync(stop.get_token(), {"s", "p"}, [&](norve::Result<norve::SkepticResult> r) {
    analysis.set_value(std::move(r));
  });
  // A failed call turns into an empty string, which shows up as a mismatch with "c" instead of an
  // access to a missing value.
  EXPECT_EQ(hash.get_future().get().value_or(""), "c");
  EXPECT_TRUE(analysis.get_future().get());
  // The async and sync calls send the same requests.
  auto requests = server.Requests();
  // One request for each call above. The first four are in call order, so index 0 is the first
  // assert and index 2 the first query; the two callback calls overlap and may arrive either way
  // round, so they are not indexed.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[2].target, "/v1/skeptic?predicate=p&subject=s");
  EXPECT_EQ(requests[0].Header("Content-Type").value_or(""), "application/json");
}

// Every early failure still arrives through `done`, exactly once and never inside the call.
TEST(AsyncCalls, DoneNeverRunsInsideTheSubmittingCall) {
  ScriptedServer server;
  server.SetResponder(Answer);
  norve::Client empty = norve::NewClient(server.BaseURL(), TestSigner());
  // The move leaves `empty` without its client on purpose: the "empty client" row below calls
  // through it and expects an error instead of a crash.
  norve::Client taken = std::move(empty);
  std::stop_source stopped;
  stopped.request_stop();
  // NewClient reports nothing for this client or the next two; their faults must come out of the
  // calls made on them.
  auto noSigner = norve::NewClient(server.BaseURL(), nullptr);
  auto badOptions = norve::NewClient(server.BaseURL(), TestSigner(),
                                     norve::ClientOptions{.Timeout = std::chrono::milliseconds(0)});
  auto badURL = norve::NewClient("no scheme at all", TestSigner());

  struct Case {
    const char* name;
    const norve::Client* client;
    std::stop_token token;
    norve::Assertion assertion;
    ErrorCode code;
  };
  // Out of range, so Validate refuses it before anything is sent.
  auto broken = Sample();
  broken.Confidence = 2;
  const std::vector<Case> cases = {
      {"answered", &taken, {}, Sample(), ErrorCode::Api},  // placeholder code, see below
      {"validation", &taken, {}, broken, ErrorCode::Validation},
      {"stopped before", &taken, stopped.get_token(), Sample(), ErrorCode::Cancelled},
      {"empty client",
       &empty,
       {},
       Sample(),
       ErrorCode::InvalidArgument},  // NOLINT(bugprone-use-after-move)
      {"no signer", &noSigner, {}, Sample(), ErrorCode::InvalidArgument},
      {"bad options", &badOptions, {}, Sample(), ErrorCode::InvalidArgument},
      {"bad URL", &badURL, {}, Sample(), ErrorCode::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table runs through both kinds of call. A query carries no assertion, so the validation
    // row cannot fail for it.
    for (bool skeptic : {false, true}) {
      std::atomic<int> calls{0};
      std::optional<norve::Result<std::string>> got;
      std::mutex mu;
      const auto caller = std::this_thread::get_id();
      std::thread::id ranOn;
      // Reduces both result types to one: no error becomes "ok", and an error is kept as it is.
      // The counter goes up last, after the thread and the outcome are stored, because the waiting
      // test thread goes by the counter.
      auto record = [&](std::optional<norve::Error> e) {
        std::lock_guard lock(mu);
        ranOn = std::this_thread::get_id();
        got = e ? norve::Result<std::string>(*e) : norve::Result<std::string>("ok");
        ++calls;
      };
      if (skeptic) {
        c.client->SkepticAsync(c.token, {"s", "p"}, [&](norve::Result<norve::SkepticResult> r) {
          record(r ? std::nullopt : std::optional<norve::Error>(r.error()));
        });
      } else {
        c.client->AssertAsync(c.token, c.assertion, [&](norve::Result<std::string> r) {
          record(r ? std::nullopt : std::optional<norve::Error>(r.error()));
        });
      }
      ASSERT_TRUE(WaitFor(calls, 1));
      // Time for a second, wrong completion to arrive before the count is compared.
      std::this_thread::sleep_for(20ms);
      // The counter is raised while the callback still holds the lock, so the test takes it too
      // before reading what was recorded.
      std::lock_guard lock(mu);
      EXPECT_EQ(calls.load(), 1);
      // Another thread than the caller's proves that `done` did not run inside the submitting
      // call, whichever way the call ended.
      EXPECT_NE(ranOn, caller);
      if (std::string(c.name) == "answered") {
        EXPECT_TRUE(*got) << got->error().text();
      } else if (!(skeptic && std::string(c.name) == "validation")) {
        // Reached by the rows that must fail. The answered row, with its placeholder code, went
        // the other way, and a query in the validation row is left out because it has nothing to
        // validate.
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().code(), c.code) << got->error().text();
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Stops and the last handle.

TEST(AsyncCalls, AStopEndsTheCallAtOnceAndOnlyOnce) {
  ScriptedServer server;
  // The server takes each request and stays silent, so a completion can only come from the stop or
  // the time limit.
  server.SetResponder([](const auto&) { return Reply{{Step::Hang()}}; });
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  constexpr int kCalls = 20;
  std::atomic<int> done{0};
  std::atomic<int> cancelled{0};
  std::stop_source stop;
  for (int i = 0; i < kCalls; ++i) {
    // Copied into each callback, since this object goes away with the loop's pass while the
    // callbacks run later. Its two references point to counters that last as long as the test.
    auto count = [&](const norve::Error* e) {
      ++done;
      if (e != nullptr && e->code() == ErrorCode::Cancelled) ++cancelled;
    };
    if (i % 2 == 0) {
      client.AssertAsync(stop.get_token(), Sample(), [count](norve::Result<std::string> r) {
        count(r ? nullptr : &r.error());
      });
    } else {
      client.SkepticAsync(
          stop.get_token(), {"s", "p"},
          [count](norve::Result<norve::SkepticResult> r) { count(r ? nullptr : &r.error()); });
    }
  }
  // Stops only when the server holds all twenty requests, so it is exchanges on the wire that get
  // cut short, not calls still in the queue.
  ASSERT_TRUE(server.WaitForRequests(kCalls, 10s));
  const auto start = Clock::now();
  stop.request_stop();
  ASSERT_TRUE(WaitFor(done, kCalls, 5s));
  EXPECT_LT(Clock::now() - start, 1s);  // the limit is 30 s: the stop did it
  // Leaves room for a call to complete twice, which would push the count past twenty, and for the
  // last callback to raise its second counter.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done.load(), kCalls);
  EXPECT_EQ(cancelled.load(), kCalls);
}

TEST(AsyncCalls, AStopEndsAtOnceACallStillWaitingToBeSigned) {
  // One connection, held by a server that never answers: of a burst of calls, only a few are
  // signed ahead of the calls that end; the rest wait their turn behind calls that go on. A stop
  // still ends every waiting one at once, exactly once, not when the calls ahead have ended.
  ScriptedServer server;
  server.SetResponder([](const auto&) { return Reply{{Step::Hang()}}; });
  // Held in an optional so that `reset` can drop the only handle while calls are still waiting.
  std::optional<norve::Client> client =
      norve::NewClient(server.BaseURL(), TestSigner(), norve::ClientOptions{.MaxConnections = 1});
  constexpr int kAhead = 20;  // more than any engine signs ahead of one connection
  constexpr int kCalls = 300;
  std::atomic<int> done{0};
  std::atomic<int> cancelled{0};
  std::stop_source stop;
  for (int i = 0; i < kCalls; ++i) {
    // The first 20 calls get an empty token, which can never fire; the other 280 share the one
    // that is stopped.
    client->AssertAsync(i < kAhead ? std::stop_token() : stop.get_token(),
                        Sample(std::to_string(i)), [&](norve::Result<std::string> r) {
                          ++done;
                          if (!r && r.error().code() == ErrorCode::Cancelled) ++cancelled;
                        });
  }
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  // With one request on the wire, the pause gives the rest time to queue up. A count of zero then
  // shows that no call ended before the stop.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.load(), 0);
  const auto start = Clock::now();
  stop.request_stop();
  // 300 calls less the 20 that cannot be stopped: 280 must end now, although the calls ahead of
  // them go on.
  ASSERT_TRUE(WaitFor(done, kCalls - kAhead, 5s));
  EXPECT_LT(Clock::now() - start, 1s);  // the limit is 30 s: the stop did it
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done.load(), kCalls - kAhead);
  EXPECT_EQ(cancelled.load(), kCalls - kAhead);
  // Just the call that holds the connection was ever sent; none of the cancelled ones reached the
  // server.
  EXPECT_EQ(server.RequestCount(), 1u);
  client.reset();  // the calls ahead end as cancelled with the last handle
  // The 20 left over end now, which brings the total to 300.
  ASSERT_TRUE(WaitFor(done, kCalls, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done.load(), kCalls);
  EXPECT_EQ(cancelled.load(), kCalls);
}

TEST(AsyncCalls, DroppingTheLastHandleCancelsWhatIsInFlight) {
  ScriptedServer server;
  server.SetResponder([](const auto&) { return Reply{{Step::Hang()}}; });
  auto client = std::make_optional(
      norve::NewClient(server.BaseURL(), TestSigner(), norve::ClientOptions{.MaxConnections = 2}));
  constexpr int kCalls = 10;  // two on the wire, the rest waiting for a connection
  std::vector<std::future<norve::Result<std::string>>> futures;
  // Two calls can be on the wire and eight must wait, so dropping the handle has to end both
  // kinds.
  for (int i = 0; i < kCalls; ++i) futures.push_back(client->AssertAsync(Sample()));
  ASSERT_TRUE(server.WaitForRequests(2, 10s));
  const auto start = Clock::now();
  client.reset();
  for (auto& f : futures) {
    // A bounded wait before `get`: a call that never ends then fails the test instead of blocking
    // it for good.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Cancelled);
    // A caller's stop gives the same code, so the text is what tells a closed client apart from
    // it.
    EXPECT_NE(r.error().text().find("client closed"), std::string::npos) << r.error().text();
  }
  EXPECT_LT(Clock::now() - start, 2s);
}

// A completion may call the client again, and may drop its last handle.
TEST(AsyncCalls, DoneMayCallTheClientAndDropTheLastHandle) {
  ScriptedServer server;
  server.SetResponder(Answer);
  // The callbacks and the test share one box holding the client, so a callback can empty it for
  // all of them.
  auto client = std::make_shared<std::optional<norve::Client>>(
      norve::NewClient(server.BaseURL(), TestSigner()));
  std::promise<std::string> chain;
  // A second handle outside the box: when the inner callback empties the box, this one still keeps
  // the client alive.
  const norve::Client first = **client;
  first.AssertAsync({}, Sample("one"), [client, &chain](norve::Result<std::string> r) {
    // A copy of its own, so the blocking call and the next submission do not depend on what
    // happens to the box meanwhile.
    const norve::Client again = **client;
    // A synchronous call from inside a completion works too.
    auto sync = again.Skeptic({"s", "p"});
    if (!sync) return chain.set_value("sync failed: " + sync.error().text());
    again.AssertAsync({}, Sample("two"),
                      [client, &chain, one = r.value_or("?")](norve::Result<std::string> r2) {
                        client->reset();  // the last handle but one goes
                        chain.set_value(one + "," + r2.value_or("?"));
                      });
  });
  // The bounded wait turns a completion that blocks itself into a failure after 10 s. "one,two"
  // needs the first call's hash, carried along as `one`, and then the second's.
  auto f = chain.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "one,two");

  // The last handle of all, dropped inside a completion.
  std::promise<void> dropped;
  {
    // The block's own pointer goes at the closing brace, so the callback's copy may be the last.
    // The client is then destroyed on one of the threads that its destruction has to wind up,
    // which must not wait for itself.
    auto only = std::make_shared<std::optional<norve::Client>>(
        norve::NewClient(server.BaseURL(), TestSigner()));
    (*only)->SkepticAsync({}, {"s", "p"}, [only, &dropped](norve::Result<norve::SkepticResult>) {
      only->reset();
      // Comes after the reset, so a reset that never returns shows up as a timeout below.
      dropped.set_value();
    });
  }
  ASSERT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
}

// A completion that makes a blocking call, on every worker at once, still gets its answer; one
// whose call is stopped before it is signed may hold the last handle.
TEST(AsyncCalls, DoneMayBlockOnTheClientAndHoldItsLastHandle) {
  ScriptedServer server;
  server.SetResponder(Answer);
  {
    // Each callback copies this handle, so the client outlives the block's own copy if a
    // completion is still running.
    auto client = norve::NewClient(server.BaseURL(), TestSigner());
    constexpr int kCalls = 24;  // more than there are workers
    std::atomic<int> answered{0};
    for (int i = 0; i < kCalls; ++i) {
      client.AssertAsync({}, Sample(), [client, &answered](norve::Result<std::string> r) {
        // A blocking batch made on a client thread. If it needed another of those threads to be
        // free, all of them could end up waiting for each other, as every one may be inside a
        // completion like this.
        auto all = client.AssertAll({Sample("a"), Sample("b")});
        if (r && all.size() == 2 && all[0] && *all[0] == "a" && all[1] && *all[1] == "b") {
          ++answered;
        }
      });
    }
    // Both hashes must match in their places, in all 24 completions. The counter lives in this
    // block, so the wait also keeps it alive for the callbacks.
    ASSERT_TRUE(WaitFor(answered, kCalls, 20s)) << answered.load() << " of " << kCalls;
  }
  std::atomic<int> ended{0};
  {
    auto client = norve::NewClient(server.BaseURL(), TestSigner());
    std::stop_source stopped;
    stopped.request_stop();
    // Thirty rounds of two calls give the 60 completions expected below: one ordinary call and one
    // already stopped.
    for (int i = 0; i < 30; ++i) {
      // Counts any outcome, because the client may go away before the call is answered, which ends
      // it as cancelled.
      client.AssertAsync({}, Sample(), [&ended](norve::Result<std::string>) { ++ended; });
      // Its completion holds a handle, the last one once this scope's goes.
      client.AssertAsync(stopped.get_token(), Sample(),
                         [keep = client, &ended](norve::Result<std::string> r) {
                           // This one must be cancelled to count, so an answered or differently
                           // failed call leaves the total short of 60.
                           if (!r && r.error().code() == ErrorCode::Cancelled) ++ended;
                         });
    }
  }
  EXPECT_TRUE(WaitFor(ended, 60, 10s)) << ended.load() << " of 60";
}

// ---------------------------------------------------------------------------------------------
// Connections, batches and time.

TEST(AsyncCalls, CallsShareAtMostMaxConnections) {
  ScriptedServer server;
  // A fixed cost of 100 ms for each reply turns the total time into a measure of how many calls
  // ran side by side.
  server.SetResponder([](const RecordedRequest& req) { return Slowly(100ms, req); });
  auto client =
      norve::NewClient(server.BaseURL(), TestSigner(), norve::ClientOptions{.MaxConnections = 3});
  const auto start = Clock::now();
  std::vector<std::future<norve::Result<norve::SkepticResult>>> futures;
  for (int i = 0; i < 12; ++i) futures.push_back(client.SkepticAsync({"s", "p"}));
  for (auto& f : futures) EXPECT_TRUE(f.get());
  const auto took = Clock::now() - start;
  EXPECT_LE(server.ConnectionsAccepted(), 3u);
  // Twelve calls on three connections take four rounds of 100 ms, about 400 ms; the bound leaves
  // some slack. A much shorter time would mean that more than three ran at once.
  EXPECT_GE(took, 350ms);   // four rounds of three
  // One after another, the twelve would take at least 1200 ms.
  EXPECT_LT(took, 1100ms);  // not one at a time
  // The server's count above and the client's own must both keep to the cap.
  EXPECT_LE(norve::detail::ConnectionsOpenedForTesting(client), 3u);
}

TEST(AsyncCalls, SynchronousCallersShareTheCapAndGiveTheirConnectionsBack) {
  ScriptedServer server;
  server.SetResponder([](const RecordedRequest& req) { return Slowly(100ms, req); });
  auto client =
      norve::NewClient(server.BaseURL(), TestSigner(), norve::ClientOptions{.MaxConnections = 4});
  // Six threads at once: some run on connections of their own, the rest on the engine's.
  std::atomic<int> answered{0};
  const auto start = Clock::now();
  {
    // The threads join when the block closes, so the counter is final when it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        // Six threads with three queries each make the 18 answers expected. A failed query adds
        // zero and leaves the sum short.
        for (int i = 0; i < 3; ++i) answered += client.Skeptic({"s", "p"}).has_value() ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(answered.load(), 18);
  EXPECT_LT(Clock::now() - start, 1200ms);  // four at a time, about 500 ms; one at a time 1.8 s
  EXPECT_LE(norve::detail::PeakConnectionsForTesting(client), 4u);
  // The callers' connections now wait unused: the engine's own calls take their room back.
  const auto asyncStart = Clock::now();
  std::vector<std::future<norve::Result<norve::SkepticResult>>> futures;
  // Sixteen calls on the full cap of four take four rounds, about 400 ms. If the connections the
  // callers left behind kept their places, fewer would run at once and the upper bound would be
  // missed.
  for (int i = 0; i < 16; ++i) futures.push_back(client.SkepticAsync({"s", "p"}));
  for (auto& f : futures) EXPECT_TRUE(f.get());
  const auto took = Clock::now() - asyncStart;
  EXPECT_GE(took, 350ms);  // four rounds of four
  EXPECT_LT(took, 900ms);  // not sixteen rounds on the one connection left to the engine
  EXPECT_LE(norve::detail::PeakConnectionsForTesting(client), 4u);
}

TEST(AsyncCalls, AssertAllKeepsInputOrderAndFailsOnlyTheBrokenOnes) {
  ScriptedServer server;
  server.SetResponder([](const RecordedRequest& req) {
    // One chosen subject is refused by the server, so the batch has one failure on each side: one
    // found before sending and one in the reply.
    if (SubjectOf(req) == "conflict")
      return Reply::Http(409, R"({"error":"dup","code":"DUPLICATE"})");
    return Answer(req);
  });
  auto client =
      norve::NewClient(server.BaseURL(), TestSigner(), norve::ClientOptions{.MaxConnections = 4});
  std::vector<norve::Assertion> batch;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back(std::string("n") + std::to_string(i));
    batch.push_back(Sample(names.back()));
  }
  batch[7].Confidence = 1.5;
  // Replaces the whole entry, so its subject no longer matches `names[21]`; the loop below
  // compares no name for it.
  batch[21] = Sample("conflict");
  auto results = client.AssertAll(batch);
  // Refused items keep their slot. Without that, the results after index 7 would be shifted
  // against the names.
  ASSERT_EQ(results.size(), batch.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i == 7) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().code(), ErrorCode::Validation);
    } else if (i == 21) {
      ASSERT_FALSE(results[i]);
      ASSERT_NE(results[i].error().api(), nullptr);
      EXPECT_EQ(results[i].error().api()->Code, "DUPLICATE");
    } else {
      ASSERT_TRUE(results[i]) << i << ": " << results[i].error().text();
      // The server echoes the subject as the hash, so a match at index i proves the order,
      // whatever order the replies came in.
      EXPECT_EQ(*results[i], names[i]);
    }
  }
  // 40 less the one that failed validation; the conflicting one was sent and counts.
  EXPECT_EQ(server.RequestCount(), 39u);  // the broken one was never sent
  // An empty batch returns at once with no results instead of waiting for a completion that cannot
  // come.
  EXPECT_TRUE(client.AssertAll({}).empty());
  // A stopped batch: everything not yet answered ends as cancelled.
  std::stop_source stop;
  stop.request_stop();
  // The token has already fired, so both entries must come back as cancelled, in a list of the
  // usual form.
  for (auto& r : client.AssertAll(stop.get_token(), {Sample(), Sample()})) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Cancelled);
  }
}

TEST(AsyncCalls, TheTimeoutCoversWaitingForAConnection) {
  ScriptedServer server;
  server.SetResponder([](const RecordedRequest& req) { return Slowly(400ms, req); });
  // Each reply takes 400 ms on the single connection. The first call is done at 400; the second
  // would finish at 800 and the third at 1200, both past the limit of 600 that started when they
  // were submitted.
  auto client = norve::NewClient(
      server.BaseURL(), TestSigner(),
      norve::ClientOptions{.Timeout = std::chrono::milliseconds(600), .MaxConnections = 1});
  const auto start = Clock::now();
  auto a = client.SkepticAsync({"s", "p"});
  auto b = client.SkepticAsync({"s", "p"});  // waits 400 ms for the one connection
  auto c = client.SkepticAsync({"s", "p"});  // would wait 800 ms
  EXPECT_TRUE(a.get());
  auto rb = b.get();
  auto rc = c.get();
  ASSERT_FALSE(rb);
  ASSERT_FALSE(rc);
  EXPECT_EQ(rb.error().code(), ErrorCode::DeadlineExceeded) << rb.error().text();
  EXPECT_EQ(rc.error().code(), ErrorCode::DeadlineExceeded) << rc.error().text();
  // Both late calls end near 600 ms. Had the second been given its time from the moment it got the
  // connection, it would have succeeded at about 800.
  EXPECT_LT(Clock::now() - start, 1000ms);
}

// A large reply is decoded off the caller's thread; it still reads right.
TEST(AsyncCalls, ALargeReplyIsReadWhole) {
  std::string claims;
  for (int i = 0; i < 4000; ++i) {
    // A comma goes before each entry but the first, since JSON allows none at the end.
    if (i > 0) claims += ',';
    claims += R"({"value":{"type":"Text","value":"v)" + std::to_string(i) +
              R"("},"weight_share":0.25,"assertion_count":3,"representative_hash":"ab",)"
              R"("source":{"source_hash":"cd"},"supporting_agents":[]})";
  }
  const std::string body = R"({"subject":"s","claims":[)" + claims + "]}";
  // Guards the test's own premise: if the claims were shortened, the reply might no longer count
  // as a large one.
  ASSERT_GT(body.size(), 256u * 1024);
  ScriptedServer server;
  server.SetResponder([&](const auto&) { return Reply::Http(200, body); });
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  auto sync = client.Skeptic({"s", "p"});
  ASSERT_TRUE(sync) << sync.error().text();
  ASSERT_EQ(sync->Claims.size(), 4000u);
  // The last entry, numbered from zero: its text shows that the list was not cut short or shifted.
  EXPECT_EQ(sync->Claims[3999].Value.Value, "v3999");
  auto async = client.SkepticAsync({"s", "p"}).get();
  ASSERT_TRUE(async) << async.error().text();
  EXPECT_EQ(async->Claims.size(), 4000u);
}

// ---------------------------------------------------------------------------------------------
// A stop or the deadline reaches a call while its reply is being decoded.

// A reply that takes long to decode: 400,000 claims.
std::string LongToDecode() {
  // Built by hand like the body above, but a hundred times as many entries, so that the decode
  // lasts long enough to be interrupted.
  std::string claims;
  for (int i = 0; i < 400'000; ++i) {
    if (i > 0) claims += ',';
    claims += R"({"value":{"type":"Text","value":"v)" + std::to_string(i) +
              R"("},"weight_share":0.5,"supporting_agents":[{"agent_id":"a","trust_score":1}]})";
  }
  return R"({"subject":"s","claims":[)" + claims + "]}";
}

TEST(Decoding, AStopOrTheDeadlineEndsACallWhileItDecodes) {
  const std::string body = LongToDecode();
  ScriptedServer server;
  server.SetResponder([&](const auto&) { return Reply::Http(200, body); });
  // All four pairs of cause and calling form, on one server and with one body.
  for (auto [stopIt, async] :
       {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    const bool byStop = stopIt;  // a binding cannot be captured under C++20
    SCOPED_TRACE(std::string(byStop ? "stop" : "deadline") + (async ? " async" : " sync"));
    // The limit not under test is kept far away: 30 s when the stop should end the call, 400 ms
    // when the deadline should.
    const auto limit = byStop ? 30s : 400ms;
    auto client =
        norve::NewClient(server.BaseURL(), TestSigner(), norve::ClientOptions{.Timeout = limit});
    std::stop_source stop;
    // The server is shared by the four rounds, so its count goes on rising. Taken before the call
    // starts, this number lets the stopper wait for this round's request and not an earlier one.
    const std::size_t before = server.RequestCount();
    // An atomic of raw clock ticks, written by the stopper thread and turned back into a point in
    // time below.
    std::atomic<Clock::rep> stoppedAt{0};
    std::jthread stopper([&] {
      // In the deadline rounds the thread ends at once and the token never fires.
      if (!byStop) return;
      server.WaitForRequests(before + 1, 5s);
      std::this_thread::sleep_for(150ms);  // the reply is in, the decode has begun
      // Noted before the stop is requested, so the time measured below includes all the work the
      // stop sets off.
      stoppedAt = Clock::now().time_since_epoch().count();
      stop.request_stop();
    });
    const auto start = Clock::now();
    auto r = async ? client.SkepticAsync(stop.get_token(), {"s", "p"}).get()
                   : client.Skeptic(stop.get_token(), {"s", "p"});
    const auto end = Clock::now();
    // The join comes before `stoppedAt` is read; without it the value might still be zero.
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), byStop ? ErrorCode::Cancelled : ErrorCode::DeadlineExceeded)
        << r.error().text();
    // Ended at once: not when the decode would have ended.
    const auto from = byStop ? Clock::time_point(Clock::duration(stoppedAt.load())) : start + limit;
    // Measured from the moment that should have ended the call, the stop or the start plus 400 ms,
    // so the time spent sending and receiving does not count against it.
    EXPECT_LT(end - from, 400ms) << r.error().text();
    // The call may also be cut while the reply is still arriving, which gives another message. The
    // exact text is therefore compared only when the error does come from decoding.
    if (r.error().text().rfind("norve: failed to decode response: ", 0) == 0) {
      EXPECT_EQ(r.error().text(),
                byStop ? "norve: failed to decode response: context canceled"
                       : "norve: failed to decode response: context deadline exceeded "
                         "(ClientOptions::Timeout of 400ms)");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Retries.

TEST(Retry, TheRuleForEachFailureKindMethodAndAttempts) {
  struct Case {
    const char* name;
    // A function rather than a ready reply, since a row is used four times: GET and POST, with one
    // attempt and with three.
    std::function<Reply()> failure;  // what the server does to the first attempt
    bool getRetried;
    bool postRetried;
  };
  // The status is captured by value, because the returned function is called after this one has
  // ended.
  const auto status = [](int s) {
    return [s] { return Reply::Http(s, R"({"error":"busy","code":"X"})"); };
  };
  // The two columns differ where the failure leaves it open whether the server acted: after a 502,
  // a 504 or a lost connection a GET is sent again but a POST is not. 429 and 503 are repeated for
  // both methods; 500, 409 and an unreadable reply for neither.
  const std::vector<Case> cases = {
      {"429", status(429), true, true},
      {"503", status(503), true, true},
      {"502", status(502), true, false},
      {"504", status(504), true, false},
      {"500", status(500), false, false},
      {"409", status(409), false, false},
      {"reset", [] { return Reply{{Step::Reset()}}; }, true, false},
      {"closed without a reply", [] { return Reply{{Step::Close()}}; }, true, false},
      {"broken reply", [] { return Reply::Raw("NOT HTTP AT ALL\r\n\r\n"); }, false, false},
  };
  for (const Case& c : cases) {
    for (bool post : {false, true}) {
      for (int attempts : {1, 3}) {
        SCOPED_TRACE(std::string(c.name) + (post ? " POST" : " GET") + " attempts " +
                     std::to_string(attempts));
        ScriptedServer server;
        // The pushed reply answers the first request; the responder takes over from the second, so
        // a retry succeeds.
        server.Push(c.failure());
        server.SetResponder(Answer);
        std::vector<norve::ExchangeInfo> seen;
        std::mutex mu;
        norve::ClientOptions options;
        options.Retry = {.MaxAttempts = attempts,
                         .InitialBackoff = std::chrono::milliseconds(1),
                         .MaxBackoff = std::chrono::milliseconds(5)};
        // The hook may run on a client thread, so the list has its own lock. Both are declared
        // before the client and so outlive it.
        options.OnExchange = [&](const norve::ExchangeInfo& x) {
          std::lock_guard lock(mu);
          seen.push_back(x);
        };
        auto client = norve::NewClient(server.BaseURL(), TestSigner(), options);
        bool ok =
            post ? client.Assert(Sample()).has_value() : client.Skeptic({"s", "p"}).has_value();
        // A retry needs both an attempt to spare and a row that permits it. A 502 to a POST with
        // three attempts gives false: one request and a failed call. The same 502 to a GET gives
        // two requests and a success.
        const bool retried = attempts > 1 && (post ? c.postRetried : c.getRetried);
        EXPECT_EQ(ok, retried);
        EXPECT_EQ(server.RequestCount(), retried ? 2u : 1u);
        std::lock_guard lock(mu);
        // Two and not three, though three attempts were allowed: the second one was answered and
        // ended the call.
        ASSERT_EQ(seen.size(), retried ? 2u : 1u);
        EXPECT_EQ(seen[0].Attempt, 1);
        // `Code` is set for an attempt that failed and empty for one that succeeded, as the second
        // entry shows.
        EXPECT_TRUE(seen[0].Code.has_value());
        EXPECT_EQ(seen[0].Method, post ? "POST" : "GET");
        if (retried) {
          EXPECT_EQ(seen[1].Attempt, 2);
          EXPECT_FALSE(seen[1].Code.has_value());
          EXPECT_EQ(seen[1].Status, post ? 201 : 200);
        }
      }
    }
  }
}

TEST(Retry, NoConnectionIsRetriedForEveryMethodUpToMaxAttempts) {
  const std::string url = "http://127.0.0.1:" + std::to_string(RefusingPort());
  for (bool post : {false, true}) {
    std::atomic<int> attempts{0};
    norve::ClientOptions options;
    options.Retry = {.MaxAttempts = 4, .InitialBackoff = 1ms, .MaxBackoff = 2ms};
    options.OnExchange = [&](const norve::ExchangeInfo& x) {
      // No reply arrived, so there is no HTTP status to report.
      EXPECT_EQ(x.Status, 0);
      EXPECT_EQ(x.Code, ErrorCode::Unavailable);
      ++attempts;
    };
    auto client = norve::NewClient(url, TestSigner(), options);
    auto code =
        post ? client.Assert(Sample()).error().code() : client.Skeptic({"s", "p"}).error().code();
    EXPECT_EQ(code, ErrorCode::Unavailable);
    EXPECT_TRUE(WaitFor(attempts, 4));
    // Compared again for equality, since the wait above is also satisfied by more than four.
    EXPECT_EQ(attempts.load(), 4);
  }
}

// On a clock that skips its waits: each test sees exactly the wait the engine asked for, and
// never sleeps.
TEST(Retry, RetryAfterIsHonouredUpToMaxBackoffAndNeverPastTheDeadline) {
  char date[64];
  // An HTTP date carries whole seconds, so by the time it is read less than three seconds remain.
  // The date row therefore accepts a range, where the rows given in seconds expect one value.
  const std::time_t inThree = std::time(nullptr) + 3;
  std::tm gmt{};
  gmtime_r(&inThree, &gmt);
  // The fixed format that HTTP uses for dates, in GMT.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  struct Case {
    const char* name;
    std::string retryAfter;
    std::chrono::milliseconds maxBackoff;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds atLeast;  // the one wait
    std::chrono::milliseconds atMost;
    bool succeeds;  // else no wait was taken
  };
  // The rows set the header against the two limits. "30" is cut to the 100 ms of MaxBackoff. "5"
  // is within its MaxBackoff of 10 s but beyond the timeout of 1 s, so no retry is made.
  const std::vector<Case> cases = {
      {"seconds", "1", 5000ms, 30000ms, 1000ms, 1000ms, true},
      {"an HTTP date", date, 5000ms, 30000ms, 1000ms, 3000ms, true},
      {"capped by MaxBackoff", "30", 100ms, 30000ms, 100ms, 100ms, true},
      // More seconds than 64 bits hold is the longest wait, not none.
      {"past 64 bits", "99999999999999999999", 300ms, 30000ms, 300ms, 300ms, true},
      // The wait would pass the deadline: the 503 comes back at once instead.
      {"past the deadline", "5", 10000ms, 1000ms, 0ms, 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Push(Reply::Http(503, "busy", {{"Retry-After", c.retryAfter}}));
    server.SetResponder(Answer);
    norve::ClientOptions options;
    options.Timeout = c.timeout;
    // The first back-off is just 1 ms, so a recorded wait of 100 ms or more must come from the
    // header.
    options.Retry = {.MaxAttempts = 2, .InitialBackoff = 1ms, .MaxBackoff = c.maxBackoff};
    auto clock = std::make_shared<norve::detail::SkippingClock>();
    auto client =
        norve::detail::NewClientForTesting(server.BaseURL(), TestSigner(), options, clock);
    const auto start = Clock::now();
    auto r = client.Skeptic({"s", "p"});
    // Measured on the real clock, while the waits are read from the skipping one.
    EXPECT_LT(Clock::now() - start, 500ms);  // nothing slept
    EXPECT_EQ(r.has_value(), c.succeeds);
    const auto waits = clock->waits();
    if (!c.succeeds) {
      ASSERT_NE(r.error().api(), nullptr) << r.error().text();
      EXPECT_EQ(r.error().api()->StatusCode, 503);
      // The wait of 5 s would end after the deadline, so it was not even begun, and the caller
      // gets the 503 itself.
      EXPECT_TRUE(waits.empty());
      continue;
    }
    // Two attempts have one wait between them.
    ASSERT_EQ(waits.size(), 1u);
    // A millisecond either way allows for rounding.
    EXPECT_GE(waits[0], c.atLeast - 1ms);
    EXPECT_LE(waits[0], c.atMost + 1ms);
  }
}

TEST(Retry, WaitsGrowWithFullJitterAndAStopEndsOne) {
  const std::string url = "http://127.0.0.1:" + std::to_string(RefusingPort());
  norve::ClientOptions options;
  options.Retry = {.MaxAttempts = 5, .InitialBackoff = 100ms, .MaxBackoff = 300ms};
  auto clock = std::make_shared<norve::detail::SkippingClock>();
  auto client = norve::detail::NewClientForTesting(url, TestSigner(), options, clock);
  auto r = client.Skeptic({"s", "p"});
  ASSERT_FALSE(r);
  // A search backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(r.error().text().rfind("norve: gave up after 5 attempts: ", 0), 0u) << r.error().text();
  const auto waits = clock->waits();
  // Five attempts have four waits between them; none follows the last one.
  ASSERT_EQ(waits.size(), 4u);
  // The ceiling doubles from 100 ms and is held at MaxBackoff: 100, 200, then 400 and 800 cut to
  // 300.
  const std::chrono::milliseconds ceilings[] = {100ms, 200ms, 300ms, 300ms};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // With full jitter a wait may fall anywhere from zero up to its ceiling, so bounds are all
    // that can be checked here. BackoffGrowsWithFullJitterUpToItsCap checks exact values with a
    // fixed factor.
    EXPECT_GE(waits[i], 0ms) << i;
    EXPECT_LE(waits[i], ceilings[i] + 1ms) << i;
  }
  // A wait for a stopped call is not taken: it ends cancelled.
  std::stop_source stop;
  stop.request_stop();
  auto stopped = client.Skeptic(stop.get_token(), {"s", "p"});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), ErrorCode::Cancelled);
  // Still the four from the first call: the stopped one added no wait.
  EXPECT_EQ(clock->waits().size(), 4u);
}

TEST(Retry, TheLastAllowedAttemptSaysTheCallGaveUp) {
  const std::string refusing = "http://127.0.0.1:" + std::to_string(RefusingPort());
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    // No connection at all, four times.
    norve::ClientOptions options;
    options.Retry = {.MaxAttempts = 4, .InitialBackoff = 1ms, .MaxBackoff = 2ms};
    auto refused = norve::NewClient(refusing, TestSigner(), options);
    auto r = post ? refused.Assert(Sample()).error() : refused.Skeptic({"s", "p"}).error();
    const std::string prefix = "norve: gave up after 4 attempts: norve: request failed: ";
    EXPECT_EQ(r.text().rfind(prefix, 0), 0u) << r.text();
    EXPECT_EQ(r.code(), ErrorCode::Unavailable);
    // Checked before the next line reads the cause through the pointer.
    ASSERT_NE(r.cause(), nullptr);
    // The outer error adds a sentence in front and keeps the rest: its text is the prefix plus the
    // last attempt's text, and its code is that attempt's code.
    EXPECT_EQ(r.text(), "norve: gave up after 4 attempts: " + r.cause()->text());

    // A 503 to every one of three attempts: the last one's APIError is the cause.
    ScriptedServer server;
    // A responder rather than one pushed reply, so all the attempts meet the same 503.
    server.SetResponder([](const RecordedRequest&) {
      return Reply::Http(503, R"({"error":"busy","code":"BUSY"})");
    });
    options.Retry.MaxAttempts = 3;
    auto busy = norve::NewClient(server.BaseURL(), TestSigner(), options);
    auto b = post ? busy.Assert(Sample()).error() : busy.Skeptic({"s", "p"}).error();
    EXPECT_EQ(b.text(), "norve: gave up after 3 attempts: norve API error [503]: BUSY - busy");
    EXPECT_EQ(b.code(), ErrorCode::Api);
    ASSERT_NE(b.cause(), nullptr);
    // The details of the reply sit in the cause, so a caller who wants the status of a call that
    // gave up has to look there.
    ASSERT_NE(b.cause()->api(), nullptr);
    EXPECT_EQ(b.cause()->api()->StatusCode, 503);
    EXPECT_EQ(server.RequestCount(), 3u);
  }
  // One attempt allowed: the error is the attempt's own, as without retries.
  ScriptedServer server;
  server.Push(Reply::Http(503, R"({"error":"busy","code":"BUSY"})"));
  // Default options, under which the first failure is final: the text has no "gave up" in front.
  auto once = norve::NewClient(server.BaseURL(), TestSigner());
  EXPECT_EQ(once.Skeptic({"s", "p"}).error().text(), "norve API error [503]: BUSY - busy");
}

// The server may have stored what a 503 (or 429) answered, as behind a proxy whose server read
// the body and then failed: a 409 to the attempt after it is that same assertion, stored.
TEST(Retry, A409AfterAnAnsweredAttemptIsTheStoredAssertion) {
  const std::string busy = R"({"error":"busy","code":"BUSY"})";
  struct Case {
    const char* name;
    int first;  // the first attempt's status
    std::string duplicate;
    bool succeeds;
    std::string text;  // of the failure
  };
  // What decides is whether the 409 names a hash. With one, the call succeeds and returns it;
  // without one, or with a body that is not JSON, it fails with a note that the assertion may be
  // stored all the same.
  const std::vector<Case> cases = {
      {"503 then a 409 naming the hash", 503,
       R"({"error":"duplicate","code":"DUPLICATE","hash":"abc123"})", true, ""},
      {"429 then a 409 naming the hash", 429,
       R"({"error":"duplicate","code":"DUPLICATE","hash":"abc123"})", true, ""},
      {"503 then a 409 naming none", 503, R"({"error":"duplicate","code":"DUPLICATE"})", false,
       "norve API error [409]: DUPLICATE - duplicate (an earlier attempt of this call may have "
       "stored it)"},
      {"503 then a 409 page", 503, "<html>", false,
       "norve API error [409]: UNKNOWN - <html> (an earlier attempt of this call may have stored "
       "it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Push(Reply::Http(c.first, busy));
    server.Push(Reply::Http(409, c.duplicate));
    norve::ClientOptions options;
    // Three attempts are allowed but two requests are expected below: the 409 ends the call either
    // way.
    options.Retry = {.MaxAttempts = 3, .InitialBackoff = 1ms, .MaxBackoff = 2ms};
    auto client = norve::NewClient(server.BaseURL(), TestSigner(), options);
    auto r = client.Assert(Sample());
    EXPECT_EQ(server.RequestCount(), 2u);
    if (c.succeeds) {
      ASSERT_TRUE(r) << r.error().text();
      // The hash comes out of the body of the 409, as there was no 201 to take it from.
      EXPECT_EQ(*r, "abc123");
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().api(), nullptr) << r.error().text();
    EXPECT_EQ(r.error().api()->StatusCode, 409);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // A 409 to the first attempt is the server's plain refusal, whatever it names.
  ScriptedServer server;
  // The same body that counts as a success after a 503. Here no earlier attempt could have stored
  // the assertion, so it remains an error, and without the note.
  server.Push(Reply::Http(409, R"({"error":"duplicate","code":"DUPLICATE","hash":"abc123"})"));
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  EXPECT_EQ(client.Assert(Sample()).error().text(), "norve API error [409]: DUPLICATE - duplicate");
}

TEST(Retry, BackoffGrowsWithFullJitterUpToItsCap) {
  const norve::RetryPolicy p{.MaxAttempts = 10, .InitialBackoff = 100ms, .MaxBackoff = 1000ms};
  struct Case {
    int attempt;
    // Stands in for the random draw, which makes the result exact: 1.0 gives the whole ceiling and
    // 0.0 no wait.
    double unit;
    // In seconds; -1 stands for a reply without the header, while 0 is a real value that asks for
    // no wait.
    long retryAfter;
    std::chrono::milliseconds want;
  };
  // Attempt 3 has a ceiling of 100 x 2 x 2 = 400 ms, so a factor of 0.5 gives 200. Attempt 5 would
  // reach 1600 and is cut to 1000. Attempt 60 and the header of 2 to the 40th seconds check that
  // huge numbers end at the cap instead of overflowing. A header replaces the jittered wait: 1
  // gives 1000 ms, not 30.
  const std::vector<Case> cases = {
      {1, 1.0, -1, 100ms},  {2, 1.0, -1, 200ms},   {3, 1.0, -1, 400ms}, {4, 1.0, -1, 800ms},
      {5, 1.0, -1, 1000ms}, {60, 1.0, -1, 1000ms}, {3, 0.5, -1, 200ms}, {3, 0.0, -1, 0ms},
      {1, 0.3, 0, 0ms},     {1, 0.3, 1, 1000ms},   {1, 0.3, 7, 1000ms}, {1, 0.3, 1L << 40, 1000ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(norve::detail::backoff(p, c.attempt, c.retryAfter, c.unit), c.want)
        << "attempt " << c.attempt << " unit " << c.unit << " retry-after " << c.retryAfter;
  }
}

// ---------------------------------------------------------------------------------------------
// The hook and the options.

TEST(Hook, SeesEveryExchangeWithItsOutcome) {
  ScriptedServer server;
  // The four replies are used up in order: the redirect and the 201 by the one assert, the 404 by
  // the synchronous query, the unreadable 200 by the asynchronous one.
  server.Push(Reply::Http(307, "", {{"Location", "/moved"}}));
  server.Push(Reply::Http(201, R"({"hash":"h"})"));
  server.Push(Reply::Http(404, "<html>"));
  server.Push(Reply::Http(200, "not json"));
  std::vector<norve::ExchangeInfo> seen;
  std::mutex mu;
  norve::ClientOptions options;
  options.OnExchange = [&](const norve::ExchangeInfo& x) {
    std::lock_guard lock(mu);
    seen.push_back(x);
  };
  auto client = norve::NewClient(server.BaseURL(), TestSigner(), options);
  ASSERT_TRUE(client.Assert(Sample()));
  // The sync call's last exchange is reported before the call returns.
  {
    std::lock_guard lock(mu);
    // One call but two entries, because the redirect is an exchange of its own.
    ASSERT_EQ(seen.size(), 2u);
  }
  EXPECT_FALSE(client.Skeptic({"s", "p"}));
  EXPECT_FALSE(client.SkepticAsync({"s", "p"}).get());
  std::lock_guard lock(mu);
  // The asynchronous call's entry must be there as soon as its future is ready, so the hook has to
  // run before the completion.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Path, "/v1/assert");
  EXPECT_EQ(seen[0].Status, 307);
  // A redirect that is followed is no failure, so it carries no code.
  EXPECT_FALSE(seen[0].Code);
  EXPECT_EQ(seen[1].Path, "/moved");
  EXPECT_EQ(seen[1].Status, 201);
  // Following a redirect does not use up an attempt: the second exchange still belongs to the
  // first.
  EXPECT_EQ(seen[1].Attempt, 1);
  EXPECT_FALSE(seen[1].Code);
  EXPECT_EQ(seen[2].Method, "GET");
  EXPECT_EQ(seen[2].Path, "/v1/skeptic?predicate=p&subject=s");
  EXPECT_EQ(seen[2].Status, 404);
  EXPECT_EQ(seen[2].Code, ErrorCode::Api);
  EXPECT_EQ(seen[3].Status, 200);
  // The status stays 200 because HTTP went well; the code tells that the body could not be used.
  EXPECT_EQ(seen[3].Code, ErrorCode::InvalidReply);
  for (const auto& x : seen) EXPECT_GT(x.Duration.count(), 0);
}

TEST(Hook, EachAttemptIsReportedAsItEnds) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    std::atomic<int> hooked{0};
    // Starts at -1, so a second attempt that never came differs from one that came before the hook
    // had run.
    std::atomic<int> seenBySecond{-1};
    ScriptedServer server;
    server.Push(Reply::Http(503, "busy"));
    server.SetResponder([&](const RecordedRequest& req) {
      // The first POST is answered by the pushed 503, so the responder sees the second attempt
      // alone. The later query is a GET and must not overwrite the number.
      if (req.method == "POST") seenBySecond = hooked.load();
      return Answer(req);
    });
    std::vector<norve::ExchangeInfo> seen;
    std::mutex mu;
    norve::ClientOptions options;
    options.Retry = {.MaxAttempts = 2, .InitialBackoff = 1ms, .MaxBackoff = 2ms};
    options.OnExchange = [&](const norve::ExchangeInfo& x) {
      std::lock_guard lock(mu);
      seen.push_back(x);
      // Raised at the end, after the entry is stored, so a count of 1 means that the first report
      // is complete.
      ++hooked;
    };
    auto client = norve::NewClient(server.BaseURL(), TestSigner(), options);
    ASSERT_TRUE(async ? client.AssertAsync(Sample()).get() : client.Assert(Sample()));
    ASSERT_TRUE(client.Skeptic({"s", "p"}));
    EXPECT_EQ(seenBySecond.load(), 1);  // the first attempt was reported before the second went
    std::lock_guard lock(mu);
    // The 503, the 201, and the query made afterwards, which is there to show a different call id.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Status, 503);
    EXPECT_EQ(seen[1].Status, 201);
    // Zero is not handed out as an id, so a caller can use it for "no call".
    EXPECT_NE(seen[0].CallId, 0u);
    EXPECT_EQ(seen[0].CallId, seen[1].CallId);  // two attempts of one call
    EXPECT_NE(seen[2].CallId, seen[1].CallId);
  }
}

// A reply that arrived whole but whose decoding a stop cut short is an exchange all the same.
TEST(Hook, AnExchangeWhoseDecodeWasCutShortIsReported) {
  std::string claims;
  // Enough entries for the decode to be still running when the stop comes 60 ms after the request
  // was seen.
  for (int i = 0; i < 200'000; ++i) {
    if (i > 0) claims += ',';
    claims += R"({"value":{"type":"Text","value":"v)" + std::to_string(i) +
              R"("},"weight_share":0.5,"supporting_agents":[{"agent_id":"a","trust_score":1}]})";
  }
  const std::string body = R"({"subject":"s","claims":[)" + claims + "]}";
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    ScriptedServer server;
    server.SetResponder([&](const RecordedRequest&) { return Reply::Http(200, body); });
    std::atomic<int> hooked{0};
    std::optional<norve::ExchangeInfo> seen;
    std::mutex mu;
    norve::ClientOptions options;
    options.OnExchange = [&](const norve::ExchangeInfo& x) {
      std::lock_guard lock(mu);
      seen = x;
      ++hooked;
    };
    auto client = norve::NewClient(server.BaseURL(), TestSigner(), options);
    std::stop_source stop;
    // Stops once the reply is in: mostly while it is decoded, at times while it still arrives.
    std::jthread stopper([&] {
      server.WaitForRequests(1, 5s);
      std::this_thread::sleep_for(60ms);
      stop.request_stop();
    });
    auto r = async ? client.SkepticAsync(stop.get_token(), {"s", "p"}).get()
                   : client.Skeptic(stop.get_token(), {"s", "p"});
    // Joined before the checks, so the stopper is finished with the server and the stop source,
    // whatever the outcome.
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Cancelled) << r.error().text();
    // Also makes sure that `seen` holds a value before it is read below.
    ASSERT_TRUE(WaitFor(hooked, 1, 2s));
    std::this_thread::sleep_for(20ms);
    // The cut must not be reported twice, once for the reply that arrived and once for the stop.
    EXPECT_EQ(hooked.load(), 1);
    std::lock_guard lock(mu);
    EXPECT_EQ(seen->Code, ErrorCode::Cancelled);
  }
}

TEST(Options, BadEngineSettingsAreRefusedByEveryCall) {
  struct Case {
    norve::ClientOptions options;
    std::string text;
  };
  // Each entry starts from the default options and spoils one setting, so the message can be
  // traced to it.
  std::vector<Case> cases(4);
  cases[0].options.MaxConnections = 0;
  cases[0].text = "norve: invalid client options: MaxConnections must be positive, got 0";
  cases[1].options.Retry.MaxAttempts = 0;
  cases[1].text = "norve: invalid client options: Retry.MaxAttempts must be at least 1, got 0";
  cases[2].options.Retry.InitialBackoff = -1ms;
  cases[2].text = "norve: invalid client options: Retry back-off must not be negative";
  cases[3].options.Retry.MaxBackoff = -1ms;
  // Both back-off settings share one message, which does not say which of them was negative.
  cases[3].text = cases[2].text;
  ScriptedServer server;
  for (const Case& c : cases) {
    // Creating the client succeeds even with bad options; the error comes from the calls, with the
    // same text for all three forms.
    auto client = norve::NewClient(server.BaseURL(), TestSigner(), c.options);
    EXPECT_EQ(client.Skeptic({"s", "p"}).error().text(), c.text);
    EXPECT_EQ(client.Assert(Sample()).error().text(), c.text);
    auto async = client.AssertAsync(Sample()).get();
    ASSERT_FALSE(async);
    EXPECT_EQ(async.error().text(), c.text);
    EXPECT_EQ(async.error().code(), ErrorCode::InvalidArgument);
  }
  // One server serves all the cases, so zero connections shows that none of the calls got as far
  // as the network.
  EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

}  // namespace
