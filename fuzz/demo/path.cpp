// The router's path handling on any request target. Checked properties:
//   - cleaning is idempotent and its result is canonical (one leading "/", no empty, "." or ".."
//     segment), and escaping it decodes back to it;
//   - a 301 from the router points at a target the router serves without another redirect, so
//     no input starts a redirect loop.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "router.hpp"
#include "url.hpp"

namespace {

bool Canonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    bool last = end == path.size() || end + 1 == path.size();
    if (segment == "." || segment == ".." || (segment.empty() && !last)) return false;
    pos = end + 1;
  }
  return path.find("//") == std::string_view::npos;
}

halvecrest::Response Decide(const halvecrest::Router& router, std::string_view target) {
  halvecrest::Request request;
  request.method(halvecrest::http::verb::get);
  request.target(target);
  auto d = router.Decide(request);
  return d.route ? std::get<halvecrest::Handler>(d.route->action)(request) : std::move(d.reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto decoded = halvecrest::DecodePath(input)) {
    std::string once = halvecrest::CleanPath(*decoded);
    if (halvecrest::CleanPath(once) != once) std::abort();
    // The router's shortcut agrees with cleaning.
    if (halvecrest::IsCleanPath(*decoded) != (once == *decoded)) std::abort();
    if (!halvecrest::IsCleanPath(once)) std::abort();
    if (!Canonical(once)) std::abort();
    if (halvecrest::DecodePath(halvecrest::EscapePath(once)) != once) std::abort();
  }

  static const halvecrest::Router router({
      {halvecrest::http::verb::get, "/api/user",
       [](const halvecrest::Request&) { return halvecrest::Response{}; }},
  });
  halvecrest::Response first = Decide(router, input);
  if (first.result() == halvecrest::http::status::moved_permanently) {
    std::string location(first[halvecrest::http::field::location]);
    if (Decide(router, location).result() == halvecrest::http::status::moved_permanently) {
      std::abort();
    }
  }
  return 0;
}
