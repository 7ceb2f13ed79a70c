// Storage and analysis, fed directly (signatures are the service's business).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <norve/assertion.hpp>
#include <norve/json.hpp>
#include <norve/signer.hpp>

#include "analysis.hpp"
#include "digest.hpp"
#include "store.hpp"
#include "weights.hpp"

namespace {

using norve::devserver::Digest;
using norve::devserver::Store;

// The analysis as a client reads it. Its text must be exactly what the SDK's writer makes of
// what was read: the reply is written by hand, and this is its check against the SDK.
std::optional<norve::SkepticResult> analyse(const Store& store, std::string_view subject,
                                            std::string_view predicate, std::uint64_t at = 0) {
  auto text = norve::devserver::AnalysisJSON(store, subject, predicate, at);
  if (!text) return std::nullopt;
  norve::SkepticResult r;
  auto read = norve::FromJSON(*text, r);
  EXPECT_TRUE(read) << (read ? "" : read.error().text()) << "\n" << text->substr(0, 500);
  auto again = norve::ToJSON(r);
  EXPECT_TRUE(again);
  if (again) {
    EXPECT_EQ(*again, *text);
  }
  return r;
}

norve::Assertion make(std::string subject, std::string predicate, norve::Value value,
                      double confidence = 1.0, char sourceDigit = '1') {
  norve::Assertion a = norve::NewAssertion(std::move(subject), std::move(predicate))
                           .WithConfidence(confidence)
                           .WithSourceClass("Clinical")
                           .WithLifecycle("Approved")
                           .WithSourceHash(std::string(64, sourceDigit))
                           .Build();
  a.Object = {"Text", std::move(value)};
  return a;
}

Digest agent(std::uint8_t n) {
  Digest d{};
  d.fill(n);
  return d;
}

// Stores `a` as agent `n` would, with the hash the service would give it.
Store::Inserted add(Store& store, const norve::Assertion& a, std::uint8_t n,
                    Digest* hashOut = nullptr) {
  auto message = norve::CanonicalMessage(a);
  auto objectJSON = norve::ToJSON(a.Object);
  EXPECT_TRUE(message && objectJSON);
  Digest hash = norve::devserver::StoredHash(*message, agent(n));
  if (hashOut) *hashOut = hash;
  return store.Insert(norve::devserver::MakeRecord(a, *objectJSON, hash, agent(n)));
}

TEST(Store, DuplicatesArePerAgentAndPerMessage) {
  Store store;
  auto a = make("s", "p", "x");
  EXPECT_EQ(add(store, a, 1), Store::Inserted::Stored);
  EXPECT_EQ(add(store, a, 1), Store::Inserted::Duplicate);
  EXPECT_EQ(add(store, a, 2), Store::Inserted::Stored);  // another agent, same claim
  auto lifecycleOnly = a;
  lifecycleOnly.Lifecycle = "Proposed";  // not part of the signed message
  EXPECT_EQ(add(store, lifecycleOnly, 1), Store::Inserted::Duplicate);
  EXPECT_EQ(add(store, make("s", "p", "x", 0.5), 1), Store::Inserted::Stored);
  EXPECT_EQ(store.Stats().assertions, 3u);
  EXPECT_EQ(store.Stats().agents, 2u);
  EXPECT_EQ(analyse(store, "s", "p", 7)->CandidatesCount, 3);
}

TEST(Store, PairsAreKeptApart) {
  Store store;
  add(store, make("ab", "c", "x"), 1);
  add(store, make("a", "bc", "y"), 1);
  add(store, make(std::string("a\0b", 3), "c", "z"), 1);
  EXPECT_FALSE(analyse(store, "abc", "", 0));
  EXPECT_FALSE(analyse(store, "a", "", 0));
  for (auto [s, p, v] : {std::tuple{"ab", "c", "x"}, std::tuple{"a", "bc", "y"}}) {
    auto r = analyse(store, s, p, 0);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Claims.size(), 1u);
    EXPECT_EQ(r->Claims[0].Value.Value, v);
    EXPECT_EQ(r->Subject, s);
    EXPECT_EQ(r->Predicate, p);
  }
}

