#include "router.hpp"

#include <gtest/gtest.h>

namespace halvecrest {
namespace {

Response Named(std::string name) {
  Response r{http::status::ok, 11};
  r.body() = std::move(name);
  return r;
}

const Router& TestRouter() {
  static const Router router({
      {http::verb::get, "/api/user", [](const Request&) { return Named("user"); }},
      {http::verb::post, "/api/verify", [](const Request&) { return Named("verify"); }},
      {http::verb::get, "/both", [](const Request&) { return Named("get both"); }},
      {http::verb::put, "/both", [](const Request&) { return Named("put both"); }},
  });
  return router;
}

Response Decide(http::verb method, std::string_view target) {
  Request request;
  request.method(method);
  request.target(target);
  Router::Decision d = TestRouter().Decide(request);
  return d.route ? d.route->handler(request) : std::move(d.reply);
}

TEST(Router, Table) {
  using http::verb;
  struct Case {
    verb method;
    std::string_view target;
    int status;
    std::string_view body_or_location;  // the handler's name, the 404 text or the Location
  } cases[] = {
      {verb::get, "/api/user", 200, "user"},
      {verb::get, "/api/user?x=1", 200, "user"},
      {verb::get, "/api/%75ser", 200, "user"},  // matched after decoding
      {verb::post, "/api/verify", 200, "verify"},
      {verb::put, "/both", 200, "put both"},
      {verb::get, "/api//user", 301, "/api/user"},
      {verb::post, "/api//user", 301, "/api/user"},
      {verb::get, "/api/./user?a=1&b=%20", 301, "/api/user?a=1&b=%20"},
      {verb::get, "/x/../api/user?", 301, "/api/user?"},
      {verb::get, "//api/user/", 301, "/api/user/"},
      {verb::get, "/a%20b//c", 301, "/a%20b/c"},
      {verb::get, "http://host//api/user?q", 301, "/api/user?q"},
      {verb::get, "http://host/api/user", 200, "user"},
      {verb::get, "/api/user/", 404, "404 page not found\n"},
      {verb::get, "/api/users", 404, "404 page not found\n"},
      {verb::get, "/", 404, "404 page not found\n"},
      {verb::get, "/API/USER", 404, "404 page not found\n"},
      {verb::get, "/api/verify", 405, ""},
      {verb::head, "/api/user", 405, ""},
      {verb::post, "/api/user", 405, ""},
      {verb::delete_, "/both", 405, ""},
      {verb::get, "/%zz", 400, "400 Bad Request\n"},
      {verb::get, "*", 400, "400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::string(c.target));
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

TEST(Router, MethodNotAllowedListsTheAllowedMethods) {
  EXPECT_EQ(Decide(http::verb::post, "/both")[http::field::allow], "GET, PUT");
  EXPECT_EQ(Decide(http::verb::get, "/api/verify")[http::field::allow], "POST");
}

}  // namespace
}  // namespace halvecrest
