// norve-devserver: a local assertion server for development and tests.
#include <csignal>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "host.hpp"
#include "log.hpp"
#include "server.hpp"

namespace {

constexpr const char* kAbout =
    "A local assertion server: POST /v1/assert, GET /v1/skeptic, GET /v1/pairs, GET /v1/stats,\n"
    "GET /v1/requests, and a dashboard at /.";

// The bind address, in the two parts that Devserver::Start takes.
struct Address {
  std::string host = "127.0.0.1";
  unsigned short port = 3000;
};

// HOST:PORT, :PORT or [IPv6]:PORT; "" when it reads, else why not.
std::string parseAddress(const std::string& text, Address& out) {
  // The last colon is the separator, so "[::1]:3000" splits into "[::1]" and "3000".
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return "takes HOST:PORT or :PORT";
  std::string port = text.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return "takes HOST:PORT or :PORT; \"" + port + "\" is not a port number";
  // The length is tested first because std::stoul throws on a number too large for it; with five
  // digits at most it cannot. "65535" passes and "65536" is refused.
  if (port.size() > 5 || std::stoul(port) > 65535)
    return "port " + port + " is out of range (0 to 65535)";
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Written only after every check has passed, so a refused text leaves `out` as it was. ":3000"
  // gives an empty host, which stands for every interface.
  out.host = host;
  out.port = static_cast<unsigned short>(std::stoul(port));
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard error that goes away must not end the server.
  std::signal(SIGPIPE, SIG_IGN);

  Address address;
  std::string listen = "127.0.0.1:3000";
  norve::devserver::ServerOptions options;
  // The option is parsed as a plain number of milliseconds, starting from the default in
  // ServerOptions, and turned back into a duration after parsing. Leaving the option out therefore
  // keeps that default.
  long readTimeout = options.readTimeout.count();
  bool quiet = false;

  CLI::App app{kAbout, "norve-devserver"};
  // (Without its description, which the usage would show as "FILE:FILE".)
  const auto existingFile = CLI::Validator(CLI::ExistingFile).description("");
  app.get_formatter()->column_width(22);
  app.set_version_flag("--version", "norve-devserver " NORVE_DEVSERVER_VERSION);
  app.add_option("--listen", listen,
                 "Address to listen on (default 127.0.0.1:3000; port 0 picks one)")
      ->type_name("HOST:PORT")
      ->check([&address](const std::string& text) { return parseAddress(text, address); });
  // An empty path is refused because an empty dbPath is how the rest of main recognises that no
  // database file was asked for.
  app.add_option("--db", options.dbPath, "Keep the store in this SQLite file (default: in memory)")
      ->type_name("PATH")
      ->check([](const std::string& path) {
        return path.empty() ? std::string("takes the path of a database file") : std::string();
      });
  // The range applies only to a value given on the command line; without the option, the default
  // in ServerOptions stays untouched.
  app.add_option("--threads", options.threads, "I/O threads (default: one per CPU)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  app.add_option("--read-timeout-ms", readTimeout, "Time to send a whole request (default 10000)")
      ->type_name("MS")
      ->check(CLI::Range(1L, 3'600'000L));
  app.add_option("--max-connections", options.maxConnections,
                 "Open connections at most (default: file limit less 64)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 24));
  // Each use takes exactly one value and repeated uses add up. Without expected(1), an option
  // bound to a vector would also take the arguments that follow it.
  app.add_option("--allowed-host", options.allowedHosts,
                 "Also answer requests for this host (repeatable; localhost, loopback and the "
                 "listen address always are)")
      ->type_name("NAME")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check([](const std::string& name) {
        // The name goes through the same parser as a request's host, so one that could never match
        // is refused at start-up. The colon test also turns away "dev.example:3000" and "[::1]",
        // which do parse: ports play no part in the host check.
        auto host = norve::devserver::ParseAuthority(name);
        return host && !host->host.empty() && name.find(':') == std::string::npos
                   ? std::string()
                   : "\"" + name + "\" is not a host name";
      });
  auto* cert = app.add_option("--tls-cert", options.tlsCertFile,
                              "Serve https with this PEM certificate (chain)")
                   ->type_name("FILE")
                   ->check(existingFile);
  auto* key = app.add_option("--tls-key", options.tlsKeyFile, "The certificate's PEM private key")
                  ->type_name("FILE")
                  ->check(existingFile);
  // Each option requires the other, so a certificate without its key, or a key without its
  // certificate, is a usage error before the server starts.
  cert->needs(key);
  key->needs(cert);
  app.add_option("--auth-token-file", options.authTokenFile,
                 "Require \"Authorization: Bearer TOKEN\" on /v1/ requests, TOKEN read from FILE")
      ->type_name("FILE")
      ->check(existingFile);
  app.add_flag("--quiet", quiet, "No log line per request");

  // CallForHelp and CallForVersion derive from ParseError, so they must be caught before it;
  // otherwise --help and --version would end as usage errors. Those two print to standard output
  // and return 0, while a real usage error goes to standard error with status 2, distinct from the
  // 1 that Fatal exits with.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::puts("norve-devserver " NORVE_DEVSERVER_VERSION);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "norve-devserver: %s\n\n%s", e.what(), app.help().c_str());
    return 2;
  }
  // The validator does not run for a default value, so without --listen this call is what reads
  // `listen` into `address`.
  parseAddress(listen, address);  // checked above; the default needs it too
  options.readTimeout = std::chrono::milliseconds(readTimeout);
  options.logRequests = !quiet;

  using norve::devserver::Log;
  auto server = norve::devserver::Devserver::Start(address.host, address.port, options);
  // Fatal does not return, so the server can be dereferenced from here on.
  if (!server) norve::devserver::Fatal(server.error().text());
  (*server)->StopOnSignals();
  // The counts are logged only for a store kept in a file, and show what it held at start-up.
  if (!options.dbPath.empty()) {
    auto held = (*server)->stats();
    Log("store " + options.dbPath + " (assertions: " + std::to_string(held.assertions) +
        ", agents: " + std::to_string(held.agents) + ")");
  }
  if (!options.tlsCertFile.empty())
    Log("speaking https with the certificate " + options.tlsCertFile);
  if (!options.authTokenFile.empty())
    Log("/v1/ requests need the bearer token of " + options.authTokenFile);
  for (const std::string& endpoint : (*server)->endpoints()) Log("listening on " + endpoint);
  (*server)->Wait();
  // Destroys the server before "stopped" is logged, so that line comes after the shutdown and not
  // ahead of it.
  server->reset();
  Log("stopped");
  // A stuck reader of standard error must not keep the process from ending.
  norve::devserver::FlushLog(std::chrono::seconds(1));
  // Reached even when the flush timed out: the log queue is never destroyed, so leaving main does
  // not join its writer thread.
  return 0;
}