TEST(Store, GroupsByWholeObjectValue) {
  Store store;
  add(store, make("s", "p", norve::Value::parse(R"({"a":1,"b":[true]})")), 1);
  add(store, make("s", "p", norve::Value::parse(R"({"b":[true],"a":1})")), 2);  // same map
  add(store, make("s", "p", norve::Value::parse("1")), 3);
  add(store, make("s", "p", norve::Value::parse("1.0")), 4);  // the same number
  add(store, make("s", "p", "1"), 5);                         // text, not a number
  auto typed = make("s", "p", "1");
  typed.Object.Type = "Code";
  add(store, typed, 6);
  auto r = analyse(store, "s", "p", 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Claims.size(), 4u);
  EXPECT_EQ(r->Claims[0].AssertionCount, 2u);
  EXPECT_EQ(r->Claims[1].AssertionCount, 2u);
  EXPECT_EQ(r->Claims[2].AssertionCount, 1u);
}

TEST(Store, RepresentativeTrustAndOrder) {
  Store store;
  Digest heavy;
  add(store, make("s", "p", "a", 0.2, '1'), 1);
  add(store, make("s", "p", "a", 0.9, 'b'), 2, &heavy);
  add(store, make("s", "p", "a", 0.5, '3'), 3);
  add(store, make("s", "p", "b", 1.0, '4'), 4);
  // Agent 4 earns trust elsewhere: 3 stored, trust 0.75.
  add(store, make("t", "p", "x"), 4);
  add(store, make("t", "p", "y"), 4);

  auto r = analyse(store, "s", "p", 42);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ComputedAt, 42u);
  EXPECT_EQ(r->LensName, "weighted-consensus");
  EXPECT_EQ(r->CandidatesCount, 4);
  ASSERT_EQ(r->Claims.size(), 2u);
  // a: (0.2 + 0.9 + 0.5) x 0.5 = 0.8; b: 1.0 x 0.75 = 0.75.
  EXPECT_NEAR(r->Claims[0].WeightShare, 0.8 / 1.55, 1e-12);
  EXPECT_NEAR(r->Claims[1].WeightShare, 0.75 / 1.55, 1e-12);
  EXPECT_EQ(r->Claims[0].RepresentativeHash, norve::devserver::HexEncode(heavy));
  EXPECT_EQ(r->Claims[0].Source.SourceHash, std::string(64, 'b'));
  EXPECT_FALSE(r->Claims[0].Source.VisualHash);
  ASSERT_EQ(r->Claims[0].SupportingAgents.size(), 3u);
  // Equal trust: in agent id order.
  EXPECT_EQ(r->Claims[0].SupportingAgents[0].AgentID, norve::devserver::HexEncode(agent(1)));
  EXPECT_EQ(r->Claims[0].SupportingAgents[2].AgentID, norve::devserver::HexEncode(agent(3)));
  ASSERT_EQ(r->Claims[1].SupportingAgents.size(), 1u);
  EXPECT_DOUBLE_EQ(r->Claims[1].SupportingAgents[0].TrustScore, 0.75);
  EXPECT_EQ(r->Status, "Contested");
}

TEST(Store, ZeroWeightsShareByCount) {
  Store store;
  add(store, make("s", "p", "b", 0.0), 1);
  add(store, make("s", "p", "a", 0.0), 2);
  add(store, make("s", "p", "a", 0.0), 3);
  add(store, make("s", "p", "c", 0.0), 4);
  auto r = analyse(store, "s", "p", 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Claims.size(), 3u);
  EXPECT_EQ(r->Claims[0].Value.Value, "a");
  EXPECT_DOUBLE_EQ(r->Claims[0].WeightShare, 0.5);
  // Equal shares and counts: in the order of the values' JSON text.
  EXPECT_EQ(r->Claims[1].Value.Value, "b");
  EXPECT_EQ(r->Claims[2].Value.Value, "c");
}

TEST(Store, VisualHashIsReportedInLowerCase) {
  Store store;
  auto a = make("s", "p", "x");
  a.VisualHash = "ABCDEF0123456789";
  a.SourceHash = std::string(64, 'F');
  add(store, a, 1);
  auto r = analyse(store, "s", "p", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Claims[0].Source.VisualHash, "abcdef0123456789");
  EXPECT_EQ(r->Claims[0].Source.SourceHash, std::string(64, 'f'));
}

