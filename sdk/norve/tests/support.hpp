// What the SDK's client tests share: one fixed signer, a source hash and the smallest replies the
// client reads as a result. Header-only, so each test program takes just what it names.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "norve/norve.hpp"
#include "scripted_server.hpp"

namespace norve::test {

// RFC 8032 test 1's secret key: a fixed agent id across runs.
inline constexpr const char* kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline const std::string kSourceHash =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The smallest analysis reply that reads as a SkepticResult.
inline const std::string kSkepticBody = R"({"subject":"s","predicate":"p","status":"Agreed"})";

// The signer of kSeed; a failure to make it fails the test that asked.
inline std::shared_ptr<const norve::Signer> TestSigner() {
  auto signer = norve::SignerFromSeed(kSeed);
  EXPECT_TRUE(signer) << signer.error().text();
  return signer ? *signer : nullptr;
}

// A valid text assertion about `subject`.
inline norve::Assertion Sample(const std::string& subject = "s") {
  return norve::NewAssertion(subject, "p").WithText("t").WithSourceHash(kSourceHash).Build();
}

// The subject of a posted assertion ("?" when the body names none), which the test servers
// hand back as its hash.
inline std::string SubjectOf(const norve::testing::RecordedRequest& req) {
  const std::string key = R"("subject":")";
  const auto at = req.body.find(key);
  if (at == std::string::npos) return "?";
  const auto from = at + key.size();
  return req.body.substr(from, req.body.find('"', from) - from);
}

}  // namespace norve::test
