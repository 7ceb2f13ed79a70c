// Every refusal of the API, and that a refused request stores nothing; then the accepted paths.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <norve/norve.hpp>

#include "service.hpp"

namespace {

using norve::devserver::Reply;
using norve::devserver::Service;

std::shared_ptr<const norve::Signer> signerFrom(char digit) {
  auto s = norve::SignerFromSeed(std::string(64, digit));
  EXPECT_TRUE(s);
  return *s;
}

norve::Assertion sample() {
  return norve::NewAssertion("a b", "p&q")
      .WithText("no_effect")
      .WithConfidence(0.6)
      .WithSourceClass("Anecdotal")
      .WithSourceHash(std::string(64, '3'))
      .Build();
}

// The body a client would post: `a` signed by `signer`, then `tamper` applied.
std::string signedBody(const norve::Signer& signer, norve::Assertion a = sample(),
                       const std::function<void(norve::Assertion&)>& tamper = {}) {
  auto message = norve::CanonicalMessage(a);
  EXPECT_TRUE(message);
  a.Signatures = {signer.CreateSignature(*message)};
  if (tamper) tamper(a);
  auto body = norve::ToJSON(a);
  EXPECT_TRUE(body);
  return *body;
}

struct ErrorBody {
  std::string error, code;
};

ErrorBody errorOf(const Reply& r) {
  auto j = norve::Value::parse(r.body);
  return {j.value("error", ""), j.value("code", "")};
}

TEST(Service, RefusalsChangeNothing) {
  auto me = signerFrom('1');
  auto other = signerFrom('2');
  const std::string id = me->PublicKey();
  norve::Assertion badConfidence = sample();
  badConfidence.Confidence = 1.5;
  norve::Assertion longSubject = sample();
  longSubject.Subject = std::string(17000, 's');
  norve::Assertion longPredicate = sample();
  longPredicate.Predicate = std::string(norve::devserver::kMaxPredicateBytes + 1, 'p');

  struct Case {
    const char* name;
    std::string method, target, agent, body;
    int status;
    std::string code, text;  // text: a part of the error text
  } cases[] = {
      {"unknown path", "GET", "/v1/nothing", id, "", 404, "NOT_FOUND", "/v1/nothing"},
      {"root by POST", "POST", "/", id, "", 405, "METHOD_NOT_ALLOWED", "GET"},
      {"a page that is not there", "GET", "/index.html", id, "", 404, "NOT_FOUND", ""},
      {"path prefix", "GET", "/v1/statsx", id, "", 404, "NOT_FOUND", ""},
      {"assert by GET", "GET", "/v1/assert", id, "", 405, "METHOD_NOT_ALLOWED", "POST"},
      {"skeptic by POST", "POST", "/v1/skeptic?subject=a&predicate=b", id, "{}", 405,
       "METHOD_NOT_ALLOWED", "GET"},
      {"stats by DELETE", "DELETE", "/v1/stats", id, "", 405, "METHOD_NOT_ALLOWED", ""},
      {"not JSON", "POST", "/v1/assert", id, "hello", 400, "BAD_REQUEST", ""},
      {"empty body", "POST", "/v1/assert", id, "", 400, "BAD_REQUEST", ""},
      {"wrong kind", "POST", "/v1/assert", id, R"({"subject":1})", 400, "BAD_REQUEST", ""},
      {"trailing text", "POST", "/v1/assert", id, signedBody(*me) + "x", 400, "BAD_REQUEST", ""},
      {"a zero byte, then text", "POST", "/v1/assert", id,
       signedBody(*me) + std::string("\0 junk", 6), 400, "BAD_REQUEST", ""},
      {"array", "POST", "/v1/assert", id, "[]", 400, "BAD_REQUEST", ""},
      {"no object", "POST", "/v1/assert", id, R"({"confidence":0.5})", 400, "INVALID",
       "norve validation error: object - object value must be set"},
      {"confidence", "POST", "/v1/assert", id, signedBody(*me, badConfidence), 400, "INVALID",
       "norve validation error: confidence - must be between 0.0 and 1.0, got 1.500000"},
      {"subject over its cap", "POST", "/v1/assert", id, signedBody(*me, longSubject), 400,
       "INVALID", "subject must be at most 4096 bytes, got 17000"},
      {"predicate over its cap", "POST", "/v1/assert", id, signedBody(*me, longPredicate), 400,
       "INVALID", "predicate must be at most 1024 bytes, got 1025"},
      {"no signature", "POST", "/v1/assert", id,
       signedBody(*me, sample(), [](auto& a) { a.Signatures.clear(); }), 400, "BAD_REQUEST",
       "exactly one signature entry is required, got 0"},
      {"two signatures", "POST", "/v1/assert", id,
       signedBody(*me, sample(), [](auto& a) { a.Signatures.push_back(a.Signatures[0]); }), 400,
       "BAD_REQUEST", "got 2"},
      {"no agent header", "POST", "/v1/assert", "", signedBody(*me), 400, "BAD_REQUEST",
       "X-Agent-Id"},
      {"header of another agent", "POST", "/v1/assert", other->PublicKey(), signedBody(*me), 401,
       "BAD_SIGNATURE", ""},
      {"tampered subject", "POST", "/v1/assert", id,
       signedBody(*me, sample(), [](auto& a) { a.Subject = "a c"; }), 401, "BAD_SIGNATURE", ""},
      {"tampered confidence", "POST", "/v1/assert", id,
       signedBody(*me, sample(), [](auto& a) { a.Confidence = 0.61; }), 401, "BAD_SIGNATURE", ""},
      {"signed by another key", "POST", "/v1/assert", id,
       signedBody(*other, sample(), [&](auto& a) { a.Signatures[0].AgentID = id; }), 401,
       "BAD_SIGNATURE", ""},
      {"agent id not hex", "POST", "/v1/assert", std::string(64, 'z'),
       signedBody(*me, sample(), [](auto& a) { a.Signatures[0].AgentID = std::string(64, 'z'); }),
       401, "BAD_SIGNATURE", ""},
      {"missing subject", "GET", "/v1/skeptic?predicate=p", id, "", 400, "BAD_REQUEST",
       "\"subject\""},
      {"missing predicate", "GET", "/v1/skeptic?subject=s", id, "", 400, "BAD_REQUEST",
       "\"predicate\""},
      {"no query", "GET", "/v1/skeptic", id, "", 400, "BAD_REQUEST", ""},
      {"bad escape", "GET", "/v1/skeptic?subject=%zz&predicate=p", id, "", 400, "BAD_REQUEST", ""},
      {"cut escape", "GET", "/v1/skeptic?subject=s&predicate=p%4", id, "", 400, "BAD_REQUEST", ""},
      {"unknown pair", "GET", "/v1/skeptic?subject=s&predicate=p", "", "", 404, "NOT_FOUND",
       "no assertions for this subject and predicate"},
  };
  Service service;
  for (const auto& c : cases) {
    Reply r = service.Handle(c.method, c.target, c.agent, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    ErrorBody e = errorOf(r);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_FALSE(e.error.empty()) << c.name;
    EXPECT_NE(e.error.find(c.text), std::string::npos) << c.name << ": " << e.error;
  }
  EXPECT_EQ(service.Handle("GET", "/v1/stats", "", "").body, R"({"assertions":0,"agents":0})");
}

TEST(Service, StoresQueriesAndRefusesDuplicates) {
  Service service;
  auto me = signerFrom('1');
  std::string body = signedBody(*me);

  Reply created = service.Handle("POST", "/v1/assert", me->PublicKey(), body);
  ASSERT_EQ(created.status, 201) << created.body;
  norve::CreateResponse response;
  ASSERT_TRUE(norve::FromJSON(created.body, response));
  EXPECT_EQ(response.Status, "created");
  EXPECT_EQ(response.Hash.size(), 64u);

  Reply again = service.Handle("POST", "/v1/assert", me->PublicKey(), body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errorOf(again).code, "DUPLICATE");
  EXPECT_EQ(service.Handle("GET", "/v1/stats", "", "").body, R"({"assertions":1,"agents":1})");

  // Parameters in any order, form-decoded.
  for (const char* target :
       {"/v1/skeptic?predicate=p%26q&subject=a+b", "/v1/skeptic?subject=a%20b&predicate=p%26q",
        "/v1/skeptic?x=1&subject=a+b&predicate=p%26q&subject=ignored"}) {
    Reply r = service.Handle("GET", target, "", "");
    ASSERT_EQ(r.status, 200) << target << ": " << r.body;
    norve::SkepticResult result;
    ASSERT_TRUE(norve::FromJSON(r.body, result)) << r.body;
    EXPECT_EQ(result.Subject, "a b");
    EXPECT_EQ(result.Predicate, "p&q");
    ASSERT_EQ(result.Claims.size(), 1u);
    EXPECT_EQ(result.Claims[0].RepresentativeHash, response.Hash);
    EXPECT_EQ(result.Status, "Unanimous");
  }
}

}  // namespace
