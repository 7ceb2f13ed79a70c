// demo: a small HTTP/JSON demonstration service on port 8080.
//
// Settings (environment):
//   JWT_SECRET  the HMAC key of the two token endpoints (required, non-empty)

#include <openssl/crypto.h>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "handler.hpp"
#include "log.hpp"
#include "server.hpp"

namespace {

using namespace halvecrest;

constexpr std::uint16_t kPort = 8080;

// Takes the key out of the environment and wipes the environment's copy, so the key lives in one
// place that is itself wiped on exit.
std::string_view TakeSecretFromEnvironment() {
  char* value = std::getenv("JWT_SECRET");
  if (value == nullptr || *value == '\0') {
    LogFatal("JWT_SECRET is not set: give the token key in the JWT_SECRET environment variable");
  }
  return value;
}

void ForgetEnvironmentSecret() {
  if (char* value = std::getenv("JWT_SECRET")) OPENSSL_cleanse(value, std::strlen(value));
  unsetenv("JWT_SECRET");
}

Router MakeRouter(const Secret& key) {
  using http::verb;
  return Router({
      {verb::get, "/api/user", GetUserHandler},
      {verb::post, "/api/verify", [&key](const Request& r) { return VerifyTokenHandler(r, key); }},
      {verb::get, "/api/data", GetExternalDataHandler, /*blocking=*/true},
      {verb::post, "/api/hash", [&key](const Request& r) { return HashDataHandler(r, key); }},
  });
}

}  // namespace

int main() {
  static const Secret key(TakeSecretFromEnvironment());
  ForgetEnvironmentSecret();
  static const Router router = MakeRouter(key);

  std::cout << "Halvecrest - Demo vulnerable application\n"
            << "Run `korvane scan` to detect vulnerabilities" << std::endl;

  std::string error;
  auto server = Server::Listen("", kPort, router, &error);
  if (!server) LogFatal(error);
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  error = server->Serve(threads);
  LogFatal(error.empty() ? "server stopped" : error);
}
