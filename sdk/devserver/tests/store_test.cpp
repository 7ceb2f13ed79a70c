// Storage and analysis, fed directly (signatures are the service's business).
#include <gtest/gtest.h>

#include <string>

#include <norve/assertion.hpp>
#include <norve/json.hpp>
#include <norve/signer.hpp>

#include "digest.hpp"
#include "store.hpp"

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

}  // namespace