// A pair with more claims, and a claim with more agents, than a reply lists: the heaviest claims
// and the most trusted agents are listed, and the counts, shares and scores cover everything.
TEST(Store, RepliesAreBounded) {
  using norve::devserver::kMaxClaims;  // NOLINT
  using norve::devserver::kMaxSupportingAgents;
  Store store;
  const int values = static_cast<int>(kMaxClaims) + 50;
  for (int i = 0; i < values; ++i) {
    std::string value = "v";
    value += std::to_string(1000 + i);
    add(store, make("s", "p", value, 0.5), 1);
  }
  // One heavy claim backed by more agents than are listed; the last agents have a track record.
  const int backers = static_cast<int>(kMaxSupportingAgents) + 20;
  for (int a = 0; a < backers; ++a)
    add(store, make("s", "p", "heavy", 1.0), static_cast<std::uint8_t>(a + 2));
  add(store, make("t", "p", "x"), static_cast<std::uint8_t>(backers + 1));

  auto r = analyse(store, "s", "p", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CandidatesCount, values + backers);
  ASSERT_EQ(r->Claims.size(), kMaxClaims);
  EXPECT_EQ(r->Claims[0].Value.Value, "heavy");
  EXPECT_EQ(r->Claims[0].AssertionCount, static_cast<std::uint32_t>(backers));
  ASSERT_EQ(r->Claims[0].SupportingAgents.size(), kMaxSupportingAgents);
  EXPECT_EQ(r->Claims[0].SupportingAgents[0].AgentID,
            norve::devserver::HexEncode(agent(static_cast<std::uint8_t>(backers + 1))));
  EXPECT_DOUBLE_EQ(r->Claims[0].SupportingAgents[0].TrustScore, 2.0 / 3.0);
  // The listed light claims in the order of their text; their shares count the left-out ones.
  EXPECT_EQ(r->Claims[1].Value.Value, "v1000");
  EXPECT_EQ(r->Claims.back().Value.Value, "v" + std::to_string(1000 + kMaxClaims - 2));
  double heavy = 0, light = 0;
  for (int a = 0; a < backers; ++a) heavy += a == backers - 1 ? 1.0 * 2 / 3 : 0.5;
  light = values * 0.5 * (static_cast<double>(values) / (values + 1));
  EXPECT_NEAR(r->Claims[0].WeightShare, heavy / (heavy + light), 1e-9);
  std::vector<double> shares(static_cast<std::size_t>(values),
                             (1 - heavy / (heavy + light)) / values);
  shares.push_back(heavy / (heavy + light));
  EXPECT_NEAR(r->ConflictScore, norve::devserver::ConflictScore(shares), 1e-9);
}

// Records that no request could have made (the start-up refuses them, but the analysis must not
// depend on that): each pair still has a representative per claim, finite shares and scores.
TEST(Store, AnalysisSurvivesRecordsNoRequestCouldMake) {
  const double inf = std::numeric_limits<double>::infinity();
  const double cases[] = {-100, std::nan(""), inf, -inf, 1e308, -0.0};
  Store store;
  int n = 0;
  for (double bad : cases) {
    std::string subject = "bad" + std::to_string(n++);
    auto r = norve::devserver::MakeRecord(make(subject, "p", "x", 0.5),
                                          R"({"type":"Text","value":"x"})", agent(1), agent(1));
    r.hash[0] = static_cast<std::uint8_t>(n);
    r.confidence = bad;
    ASSERT_EQ(store.Insert(r), Store::Inserted::Stored);
    r.hash[1] = 0xaa;
    r.objectJSON = R"({"type":"Text","value":"y"})";
    r.confidence = 0.5;
    ASSERT_EQ(store.Insert(r), Store::Inserted::Stored);
    SCOPED_TRACE(bad);
    auto result = analyse(store, subject, "p");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->Claims.size(), 2u);
    for (const auto& c : result->Claims) {
      EXPECT_TRUE(std::isfinite(c.WeightShare));
      EXPECT_EQ(c.RepresentativeHash.size(), 64u);
    }
    EXPECT_TRUE(std::isfinite(result->ConflictScore));
  }
}

// An even split is exactly 1, however many ways: the score is not a rounding error away.
TEST(Store, EvenSplitsScoreExactlyOne) {
  for (int ways = 2; ways <= 7; ++ways) {
    Store store;
    for (int i = 0; i < ways; ++i)
      add(store, make("s", "p", std::string(1, static_cast<char>('a' + i)), 0.6),
          static_cast<std::uint8_t>(i + 1));
    auto r = analyse(store, "s", "p");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ConflictScore, 1.0) << ways << " ways";
  }
}

