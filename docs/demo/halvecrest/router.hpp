// Exact-path, exact-method request routing. Before matching, a path that is not in clean form is
// redirected to its clean form; a known path with another method gets 405, any other path 404.
//
//   Router router({{http::verb::get, "/api/user", GetUserHandler}});
//   Router::Decision d = router.Decide(request);  // d.route to run, or d.reply to send
#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "relay.hpp"

namespace halvecrest {

namespace http = boost::beast::http;

// Handlers see the request line and headers; request bodies are never read. The server keeps a
// request's header fields in memory of its connection's own.
using Fields = http::basic_fields<std::pmr::polymorphic_allocator<char>>;
using Request = http::header<true, Fields>;
using Response = http::response<http::string_body>;
using Handler = std::function<Response(const Request&)>;
// A handler whose replies are all made beforehand: it picks one, which is sent without a copy.
using ReplyChooser = std::function<const Response&(const Request&)>;
// A handler that waits on the network. It runs on a relay thread and charges the bodies it holds
// to its lease.
using RelayHandler = std::function<Response(const Request&, Relay::Lease&)>;

// Text replies for errors: the message and a line break, as plain text that must not be sniffed.
Response PlainError(http::status status, std::string_view message);

struct Route {
  // A reply that does not depend on the request, made once and sent as it is.
  struct Fixed {
    Response reply;
  };
  // What makes the route's reply: a handler run for each request, a fixed reply, a chooser among
  // replies made beforehand, or a relay handler run off the I/O threads.
  using Action = std::variant<Handler, Fixed, ReplyChooser, RelayHandler>;

  enum Kind { kPlain, kFixed };
  // kFixed: the handler's reply does not depend on the request; it is made once, here.
  Route(http::verb m, std::string p, Handler h, Kind kind = kPlain);
  Route(http::verb m, std::string p, RelayHandler h);
  // A route that picks one of its replies made beforehand; they must outlive the route.
  static Route Chosen(http::verb m, std::string p, ReplyChooser c);

  http::verb method;
  std::string path;
  Action action;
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
