// demo: a small HTTP/JSON demonstration service, on ":8080" unless DEMO_LISTEN says otherwise.
// Its settings are listed in settings.hpp.

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "handler.hpp"
#include "log.hpp"
#include "server.hpp"
#include "settings.hpp"

namespace {

using namespace halvecrest;

// The key then lives in one place, itself wiped on exit.
void ForgetEnvironmentSecret() {
  if (char* value = std::getenv("JWT_SECRET")) OPENSSL_cleanse(value, std::strlen(value));
  unsetenv("JWT_SECRET");
}

Router MakeRouter(const Secret& key, const FetchOptions& fetch) {
  using http::verb;
  return Router({
      {verb::get, "/api/user", GetUserHandler},
      {verb::post, "/api/verify", [&key](const Request& r) { return VerifyTokenHandler(r, key); }},
      {verb::get, "/api/data",
       [&fetch](const Request& r) { return GetExternalDataHandler(r, fetch); },
       /*blocking=*/true},
      {verb::post, "/api/hash", [&key](const Request& r) { return HashDataHandler(r, key); }},
  });
}

}  // namespace

int main() {
  std::string error;
  static std::optional<Settings> settings =
      ReadSettings([](const char* name) { return std::getenv(name); }, &error);
  ForgetEnvironmentSecret();
  if (!settings) LogFatal(error);
  static const Secret key(settings->secret);
  OPENSSL_cleanse(settings->secret.data(), settings->secret.size());
  settings->secret.clear();
  static const Router router = MakeRouter(key, settings->fetch);

  std::cout << "Halvecrest - Demo vulnerable application\n"
            << "Run `korvane scan` to detect vulnerabilities" << std::endl;

  auto server = Server::Listen(settings->listen_host, settings->listen_port, router, &error);
  if (!server) LogFatal(error);
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  error = server->Serve(threads);
  LogFatal(error.empty() ? "server stopped" : error);
}
