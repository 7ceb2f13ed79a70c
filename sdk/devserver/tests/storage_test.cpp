// The store on a SQLite file: what was accepted is served again after a restart, exactly; refused
// requests write nothing; a file that cannot be used ends start-up with the reason.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <norve/norve.hpp>

#include "committer.hpp"
#include "database.hpp"
#include "process.hpp"
#include "raw_http.hpp"
#include "server.hpp"
#include "service.hpp"
#include "store.hpp"

namespace {

using norve::devserver::Devserver;
using norve::devserver::StartError;

// A directory of its own per test, removed afterwards.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/norve-storage-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Just the path: the file itself is created by whatever opens the store first, so a test can
    // also put its own bytes there beforehand.
    db_ = dir_ + "/store.db";
  }
  // Removes the files SQLite keeps beside the store as well. Servers local to a test body are
  // already destroyed by now, so nothing still holds them.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Reads `db_` at the time of the call, so a test that points `db_` elsewhere gets the new path
  // in the next server it starts.
  norve::devserver::ServerOptions options() const {
    norve::devserver::ServerOptions o;
    o.logRequests = false;
    o.threads = 2;
    o.dbPath = db_;
    return o;
  }

  // Runs statements on a file with SQLite itself (while no server holds it).
  static void sql(const std::string& path, const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // SQLite allocates the error text and leaves the pointer null on success, hence the check
    // before printing it and the sqlite3_free, which accepts null.
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  static long long count(const std::string& path) {
    sqlite3* db = nullptr;
    // Stays -1 if the file cannot be opened or the query fails, so a broken file is not mistaken
    // for an empty store.
    long long n = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
      // The callback has no captures, because SQLite takes a plain C function pointer; the address
      // of `n` travels through the `void*` argument instead. `count(*)` gives one row with one
      // value.
      sqlite3_exec(
          db, "SELECT count(*) FROM assertions",
          [](void* out, int, char** values, char**) {
            *static_cast<long long*>(out) = std::atoll(values[0]);
            return 0;
          },
          &n, nullptr);
    }
    // Closed even when opening failed, since SQLite may hand back a handle that has to be released
    // in that case too.
    sqlite3_close(db);
    return n;
  }

  // The start-up error for the current file ("" when the server starts).
  std::string startError() const {
    // The constructor does the opening and throws when it cannot. If it succeeds, the server is
    // destroyed at the end of the block, so the check itself does not keep the file in use. Port 0
    // lets the system choose a free one.
    try {
      Devserver server("127.0.0.1", 0, options());
    } catch (const StartError& e) {
      return e.what();
    }
    return "";
  }

  std::string dir_, db_;
};

// prefix followed by n (appended: g++ 12 warns falsely on "text" + std::to_string(n)).
std::string numbered(std::string prefix, int n) {
  prefix += std::to_string(n);
  return prefix;
}

std::string baseURL(const Devserver& s) {
  return "http://127.0.0.1:" + std::to_string(s.port());
}

std::shared_ptr<const norve::Signer> signerFrom(char digit) {
  auto s = norve::SignerFromSeed(std::string(64, digit));
  EXPECT_TRUE(s);
  return *s;
}

// The predicate is "p" throughout, so the subject alone selects the pair. A null `sourceClass` or
// `lifecycle` leaves that field as the builder has it, and `source` is repeated to fill the source
// hash.
norve::Assertion claim(const std::string& subject, const std::string& value, double confidence,
                       const char* sourceClass, const char* lifecycle, char source) {
  auto b = norve::NewAssertion(subject, "p")
               .WithText(value)
               .WithConfidence(confidence)
               .WithSourceHash(std::string(64, source));
  if (sourceClass) b.WithSourceClass(sourceClass);
  if (lifecycle) b.WithLifecycle(lifecycle);
  return b.Build();
}

