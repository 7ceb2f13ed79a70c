// Every refusal of the API, and that a refused request stores nothing; then the accepted paths.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <norve/norve.hpp>

#include "analysis.hpp"
#include "service.hpp"

namespace {

using norve::devserver::Reply;
using norve::devserver::Service;

// Calls the service's Handle directly with a method, target, agent id and body, so the API's rules
// are tested without sockets or HTTP parsing. Helpers build assertions, sign them with keys from
// fixed seeds and turn them into request bodies, which a test may alter after signing. One test
// runs the refusals against a single service and checks that it stays empty; the others store
// assertions and read them back through the skeptic, stats and pairs endpoints. The last checks
// the dashboard files and the headers they are served with.
std::shared_ptr<const norve::Signer> signerFrom(char digit) {
  auto s = norve::SignerFromSeed(std::string(64, digit));
  EXPECT_TRUE(s);
  return *s;
}

// The space and the "&" are there for the queries: both must be escaped in a URL, so a fault in
// decoding the target would miss this pair.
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
  // The message is taken before tamper runs, so whatever tamper changes is not covered by the
  // signature. A change made to the assertion before the call is signed with it. Both this step
  // and ToJSON must also succeed for a confidence of 1.5, so that the refusal comes from the
  // service.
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
  // A missing field becomes an empty string, which then fails the caller's comparison. A body that
  // is not JSON throws and fails the test.
  return {j.value("error", ""), j.value("code", "")};
}

