// Exact-path, exact-method request routing. Before matching, a path that is not in clean form is
// redirected to its clean form; a known path with another method gets 405, any other path 404.
//
//   Router router({{http::verb::get, "/api/user", GetUserHandler}});
//   Router::Decision d = router.Decide(request);  // d.route to run, or d.reply to send
#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvecrest {

namespace http = boost::beast::http;

// Handlers see the request line and headers; request bodies are never read.
using Request = http::request_header<>;
using Response = http::response<http::string_body>;
using Handler = std::function<Response(const Request&)>;

// Text replies for errors: the message and a line break, as plain text that must not be sniffed.
Response PlainError(http::status status, std::string_view message);

struct Route {
  http::verb method;
  std::string path;
  Handler handler;
  bool blocking = false;  // may wait on the network, so it is run away from the I/O threads
};

class Router {
 public:
  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

  struct Decision {
    const Route* route = nullptr;  // when set, its handler makes the reply
    Response reply;                // otherwise this is the reply
  };
  Decision Decide(const Request& request) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace halvecrest