// Everything the server says about what it holds, with the analysis time left out.
std::string everything(const Devserver& server, const std::vector<std::string>& subjects) {
  std::string out =
      testsupport::RawExchange(server.port(), testsupport::BuildRequest("GET", "/v1/stats", "", ""))
          .body;
  // This client sends queries and asserts nothing, so its agent does not enter the counts being
  // compared.
  auto client = norve::NewClient(baseURL(server), signerFrom('9'));
  for (const auto& s : subjects) {
    auto r = client.Skeptic({s, "p"});
    // A failed query puts its error into the text, so the comparison shows the reason instead of
    // just a missing part.
    if (!r) return out + " " + r.error().text();
    // The time of analysis differs from query to query; left in, no two snapshots would be equal.
    r->ComputedAt = 0;
    out += '\n';
    out += *norve::ToJSON(*r);
  }
  return out;
}

// Three servers run one after the other on one file, each in its own scope. Each must be gone
// before the next opens the file or `count` reads it, because a store is held by one server at a
// time.
TEST_F(Storage, ServesExactlyWhatWasStoredAfterARestart) {
  const std::vector<std::string> subjects = {"seeded", "numbers", "other"};
  std::vector<norve::Assertion> stored;
  std::string before;
  {
    Devserver server("127.0.0.1", 0, options());
    auto one = norve::NewClient(baseURL(server), signerFrom('1'));
    auto two = norve::NewClient(baseURL(server), signerFrom('2'));
    stored = {claim("seeded", "significant_loss", 0.85, "Clinical", "Approved", '1'),
              claim("seeded", "minimal_loss", 0.75, "Observational", "Approved", '2'),
              claim("seeded", "no_effect", 0.6, "Anecdotal", "Proposed", '3'),
              claim("other", "x", 0.3, nullptr, nullptr, 'a'),
              claim("other", "y", 1, "Blog", "Draft", 'b')};
    auto number = claim("numbers", "", 0.5, "Clinical", "Approved", 'c');
    // An object with a fraction, a boolean and a number as large as 1e300, next to a type name of
    // its own, would show any loss in writing it to the file and reading it back.
    number.Object = {"Dose", norve::Value::parse(R"({"mg":2.5,"weekly":true,"n":[1,1e300]})")};
    number.VisualHash = "ABCDEF0123456789";
    stored.push_back(number);
    for (const auto& a : stored) ASSERT_TRUE(one.Assert(a));
    ASSERT_TRUE(two.Assert(stored[1]));  // another agent, same claim
    ASSERT_TRUE(two.Assert(stored[4]));
    // Taken while the first server still runs, so it describes the state in memory that the next
    // server has to rebuild from the file.
    before = everything(server, subjects);
  }
  // Agent 1 stored six assertions and agent 2 repeated two of them: 6 + 2 = 8. The same claim by
  // another agent is a record of its own, not a duplicate.
  EXPECT_EQ(count(db_), 8);
  {
    Devserver server("127.0.0.1", 0, options());
    EXPECT_EQ(everything(server, subjects), before);
    auto one = norve::NewClient(baseURL(server), signerFrom('1'));
    // The duplicate check must know the records read from the file, not just those accepted since
    // the start.
    auto dup = one.Assert(stored[0]);
    ASSERT_FALSE(dup);
    ASSERT_NE(dup.error().api(), nullptr);
    EXPECT_EQ(dup.error().api()->StatusCode, 409);
    ASSERT_TRUE(one.Assert(claim("seeded", "later", 0.5, "Clinical", "Approved", '4')));
  }
  EXPECT_EQ(count(db_), 9);
  Devserver server("127.0.0.1", 0, options());
  auto r = norve::NewClient(baseURL(server), signerFrom('1')).Skeptic({"seeded", "p"});
  ASSERT_TRUE(r);
  // Three assertions by agent 1, one by agent 2 and "later" from the second run make five.
  EXPECT_EQ(r->CandidatesCount, 5);
  ASSERT_FALSE(r->Claims.empty());
  // Agent 1 has stored 7 now: trust 7/8 carries over the restarts.
  EXPECT_DOUBLE_EQ(r->Claims[0].SupportingAgents.back().TrustScore, 7.0 / 8.0);
}

