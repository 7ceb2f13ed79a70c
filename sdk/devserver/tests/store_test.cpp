// Storage and analysis, fed directly (signatures are the service's business).
#include <gtest/gtest.h>

#include <string>

#include <norve/assertion.hpp>
#include <norve/json.hpp>
#include <norve/signer.hpp>

#include "digest.hpp"
#include "store.hpp"
#include "weights.hpp"

namespace {

using norve::devserver::Digest;
using norve::devserver::Store;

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
  EXPECT_EQ(store.Analyse("s", "p", 7)->CandidatesCount, 3);
}

TEST(Store, PairsAreKeptApart) {
  Store store;
  add(store, make("ab", "c", "x"), 1);
  add(store, make("a", "bc", "y"), 1);
  add(store, make(std::string("a\0b", 3), "c", "z"), 1);
  EXPECT_FALSE(store.Analyse("abc", "", 0));
  EXPECT_FALSE(store.Analyse("a", "", 0));
  for (auto [s, p, v] : {std::tuple{"ab", "c", "x"}, std::tuple{"a", "bc", "y"}}) {
    auto r = store.Analyse(s, p, 0);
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
  auto r = store.Analyse("s", "p", 0);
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

  auto r = store.Analyse("s", "p", 42);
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
  auto r = store.Analyse("s", "p", 0);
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
  auto r = store.Analyse("s", "p", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Claims[0].Source.VisualHash, "abcdef0123456789");
  EXPECT_EQ(r->Claims[0].Source.SourceHash, std::string(64, 'f'));
}

// A pair with more claims, and a claim with more agents, than a reply lists: the heaviest claims
// and the most trusted agents are listed, and the counts, shares and scores cover everything.
TEST(Store, RepliesAreBounded) {
  using norve::devserver::kMaxClaims;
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

  auto r = store.Analyse("s", "p", 0);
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

}  // namespace
