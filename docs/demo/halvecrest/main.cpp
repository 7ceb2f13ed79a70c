// demo: a small HTTP/JSON demonstration service, on ":8080" unless DEMO_LISTEN says otherwise.
// Its settings are listed in settings.hpp.

#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "cpus.hpp"
#include "handler.hpp"
#include "log.hpp"
#include "server.hpp"
#include "settings.hpp"

extern char** environ;

namespace {

using namespace halvecrest;

// Every JWT_SECRET entry, not only the first that getenv finds, so that the key then lives in one
// place, itself wiped on exit and kept out of core dumps.
void ForgetEnvironmentSecret() {
  constexpr std::string_view kPrefix = "JWT_SECRET=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(kPrefix)) {
      char* value = *entry + kPrefix.size();
      OPENSSL_cleanse(value, std::strlen(value));
    }
  }
  unsetenv("JWT_SECRET");  // removes every entry of the name
}

Router MakeRouter(const Secret& key, const FetchOptions& fetch) {
  using http::verb;
  return Router({
      {verb::get, "/api/user", GetUserHandler, Route::kFixed},
      Route::Chosen(
          verb::post, "/api/verify",
          [&key](const Request& r) -> const Response& { return VerifyTokenReply(r, key); }),
      {verb::get, "/api/data", RelayHandler([&fetch](const Request& r, Relay::Lease& lease) {
         return GetExternalDataHandler(r, fetch, &lease);
       })},
      Route::Chosen(verb::post, "/api/hash",
                    [&key](const Request& r) -> const Response& { return HashDataReply(r, key); }),
  });
}

}  // namespace

int main() {
  // Relayed bodies are large and short-lived: a fixed threshold keeps them in mappings of their
  // own, handed back when freed, instead of letting glibc raise it and keep freed bodies around.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // No core dumps and no inspection by other processes of this user: besides the key's own pages
  // (kept out of dumps in any case), OpenSSL's HMAC contexts hold state derived from the key.
  prctl(PR_SET_DUMPABLE, 0);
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

  ServerOptions options;
  options.relay.memory = settings->fetch_memory;
  auto server =
      Server::Listen(settings->listen_host, settings->listen_port, router, &error, options);
  if (!server) LogFatal(error);
  error = server->Serve(settings->threads != 0 ? settings->threads : UsableCpus());
  LogFatal(error.empty() ? "server stopped" : error);
}