TEST_F(Storage, RefusedRequestsWriteNothing) {
  {
    Devserver server("127.0.0.1", 0, options());
    auto me = signerFrom('1');
    auto a = claim("s", "x", 0.5, "Clinical", "Approved", '1');
    ASSERT_TRUE(norve::NewClient(baseURL(server), me).Assert(a));
    auto message = norve::CanonicalMessage(a);
    a.Signatures = {me->CreateSignature(*message)};
    // The same content and signer as the assertion stored above, so this body is refused as a
    // duplicate.
    std::string duplicate = *norve::ToJSON(a);
    // Changed after signing, so the signature no longer fits. The next body keeps that old
    // signature and is also over the subject's cap of 4096 bytes.
    a.Subject = "tampered";
    std::string tampered = *norve::ToJSON(a);
    a.Subject = std::string(5000, 's');
    std::string tooLong = *norve::ToJSON(a);
    for (const std::string& body :
         {duplicate, tampered, tooLong, std::string("{}"), std::string("[")}) {
      auto reply = testsupport::RawExchange(
          server.port(), testsupport::BuildRequest("POST", "/v1/assert", me->PublicKey(), body));
      EXPECT_GE(reply.status, 400) << reply.body;
    }
    // With no subjects the snapshot is the stats reply alone. Memory is checked here, and the file
    // after the block, once the server has let go of it.
    EXPECT_EQ(everything(server, {}), R"({"assertions":1,"agents":1})");
  }
  EXPECT_EQ(count(db_), 1);
}