TEST(Service, RefusalsChangeNothing) {
  auto me = signerFrom('1');
  // A second key, for requests whose header, signature entry and actual signer do not agree.
  auto other = signerFrom('2');
  const std::string id = me->PublicKey();
  // These three are made bad before they are signed, so their signatures are good and the refusal
  // can come only from the check on the value.
  norve::Assertion badConfidence = sample();
  badConfidence.Confidence = 1.5;
  norve::Assertion longSubject = sample();
  longSubject.Subject = std::string(17000, 's');
  norve::Assertion longPredicate = sample();
  // One byte over the cap, 1025 against 1024, which places the limit exactly.
  longPredicate.Predicate = std::string(norve::devserver::kMaxPredicateBytes + 1, 'p');

  // The cases also fix the order of the checks. A body with neither an object nor a signature must
  // be told about the object, so the content is validated before the signatures are counted. In
  // the case of an id that is not hex, header and entry agree, so it is the unreadable key that
  // gives the 401.
  struct Case {
    const char* name;
    // The case with a zero byte passes the length 6 to std::string. From the literal alone the
    // string would end at the zero, and nothing would follow the JSON.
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
  // One service takes all the cases, so anything a refused request stored would still be there for
  // the count at the end.
  Service service;
  for (const auto& c : cases) {
    Reply r = service.Handle(c.method, c.target, c.agent, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    ErrorBody e = errorOf(r);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_FALSE(e.error.empty()) << c.name;
    // An empty text is found at position 0 and so matches any message; such cases check just the
    // status, the code and that there is some text.
    EXPECT_NE(e.error.find(c.text), std::string::npos) << c.name << ": " << e.error;
  }
  // The agent count matters too: a refused request must not make its sender known.
  EXPECT_EQ(service.Handle("GET", "/v1/stats", "", "").body, R"({"assertions":0,"agents":0})");
}

TEST(Service, StoresQueriesAndRefusesDuplicates) {
  Service service;
  auto me = signerFrom('1');
  // Kept as one string, so that the second POST repeats the first byte for byte.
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
  // The refusal names the stored assertion, as the first reply did.
  auto named = nlohmann::json::parse(again.body);
  // The duplicate reply carries a "hash" besides the error and code, so a client that sends again
  // after losing the first reply can still learn which assertion is stored.
  EXPECT_EQ(named.value("hash", ""), response.Hash) << again.body;
  EXPECT_EQ(service.Handle("GET", "/v1/stats", "", "").body, R"({"assertions":1,"agents":1})");

  // Parameters in any order, form-decoded.
  for (const char* target :
       {"/v1/skeptic?predicate=p%26q&subject=a+b", "/v1/skeptic?subject=a%20b&predicate=p%26q",
        "/v1/skeptic?x=1&subject=a+b&predicate=p%26q&subject=ignored"}) {
    // Reading needs no agent id. The targets show that "+" and "%20" both mean a space, that "%26"
    // does not split the parameters, that an unknown parameter is ignored and that the first of
    // two subjects counts.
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

// One assertion of `value` about (subject, predicate) by the agent of `digit`.
Reply post(Service& service, char digit, const std::string& subject, const std::string& predicate,
           const std::string& value) {
  // The same digit gives the same key, so calls that share a digit come from one agent and raise
  // its trust.
  auto signer = signerFrom(digit);
  auto a = norve::NewAssertion(subject, predicate)
               .WithText(value)
               .WithSourceHash(std::string(64, '3'))
               .Build();
  return service.Handle("POST", "/v1/assert", signer->PublicKey(), signedBody(*signer, a));
}

TEST(Service, PairsNewestFirstWithLimitCursorAndFilter) {
  Service service;
  // The order of these posts decides the expected list, which runs from the last pair stored back
  // to the first. Agents 1 and 3 post twice and agent 2 once, which sets the trust behind the
  // conflict score.
  ASSERT_EQ(post(service, '1', "Semaglutide", "muscle_effect", "loss").status, 201);
  ASSERT_EQ(post(service, '2', "Semaglutide", "muscle_effect", "none").status, 201);
  ASSERT_EQ(post(service, '1', "Aspirin", "bleeding", "more").status, 201);
  ASSERT_EQ(post(service, '3', "<b>x</b>", "p", "v").status, 201);
  ASSERT_EQ(post(service, '3', "Semaglutide", "weight", "loss").status, 201);

  auto list = [&](const std::string& query) {
    // Expects 200 whatever the query, so this helper is only for valid ones; the refused queries
    // below call Handle themselves.
    Reply r = service.Handle("GET", "/v1/pairs" + query, "", "");
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return norve::Value::parse(r.body);
  };
  auto subjects = [](const norve::Value& page) {
    std::vector<std::string> out;
    for (const auto& p : page["pairs"])
      out.push_back(p["subject"].get<std::string>() + "/" + p["predicate"].get<std::string>());
    return out;
  };
  auto all = list("");
  EXPECT_EQ(subjects(all),
            (std::vector<std::string>{"Semaglutide/weight", "<b>x</b>/p", "Aspirin/bleeding",
                                      "Semaglutide/muscle_effect"}));
  // A null cursor is how the last page is told from the others.
  EXPECT_TRUE(all["next"].is_null());
  // The oldest pair, and the only one with two values. With equal confidence its weights stand as
  // the agents' trust, 2/3 against 1/2, which gives 4/7 and 3/7; the entropy of those shares is
  // the score checked below.
  const auto& contested = all["pairs"][3];
  EXPECT_EQ(contested["assertions"], 2);
  EXPECT_EQ(contested["agents"], 2);
  EXPECT_EQ(contested["status"], "Contested");
  // Shares 4/7 and 3/7: agent 1 has stored two assertions, agent 2 one.
  EXPECT_NEAR(contested["conflict_score"].get<double>(), 0.985228, 1e-6);
  EXPECT_GT(contested["updated_at"].get<std::uint64_t>(), 1700000000000u);
  EXPECT_EQ(all["pairs"][0]["status"], "Unanimous");

  // Pages of two, by the cursor each gives, cover every pair once.
  auto first = list("?limit=2");
  ASSERT_TRUE(first["next"].is_string());
  auto second = list("?limit=2&cursor=" + first["next"].get<std::string>());
  // Four pairs fill two pages of two exactly. The second page is full, yet it must not offer a
  // cursor that would lead to an empty third.
  EXPECT_TRUE(second["next"].is_null());
  auto both = subjects(first);
  for (auto& s : subjects(second)) both.push_back(s);
  EXPECT_EQ(both, subjects(all));

  // The filter matches a part of the subject or the predicate, whatever the letter case.
  EXPECT_EQ(subjects(list("?q=SEMA")),
            (std::vector<std::string>{"Semaglutide/weight", "Semaglutide/muscle_effect"}));
  EXPECT_EQ(subjects(list("?q=bleed")), (std::vector<std::string>{"Aspirin/bleeding"}));
  // The filter is unescaped before it is matched, and the subject comes back as stored, with its
  // angle brackets. Keeping it from acting as markup is left to the page's script.
  EXPECT_EQ(subjects(list("?q=%3Cb%3E")), (std::vector<std::string>{"<b>x</b>/p"}));
  // A filter that matches nothing is an empty list with status 200, unlike a skeptic query for an
  // unknown pair, which is 404.
  EXPECT_TRUE(list("?q=nothing")["pairs"].empty());

  // One byte over the longest filter, made from the constant so that it follows a changed limit.
  const std::string longFilter = "?q=" + std::string(norve::devserver::kMaxPairsFilter + 1, 'a');
  // Limits on both sides of the range, cursors of the wrong form, a broken escape and a long
  // filter must each be refused, not clamped or ignored.
  const std::vector<std::string> bads = {
      "?limit=0",     "?limit=501",    "?limit=x",     "?cursor=abc", "?cursor=-1",
      "?cursor=1234", "?cursor=5.3.1", "?cursor=1.2.", "?q=%zz",      longFilter};
  for (const std::string& bad : bads) {
    Reply r = service.Handle("GET", "/v1/pairs" + bad, "", "");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(errorOf(r).code, "BAD_REQUEST") << bad;
  }
}

// The dashboard comes from the program itself, with a policy that lets it run only its own
// script and talk only to this server; agents' texts never reach it as markup.
TEST(Service, DashboardIsServedWithItsPolicy) {
  Service service;
  struct Case {
    const char* path;
    const char* type;
    // A piece of text that belongs to the expected file, so a path that served another file's
    // contents would be noticed.
    const char* holds;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/dashboard.js\" defer></script>"},
      {"/dashboard.js", "text/javascript; charset=utf-8", "textContent"},
      {"/dashboard.css", "text/css; charset=utf-8", "@media"},
      {"/favicon.svg", "image/svg+xml", "<svg"},
      {"/favicon.ico", "image/svg+xml", "<svg"},
  };
  for (const auto& c : cases) {
    Reply r = service.Handle("GET", c.path, "", "");
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.contentType, c.type) << c.path;
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << c.path;
    // The policy is expected on the script, style and icon replies as well as on the page. Only
    // its beginning is compared, so directives after script-src can change without touching this
    // test.
    EXPECT_NE(r.headers.find("Content-Security-Policy: default-src 'none'; script-src 'self';"),
              std::string::npos)
        << c.path;
    EXPECT_NE(r.headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.path;
  }
  std::string page = service.Handle("GET", "/", "", "").body;
  std::string script = service.Handle("GET", "/dashboard.js", "", "").body;
  // No inline script or handler in the page, and no markup built from text in the script.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // Looks inside a single tag for an attribute whose name starts with "on", such as <body
  // onload=...>, in any letter case. Under the policy above a browser would not run such a
  // handler, so a control relying on one would do nothing.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase)));
  // Each of these turns text into markup or code, and the script shows subjects and values written
  // by agents. "eval(" includes the bracket so that longer words starting with "eval" do not
  // match.
  for (const char* sink :
       {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
    EXPECT_EQ(script.find(sink), std::string::npos) << sink;
}

}  // namespace