// Claims whose objects are large: the reply lists them up to its byte budget, the heaviest
// first, while the counts, shares and scores still cover every assertion.
TEST(Store, RepliesAreBoundedInBytes) {
  Store store;
  constexpr int kClaims = 60;
  const std::size_t objectBytes = 100 << 10;
  for (int i = 0; i < kClaims; ++i) {
    std::string value(objectBytes, static_cast<char>('a' + i % 26));
    value += std::to_string(i);
    add(store, make("s", "p", value, 0.5 + i / 1000.0), static_cast<std::uint8_t>(i + 1));
  }
  auto text = norve::devserver::AnalysisJSON(store, "s", "p", 0);
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), norve::devserver::kReplyBudget);
  auto r = analyse(store, "s", "p");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CandidatesCount, kClaims);
  EXPECT_GE(r->Claims.size(), 10u);
  EXPECT_LT(r->Claims.size(), static_cast<std::size_t>(kClaims));
  EXPECT_EQ(r->Claims[0].Value.Value.get<std::string>().substr(objectBytes),
            std::to_string(kClaims - 1));  // the heaviest
  // A budget smaller than one claim still lists the first.
  auto tiny = norve::devserver::AnalysisJSON(store, "s", "p", 0, 1000);
  ASSERT_TRUE(tiny);
  norve::SkepticResult one;
  ASSERT_TRUE(norve::FromJSON(*tiny, one));
  EXPECT_EQ(one.Claims.size(), 1u);
}

