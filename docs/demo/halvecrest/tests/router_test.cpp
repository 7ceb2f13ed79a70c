/*
 * Checks how one shared route table turns a method and a target into a handler's reply or a
 * ready-made refusal. Table rows go through Decide, which builds a request, asks the router for a
 * decision and runs the chosen handler. Every handler answers with its own name, so the body shows
 * which route matched.
 */
#include "router.hpp"

#include <gtest/gtest.h>

namespace halvecrest {
namespace {

Response Named(std::string name) {
  Response r{http::status::ok, 11};
  r.body() = std::move(name);
  return r;
}

// Built on first use and then shared by the tests, which works because the handlers keep no state.
// "/both" is registered under two methods, so a row can show that the method picks the handler and
// the Allow list has more than one name to join.
const Router& TestRouter() {
  static const Router router({
      {http::verb::get, "/api/user", [](const Request&) { return Named("user"); }},
      {http::verb::post, "/api/verify", [](const Request&) { return Named("verify"); }},
      {http::verb::get, "/both", [](const Request&) { return Named("get both"); }},
      {http::verb::put, "/both", [](const Request&) { return Named("put both"); }},
  });
  return router;
}

Response Decide(std::string_view method, std::string_view target) {
  Request request;
  // Set as text, because "BREW" and the lower-case "get" have no verb constant of their own.
  request.method_string(method);
  request.target(target);
  Router::Decision d = TestRouter().Decide(request);
  // Without a route, the decision carries its reply. With one, std::get throws unless the action
  // is a plain Handler, so the table above must hold no other kind.
  return d.route ? std::get<Handler>(d.route->action)(request) : std::move(d.reply);
}

// The rows also pin the order of the checks. "/a%2f/b" decodes to "/a//b", which is not clean, so
// it redirects to "/a/b" although no such route exists. "BREW /nowhere" is 404 and not 405, so the
// path is judged before the method.
TEST(Router, Table) {
  struct Case {
    std::string_view method;
    std::string_view target;
    int status;
    std::string_view body_or_location;  // the handler's name, the 404 text or the Location
  } cases[] = {
      {"GET", "/api/user", 200, "user"},
      {"GET", "/api/user?x=1", 200, "user"},
      {"GET", "/api/%75ser", 200, "user"},  // matched after decoding
      {"POST", "/api/verify", 200, "verify"},
      {"PUT", "/both", 200, "put both"},
      // Not in clean form: 301 to the cleaned path, query kept.
      {"GET", "/api//user", 301, "/api/user"},
      {"GET", "/api//user?x=1", 301, "/api/user?x=1"},
      {"POST", "/api//user", 301, "/api/user"},
      {"GET", "/api/./user", 301, "/api/user"},
      {"GET", "/a/../api/user", 301, "/api/user"},
      {"GET", "/api/./user?a=1&b=%20", 301, "/api/user?a=1&b=%20"},
      {"GET", "/x/../api/user?", 301, "/api/user"},  // no "?" without a query
      {"GET", "//api/user/", 301, "/api/user/"},     // the trailing "/" survives
      {"GET", "/api/%2e/user", 301, "/api/user"},    // judged after decoding
      {"GET", "/a%20b//c", 301, "/a%20b/c"},         // escaped again
      {"GET", "/a%2f/b", 301, "/a/b"},
      {"GET", "http://host//api/user?q", 301, "/api/user?q"},
      {"GET", "http://host/api/user", 200, "user"},
      // Unknown paths, trailing "/" included.
      {"GET", "/api/user/", 404, "404 page not found\n"},
      {"GET", "/api/users", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/API/USER", 404, "404 page not found\n"},
      {"BREW", "/nowhere", 404, "404 page not found\n"},
      // Known path, other method: 405 with an empty body.
      {"GET", "/api/verify", 405, ""},
      {"HEAD", "/api/user", 405, ""},
      {"POST", "/api/user", 405, ""},
      {"DELETE", "/both", 405, ""},
      {"BREW", "/api/user", 405, ""},
      {"get", "/api/user", 405, ""},  // methods are case-sensitive
      {"GET", "/%zz", 400, "400 Bad Request\n"},
      {"GET", "*", 400, "400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Response r = Decide(c.method, c.target);
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(r[http::field::location], c.body_or_location);
      EXPECT_EQ(r.body(), "");
    } else {
      EXPECT_EQ(r.body(), c.body_or_location);
    }
    if (c.status == 404 || c.status == 400) {
      EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
    }
  }
}

// The whole header string is compared, so the order of the names and the ", " between them count
// too.
TEST(Router, MethodNotAllowedListsTheAllowedMethods) {
  EXPECT_EQ(Decide("POST", "/both")[http::field::allow], "GET, PUT");
  EXPECT_EQ(Decide("GET", "/api/verify")[http::field::allow], "POST");
}

}  // namespace
}  // namespace halvecrest