TEST_F(Storage, AssertsFromManyThreadsShareCommits) {
  constexpr int kThreads = 8, kEach = 20;
  {
    Devserver server("127.0.0.1", 0, options());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives them through the join below.
      threads.emplace_back([&, t] {
        // Each thread has its own client and its own agent: index 0 to 7 picks one of the eight
        // hex digits.
        auto client = norve::NewClient(baseURL(server), signerFrom("abcdef01"[t]));
        for (int i = 0; i < kEach; ++i) {
          // Subject and value together differ for every call, so no assert can fail as a
          // duplicate: 8 threads × 20 values give the 160 rows expected at the end.
          if (!client.Assert(
                  claim(numbered("s", t), numbered("v", i), 0.5, "Clinical", "Approved", '1')))
            failures++;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
  }
  EXPECT_EQ(count(db_), kThreads * kEach);
}

// Records submitted while a transaction syncs go into the next one together: far fewer
// transactions than records, each record answered once, all of them stored.
TEST_F(Storage, RecordsArrivingTogetherShareTransactions) {
  auto db = norve::devserver::Database::Open(db_);
  ASSERT_TRUE(db) << db.error().text();
  norve::devserver::Store store;
  constexpr int kRecords = 200;
  // Declared outside the committer's block, because the callbacks use these by reference and must
  // not outlive them.
  std::mutex mu;
  std::condition_variable answered;
  int done = 0, stored = 0;
  {
    // The committer takes over the database but refers to the store, which therefore has to live
    // longer. Leaving the block releases the file for `count`.
    norve::devserver::Committer committer(store, std::move(*db));
    for (int i = 0; i < kRecords; ++i) {
      norve::devserver::Digest hash{};
      // The number is spread over two bytes to give each record a hash of its own. With 200
      // records the first byte is enough; the second keeps them distinct if kRecords grows past
      // 256.
      hash[0] = static_cast<std::uint8_t>(i);
      hash[1] = static_cast<std::uint8_t>(i >> 8);
      auto r = norve::devserver::MakeRecord(
          claim(std::to_string(i), "v", 0.5, "Clinical", "Approved", '1'),
          R"({"type":"Text","value":"v"})", hash, norve::devserver::Digest{});
      committer.Submit(std::move(r),
                       [&](norve::devserver::Committer::Outcome outcome, const std::string&) {
                         // The answer may come on another thread, so the counters are changed
                         // under the lock that the waiting test also holds when it reads them.
                         std::lock_guard lock(mu);
                         ++done;
                         if (outcome == norve::devserver::Committer::Outcome::Stored) ++stored;
                         answered.notify_one();
                       });
    }
    std::unique_lock lock(mu);
    // The condition is tested before sleeping, so answers that came before this line are not
    // missed.
    answered.wait(lock, [&] { return done == kRecords; });
    EXPECT_EQ(stored, kRecords);
    // Sharing is proved by the count being below one transaction per record. The exact number
    // depends on timing, so no smaller bound is set.
    EXPECT_LT(committer.Transactions(), static_cast<std::uint64_t>(kRecords))
        << "every record had a transaction of its own";
    EXPECT_GE(committer.Transactions(), 1u);
  }
  EXPECT_EQ(store.Stats().assertions, static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(count(db_), kRecords);
}

// A commit that fails (here: the file may not grow) is 500 and shows nothing of itself; what was
// answered 201 before and after is stored, and nothing else.
TEST_F(Storage, FailedCommitsAreRefusedAndLeaveNoTrace) {
  // By default this signal ends the process. Ignored, it lets the write return an error, which the
  // server can then answer. The old handler is kept to be put back at the end.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  int created = 0, failed = 0;
  {
    Devserver server("127.0.0.1", 0, options());
    auto client = norve::NewClient(baseURL(server), signerFrom('1'));
    // Gives 201 for a stored assertion, the status of an API refusal, or 0 if the request failed
    // without an API answer. It also keeps the two counts that the file is compared with later.
    auto assertOne = [&](int i) {
      auto hash = client.Assert(
          claim(numbered("s", i), std::string(300, 'v'), 0.5, "Clinical", "Approved", '1'));
      if (hash) return ++created, 201;
      EXPECT_NE(hash.error().api(), nullptr) << hash.error().text();
      if (!hash.error().api()) return 0;
      EXPECT_EQ(hash.error().api()->Code, "STORAGE_FAILED");
      ++failed;
      return hash.error().api()->StatusCode;
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(assertOne(i), 201);
    rlimit tight = saved;
    // 64 << 10 is 65536 bytes. Lowering the soft limit alone leaves the hard limit in place, so
    // the process may raise it again below.
    tight.rlim_cur = 64 << 10;  // the WAL soon reaches it
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    int status = 201;
    // Stops at the first refusal, so `failed` ends at 1. The bound of 2000 just keeps the loop
    // finite if no write ever fails.
    for (int i = 5; i < 2000 && status == 201; ++i) status = assertOne(i);
    EXPECT_EQ(status, 500);
    // The limit holds for the whole process, so it is lifted before anything else has to be
    // written.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(everything(server, {}),
              "{\"assertions\":" + std::to_string(created) + ",\"agents\":1}");
    // Number 5000 is beyond the loop's range, so this claim is new and cannot be refused as a
    // duplicate.
    EXPECT_EQ(assertOne(5000), 201);  // the store goes on once the file may grow again
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(failed, 1);
  // The count in the file equals the number of 201 answers: the refused record is not in it, and
  // no accepted one is missing.
  EXPECT_EQ(count(db_), created);
  Devserver again("127.0.0.1", 0, options());
  EXPECT_EQ(everything(again, {}), "{\"assertions\":" + std::to_string(created) + ",\"agents\":1}");
}

// The body an SDK client would post for `a`, signed by `signer`.
std::string signedBody(const norve::Signer& signer, norve::Assertion a) {
  // Lets a test post straight to Handle without a client or a socket, as the two tests below do.
  auto message = norve::CanonicalMessage(a);
  EXPECT_TRUE(message);
  a.Signatures = {signer.CreateSignature(*message)};
  return *norve::ToJSON(a);
}

std::string codeOf(const norve::devserver::Reply& r) {
  return norve::Value::parse(r.body).value("code", "");
}

// After a sync fails, nobody knows what the file holds: the assert is answered as such, every
// later write is refused, reads go on, and a restart serves what the file turns out to hold.
TEST_F(Storage, AFailedSyncLeavesTheOutcomeInDoubtAndStopsWrites) {
  auto me = signerFrom('1');
  const std::string id = me->PublicKey();
  auto a = claim("s", "a", 0.5, "Clinical", "Approved", '1');
  auto b = claim("s", "b", 0.5, "Clinical", "Approved", '2');
  auto c = claim("s", "c", 0.5, "Clinical", "Approved", '3');
  {
    auto db = norve::devserver::Database::Open(db_);
    ASSERT_TRUE(db) << db.error().text();
    // Taken before ownership moves into the service. Moving the owning pointer does not move the
    // database, so `raw` can still reach it while the service lives.
    norve::devserver::Database* raw = db->get();
    auto service = norve::devserver::Service::Open(std::move(*db));
    ASSERT_TRUE(service) << service.error().text();
    auto post = [&](const norve::Assertion& x) {
      return (*service)->Handle("POST", "/v1/assert", id, signedBody(*me, x));
    };
    ASSERT_EQ(post(a).status, 201);
    // The next sync is made to fail, which is the one for `b`; `a` was committed before and stays
    // certain.
    raw->FailNextSyncs(1);
    auto doubt = post(b);
    EXPECT_EQ(doubt.status, 500) << doubt.body;
    EXPECT_EQ(codeOf(doubt), "STORAGE_FAILED");
    EXPECT_NE(doubt.body.find("may or may not have been stored"), std::string::npos) << doubt.body;
    // 503 and not 500: `c` is turned away before anything is written, so its outcome is certain,
    // unlike that of `b`.
    auto refused = post(c);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(codeOf(refused), "STORAGE_FAILED");
    EXPECT_NE(refused.body.find("refuses writes until the server is restarted"), std::string::npos);
    // `b` is not shown while its outcome is unknown, so the running service goes on serving `a`
    // alone.
    EXPECT_EQ((*service)->Handle("GET", "/v1/stats", "", "").body,
              R"({"assertions":1,"agents":1})");
    EXPECT_EQ((*service)->Handle("GET", "/v1/skeptic?subject=s&predicate=p", "", "").status, 200);
  }
  // Restarted, it serves what the file holds: a, perhaps b, never c; and it stores again.
  Devserver server("127.0.0.1", 0, options());
  auto client = norve::NewClient(baseURL(server), me);
  // Turns the result into a status: 201 when stored, the API's status when refused, and 0 when
  // there was no API answer.
  auto again = [&](const norve::Assertion& x) {
    auto h = client.Assert(x);
    return h ? 201 : h.error().api() ? h.error().api()->StatusCode : 0;
  };
  // Read before anything is posted again, as it tells whether `b` reached the file: 2 means it
  // did, 1 that it did not.
  std::uint64_t held = server.stats().assertions;
  EXPECT_TRUE(held == 1 || held == 2) << held;
  EXPECT_EQ(again(a), 409);
  // Both outcomes are allowed, but they must agree with the count: a `b` that was held is now a
  // duplicate, and one that was lost can be stored.
  EXPECT_EQ(again(b), held == 2 ? 409 : 201);
  EXPECT_EQ(again(c), 201);
}

// A store file deleted or replaced under the server would take commits into a file that no one
// reads again: writes are refused, saying why, and nothing is answered 201 that a restart loses.
TEST_F(Storage, AFileRemovedOrReplacedStopsWrites) {
  auto me = signerFrom('1');
  // `act` runs while the service has the file open, between an accepted post and the refused ones.
  struct Case {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"removed", [&] { std::filesystem::remove(db_); }},
      {"replaced by another store",
       [&] {
         const std::string other = dir_ + "/other.db";
         auto fresh = norve::devserver::Database::Open(other);
         ASSERT_TRUE(fresh) << fresh.error().text();
         // Closes the new store before it is moved. What then lies at the path is a valid, empty
         // store, so the server has to notice that it is a different file, not a damaged one.
         fresh->reset();
         // Rename puts the new file at the path, while the server's open handle still leads to the
         // old one.
         std::filesystem::rename(other, db_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left. An old WAL next to a new database of the same name could
    // otherwise be taken as belonging to it.
    std::filesystem::remove(db_);
    std::filesystem::remove(db_ + "-wal");
    auto db = norve::devserver::Database::Open(db_);
    ASSERT_TRUE(db) << db.error().text();
    auto service = norve::devserver::Service::Open(std::move(*db));
    ASSERT_TRUE(service);
    auto post = [&](const std::string& value) {
      return (*service)->Handle(
          "POST", "/v1/assert", me->PublicKey(),
          signedBody(*me, claim("s", value, 0.5, "Clinical", "Approved", '1')));
    };
    ASSERT_EQ(post("before").status, 201);
    c.act();
    // Tried twice to show that the refusal lasts and does not end with the first failed write.
    for (const char* value : {"after", "later"}) {
      auto r = post(value);
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_NE(r.body.find("was removed or replaced while in use"), std::string::npos) << r.body;
    }
    EXPECT_EQ((*service)->Handle("GET", "/v1/stats", "", "").body,
              R"({"assertions":1,"agents":1})");
  }
}

TEST_F(Storage, FilesThatCannotBeUsedEndStartUp) {
  // Replaces the whole content. The stream is a temporary, so the file is closed before the
  // statement ends.
  auto write = [&](const std::string& bytes) { std::ofstream(db_, std::ios::binary) << bytes; };
  // Makes a real store through a server, which is gone when the lambda returns; the statements
  // that damage the file then have it to themselves.
  auto storeWithRows = [&](int rows) {
    Devserver server("127.0.0.1", 0, options());
    auto client = norve::NewClient(baseURL(server), signerFrom('1'));
    for (int i = 0; i < rows; ++i)
      ASSERT_TRUE(client.Assert(
          claim(numbered("s", i), std::string(200, 'v'), 0.5, "Clinical", "Approved", '1')));
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    // What must follow the path in the error. Several are just the beginning of the message, so
    // SQLite's own words may come after it.
    std::string problem;
  } cases[] = {
      {"garbage", [&] { write(std::string(8192, '\x5a')); }, "not a SQLite database"},
      {"text file", [&] { write("hello, world\n"); }, "not a SQLite database"},
      {"another program's database",
       [&] { sql(db_, "CREATE TABLE notes(text); INSERT INTO notes VALUES ('mine');"); },
       "not a norve store"},
      {"a newer schema",
       [&] {
         storeWithRows(1);
         // One above the version this program reads, the smallest step that has to be refused.
         sql(db_, "PRAGMA user_version = 2");
       },
       "written by a newer norve-devserver (schema version 2; this one reads version 1)"},
      {"a hash stored twice",
       [&] {
         storeWithRows(2);
         // Without a WHERE both rows get the hash of row 1. The error names assertion 2, the one
         // at which the repetition is found.
         sql(db_, "UPDATE assertions SET hash = (SELECT hash FROM assertions WHERE seq = 1)");
       },
       "damaged (assertion 2 is stored twice)"},
      {"a confidence below 0",
       [&] {
         storeWithRows(2);
         sql(db_, "UPDATE assertions SET confidence = -100 WHERE seq = 2");
       },
       "damaged (assertion 2 has a confidence outside 0 to 1)"},
      {"an infinite confidence",
       [&] {
         storeWithRows(2);
         // SQLite reads 9e999, which is beyond the range of a double, as infinity.
         sql(db_, "UPDATE assertions SET confidence = 9e999 WHERE seq = 1");
       },
       "damaged (assertion 1 has a confidence outside 0 to 1)"},
      {"an object that is not JSON",
       [&] {
         storeWithRows(2);
         sql(db_, "UPDATE assertions SET object = '{\"type\":\"Text\",' WHERE seq = 2");
       },
       "damaged (assertion 2 has an object that is not its JSON text)"},
      {"an object in another JSON form",
       [&] {
         storeWithRows(2);
         // Valid JSON, but with `value` before `type`. The stored text has to be the exact form
         // the store writes, not just JSON that parses.
         sql(db_,
             "UPDATE assertions SET object = '{\"value\":\"v\",\"type\":\"Text\"}' WHERE seq = 1");
       },
       "damaged (assertion 1 has an object that is not its JSON text)"},
      {"a field of the wrong kind",
       [&] {
         storeWithRows(2);
         sql(db_, "UPDATE assertions SET source_hash = 'abc' WHERE seq = 2");
       },
       "damaged (assertion 2 has a field of the wrong kind or size)"},
      {"truncated",
       [&] {
         storeWithRows(200);
         // 200 rows of 200-byte values fill enough pages that cutting the file in half takes away
         // data the database still refers to.
         std::filesystem::resize_file(db_, std::filesystem::file_size(db_) / 2);
       },
       "damaged"},
      {"overwritten pages",
       [&] {
         storeWithRows(200);
         std::fstream f(db_, std::ios::binary | std::ios::in | std::ios::out);
         // Offset 12288, the start of the fourth page at SQLite's default page size of 4096 bytes.
         // Opening for both reading and writing keeps the rest of the file, so the header stays
         // intact and the damage lies further in.
         f.seekp(3 * 4096);
         f << std::string(4096, '\x01');
       },
       "damaged"},
      {"a missing directory", [&] { db_ = dir_ + "/no/such/dir/store.db"; },
       "cannot be opened for writing"},
      {"a directory", [&] { db_ = dir_; }, "cannot be opened for writing"},
  };
  // Copied to a vector so that the read-only case can be added when the tests do not run as root.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (geteuid() != 0) {  // permissions do not stop root
    all.push_back({"a read-only file",
                   [&] {
                     storeWithRows(1);
                     chmod(db_.c_str(), 0444);
                   },
                   "cannot be opened for writing (the file is read-only)"});
  }
  // The cases for a missing directory and for a directory change `db_`, so the usual path is kept
  // here and put back before each case.
  const std::string file = db_;
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    db_ = file;
    std::filesystem::remove(db_);
    c.make();
    // Measured after the damage and before the start-up attempt. It is 0 where there is no regular
    // file, which skips the comparison below.
    std::uintmax_t size =
        std::filesystem::is_regular_file(db_) ? std::filesystem::file_size(db_) : 0;
    std::string error = startError();
    // Uses `db_` as the case left it, so the error has to name the path that was really tried.
    EXPECT_NE(error.find("cannot open store " + db_ + ": " + c.problem), std::string::npos)
        << error;
    if (size > 0) {
      EXPECT_EQ(std::filesystem::file_size(db_), size) << "a refused file was changed";
    }
  }
}

TEST_F(Storage, OneServerPerFile) {
  Devserver first("127.0.0.1", 0, options());
  // Tried while `first` still holds the file. The hold works between two servers in one process as
  // well.
  std::string error = startError();
  EXPECT_NE(error.find("cannot open store " + db_ + ": in use by another process"),
            std::string::npos)
      << error;
  // The first goes on serving.
  auto client = norve::NewClient(baseURL(first), signerFrom('1'));
  EXPECT_TRUE(client.Assert(claim("s", "x", 0.5, "Clinical", "Approved", '1')));
}

TEST_F(Storage, ProgramSaysWhichFileAndWhy) {
  std::ofstream(db_) << "not a database at all, but long enough to have a header.............";
  auto run = testsupport::RunProgram({DEVSERVER_PATH, "--listen", "127.0.0.1:0", "--db", db_});
  EXPECT_EQ(run.exitStatus, 1);
  // The whole of stderr has to match, so the program may print one line with a time stamp and
  // nothing else, neither before nor after it.
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} cannot open store )" + db_ +
                          R"(: not a SQLite database \(file is not a database\)\n)")))
      << run.err;

  // A new file is created, and the start-up says which store it serves.
  std::filesystem::remove(db_);
  testsupport::BackgroundProgram server(
      {DEVSERVER_PATH, "--listen", "127.0.0.1:0", "--quiet", "--db", db_});
  EXPECT_NE(server.WaitForLine("store " + db_ + " (assertions: 0, agents: 0)"), "")
      << server.Stderr();
  std::string line = server.WaitForLine("listening on 127.0.0.1:");
  ASSERT_NE(line, "") << server.Stderr();
  auto port = static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
  auto client = norve::NewClient("http://127.0.0.1:" + std::to_string(port), signerFrom('1'));
  ASSERT_TRUE(client.Assert(claim("s", "x", 0.5, "Clinical", "Approved", '1')));
  // The program has to end before the file is counted. Exit status 0 shows that SIGTERM leads to
  // an orderly stop and not to death by the signal.
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(count(db_), 1);

  // Started again, it says what it read back.
  testsupport::BackgroundProgram again(
      {DEVSERVER_PATH, "--listen", "127.0.0.1:0", "--quiet", "--db", db_});
  EXPECT_NE(again.WaitForLine("store " + db_ + " (assertions: 1, agents: 1)"), "")
      << again.Stderr();
  EXPECT_EQ(again.Stop(SIGTERM), 0);
}

}  // namespace