// A reader of one pair holds up inserts into that pair only: while it holds the pair, an insert
// into another pair finishes, and one into the same pair waits for it.
TEST(Store, ReadingOnePairDoesNotHoldUpOthers) {
  Store store;
  add(store, make("wide", "p", "x"), 1);
  std::promise<void> reading, release;
  auto released = release.get_future().share();
  std::thread reader([&] {
    store.ReadPair("wide", "p", [&](const norve::devserver::StoredPair&) {
      reading.set_value();
      released.wait();
    });
  });
  reading.get_future().wait();
  auto other =
      std::async(std::launch::async, [&] { return add(store, make("other", "p", "y"), 2); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "an insert into another pair waited for the reader";
  auto same = std::async(std::launch::async, [&] { return add(store, make("wide", "p", "z"), 3); });
  EXPECT_EQ(same.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "an insert changed the pair under its reader";
  release.set_value();
  reader.join();
  EXPECT_EQ(same.get(), Store::Inserted::Stored);
  EXPECT_EQ(analyse(store, "wide", "p")->CandidatesCount, 2);
}

// prefix followed by n (appended: g++ 12 warns falsely on "text" + std::to_string(n)).
std::string numbered(std::string prefix, int n) {
  prefix += std::to_string(n);
  return prefix;
}

// The pairs of one page of a listing, and the cursor of the next ("" after the last).
struct Page {
  std::vector<std::string> pairs;
  std::string next;
};

Page listPage(const Store& store, std::size_t limit, const std::string& cursor,
              const std::string& filter = "") {
  norve::devserver::PairsQuery q;
  q.limit = limit;
  q.filter = filter;
  if (!cursor.empty()) {
    q.cursor = norve::devserver::ParseListingCursor(cursor);
    EXPECT_TRUE(q.cursor) << cursor;
  }
  auto reply = norve::Value::parse(norve::devserver::PairsJSON(store, q));
  Page page;
  for (const auto& p : reply["pairs"]) page.pairs.push_back(p["subject"].get<std::string>());
  if (reply["next"].is_string()) page.next = reply["next"].get<std::string>();
  return page;
}

// Paging by the cursor, with no changes: every pair once, newest change first, also when the
// filter keeps only a few of them, far apart (the walk copies the change order in parts).
TEST(Store, ListingPagesCoverEveryPairOnce) {
  Store store;
  constexpr int kPairs = 1000;
  for (int i = 0; i < kPairs; ++i) add(store, make(numbered("s", i), "p", "x"), 1);
  add(store, make("s7", "p", "y"), 2);  // s7 changed last: first
  for (auto [limit, filter, expected] : {std::tuple<std::size_t, const char*, int>{7, "", kPairs},
                                         {1, "s3", 111},
                                         {500, "S99", 11},
                                         {3, "nothing", 0}}) {
    SCOPED_TRACE(filter);
    std::vector<std::string> seen;
    std::string cursor;
    int pages = 0;
    do {
      Page page = listPage(store, limit, cursor, filter);
      EXPECT_LE(page.pairs.size(), limit);
      seen.insert(seen.end(), page.pairs.begin(), page.pairs.end());
      cursor = page.next;
      ASSERT_LT(++pages, 2000);
    } while (!cursor.empty());
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(expected));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
    if (expected == kPairs) {
      EXPECT_EQ(seen.front(), "s7");
      EXPECT_EQ(seen[1], "s999");
      EXPECT_EQ(seen.back(), "s0");
    }
  }
  // A page that holds every pair says that none follows.
  EXPECT_EQ(listPage(store, 500, "", "s99").next, "");
  for (const char* bad : {"", "1", "1.2", "a.b.c", "3.2.1.", "5.3.1", "1.1.2",
                          "1.18446744073709551615.0", "-1.2.0", "1. 2.0"})
    EXPECT_FALSE(norve::devserver::ParseListingCursor(bad)) << bad;
  EXPECT_TRUE(norve::devserver::ParseListingCursor("4.3.0"));
}

// Pairs that change while someone pages move to the front; a pair present for the whole listing
// is still listed at least once, and the listing ends once nothing changes.
TEST(Store, ListingUnderChangesReachesEveryPairPresent) {
  for (const char* filter : {"", "S"}) {  // the change order, and a search of every pair
    SCOPED_TRACE(filter);
    Store store;
    constexpr int kPairs = 2000;
    for (int i = 0; i < kPairs; ++i) add(store, make(numbered("s", i), "p", "x"), 1);
    std::mt19937 rng(7);
    std::set<std::string> seen;
    std::string cursor;
    int pages = 0, changes = 0;
    do {
      Page page = listPage(store, 20, cursor, filter);
      seen.insert(page.pairs.begin(), page.pairs.end());
      cursor = page.next;
      // Between pages: ten pairs change, older ones more often (they are the ones not yet reached),
      // and a new pair comes.
      for (int k = 0; k < 10 && pages < 150; ++k, ++changes) {
        int i = static_cast<int>(rng() % kPairs) / (1 + static_cast<int>(rng() % 4));
        add(store, make(numbered("s", i), "p", numbered("v", changes)),
            static_cast<std::uint8_t>(2 + changes % 200));
      }
      if (pages < 150) add(store, make(numbered("new", pages), "p", "x"), 1);
      ASSERT_LT(++pages, 10000);
    } while (!cursor.empty());
    int missed = 0;
    for (int i = 0; i < kPairs; ++i) missed += !seen.contains(numbered("s", i));
    EXPECT_EQ(missed, 0) << "of " << kPairs << " pairs present for the whole listing, with "
                         << changes << " changes over " << pages << " pages";
  }
}

// The filter runs with no lock held: while it waits, another pair can be stored, and the listing
// then goes on.
TEST(Store, ListingFilterHoldsUpNoInsert) {
  Store store;
  for (int i = 0; i < 600; ++i) add(store, make(numbered("s", i), "p", "x"), 1);
  std::promise<void> filtering, release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  std::thread lister([&] {
    store.FindPairs(std::nullopt, 500, [&](const norve::devserver::StoredPair&) {
      if (calls++ == 300) {
        filtering.set_value();
        released.wait();
      }
      return true;
    });
  });
  filtering.get_future().wait();
  auto other =
      std::async(std::launch::async, [&] { return add(store, make("other", "p", "y"), 2); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "an insert waited for a listing's filter";
  release.set_value();
  lister.join();
  EXPECT_EQ(store.Stats().assertions, 601u);
}

// The search against a plain one, over texts chosen to have many partial matches.
TEST(Store, FoldedMatcherAgreesWithAPlainSearch) {
  auto plain = [](std::string_view text, std::string_view part) {
    auto lower = [](std::string_view s) {
      std::string out(s);
      for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      return out;
    };
    return lower(text).find(lower(part)) != std::string::npos;
  };
  std::mt19937 rng(11);
  const std::string letters = "aAbB\xc3\x80[{@`";
  auto draw = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += letters[rng() % (i % 3 ? 2 : letters.size())];
    return out;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string part = draw(rng() % 7), text = draw(rng() % 40);
    ASSERT_EQ(norve::devserver::FoldedMatcher(part).In(text), plain(text, part))
        << "part " << part << " text " << text;
  }
  // The long case: 255 "a" and a "b" in texts of only "a".
  std::string part = std::string(255, 'a') + "b";
  norve::devserver::FoldedMatcher m(part);
  EXPECT_FALSE(m.In(std::string(4090, 'A')));
  EXPECT_TRUE(m.In(std::string(4000, 'a') + "B"));
}

}  // namespace
