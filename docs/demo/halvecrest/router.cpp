/*
 * Picks the route for a request, or builds the reply that stands in for one. Decide() splits the
 * target, decodes the path, redirects an unclean path, and only then searches the routes, so
 * handlers are reached by clean paths alone. A decision holds either a route or a finished reply:
 * 400, 301, 405 or 404.
 */
#include "router.hpp"

#include "text.hpp"
#include "url.hpp"

namespace halvecrest {
namespace {

// The path and the query-and-after ("?a=1", kept verbatim) of an origin-form or absolute-form
// target. The path is empty for any other form.
void SplitTarget(std::string_view target, std::string_view* path, std::string_view* rest) {
  if (StartsWithNoCase(target, "http://") || StartsWithNoCase(target, "https://")) {
    std::size_t authority = target.find("//") + 2;
    std::size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') {
      *path = "/";
      *rest = target;
      return;
    }
  }
  if (target.empty() || target.front() != '/') {
    *path = {};
    *rest = {};
    return;
  }
  std::size_t question = target.find('?');
  *path = target.substr(0, question);
  *rest = question == std::string_view::npos ? std::string_view{} : target.substr(question);
}

}  // namespace

Route::Route(http::verb m, std::string p, Handler h, Kind kind)
    : method(m), path(std::move(p)), action(std::move(h)) {
  // The handler runs once, here, with an empty request, and its reply is stored; a kFixed handler
  // must therefore not depend on the request.
  if (kind == kFixed) action = Fixed{std::get<Handler>(action)(Request{})};
}

Route::Route(http::verb m, std::string p, RelayHandler h)
    : method(m), path(std::move(p)), action(std::move(h)) {}

Route Route::Chosen(http::verb m, std::string p, ReplyChooser c) {
  // The empty RelayHandler only serves to construct the route and is replaced at once.
  Route route(m, std::move(p), RelayHandler());
  route.action = std::move(c);
  return route;
}

Response PlainError(http::status status, std::string_view message) {
  Response reply{status, 11};
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.body().reserve(message.size() + 1);
  reply.body().append(message).push_back('\n');
  return reply;
}

Router::Decision Router::Decide(const Request& request) const {
  std::string_view raw_path, rest;
  SplitTarget(request.target(), &raw_path, &rest);
  // Most paths have no escapes and are clean already: then nothing needs building.
  std::optional<std::string> decoded;
  std::string_view path = raw_path;
  // An empty path enters this branch too, to get the same 400 as a bad escape.
  if (raw_path.empty() || raw_path.find('%') != std::string_view::npos) {
    decoded = raw_path.empty() ? std::nullopt : DecodePath(raw_path);
    if (!decoded) {
      Decision bad{nullptr, PlainError(http::status::bad_request, "400 Bad Request")};
      bad.reply.keep_alive(false);
      return bad;
    }
    path = *decoded;
  }

  // This precedes the route search, so an unclean path is redirected whatever its method and
  // whether or not a route exists.
  if (!IsCleanPath(path)) {
    std::string clean = CleanPath(path);
    Decision moved{nullptr, Response{http::status::moved_permanently, 11}};
    // "?" only with a query after it: "/a//b?" moves to "/a/b".
    moved.reply.set(http::field::location,
                    EscapePath(clean).append(rest.size() > 1 ? rest : std::string_view{}));
    return moved;
  }
  const std::string_view clean = path;

  std::string allowed;  // methods of the routes with this path, for a 405's "Allow"
  // The first route matching path and method wins. A POST to a path that has only a GET route gets
  // 405 with "Allow: GET".
  for (const Route& route : routes_) {
    if (route.path != clean) continue;
    if (route.method == request.method()) return {&route, {}};
    if (!allowed.empty()) allowed.append(", ");
    allowed.append(http::to_string(route.method));
  }
  if (!allowed.empty()) {
    Decision wrong{nullptr, Response{http::status::method_not_allowed, 11}};
    wrong.reply.set(http::field::allow, allowed);
    return wrong;
  }
  return {nullptr, PlainError(http::status::not_found, "404 page not found")};
}

}  // namespace halvecrest
