// norve-devserver: a local assertion server for development and tests.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "log.hpp"
#include "server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: norve-devserver [--listen HOST:PORT] [--db PATH] [--threads N] [--read-timeout-ms MS]\n"
    "                       [--quiet] [--version]\n"
    "\n"
    "A local assertion server: POST /v1/assert, GET /v1/skeptic, GET /v1/stats.\n"
    "\n"
    "  --listen HOST:PORT    address to listen on (default 127.0.0.1:3000; port 0 picks one;\n"
    "                        :PORT listens on every interface, a name on each of its addresses)\n"
    "  --db PATH             keep the store in this SQLite file, created when missing\n"
    "                        (default: in memory, forgotten when the server stops)\n"
    "  --threads N           I/O threads (default: one per hardware thread)\n"
    "  --read-timeout-ms MS  time a client has to send a whole request (default 10000)\n"
    "  --quiet               no log line per request\n"
    "  --version             the version\n"
    "  --help                this text\n";

bool parseNumber(std::string_view text, long min, long max, long& out) {
  if (text.empty() || text.size() > 10) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  out = v;
  return true;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "norve-devserver: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 3000;
  norve::devserver::ServerOptions options;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string_view v;
    long n;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::puts("norve-devserver " NORVE_DEVSERVER_VERSION);
      return 0;
    } else if (arg == "--quiet") {
      options.logRequests = false;
    } else if (arg == "--listen") {
      std::size_t colon;
      if (!value(v) || (colon = v.rfind(':')) == std::string_view::npos)
        return usageError("--listen takes HOST:PORT or :PORT");
      std::string_view portText = v.substr(colon + 1);
      if (!allDigits(portText))
        return usageError("--listen takes HOST:PORT or :PORT; \"" + std::string(portText) +
                          "\" is not a port number");
      if (!parseNumber(portText, 0, 65535, port))
        return usageError("--listen: port " + std::string(portText) +
                          " is out of range (0 to 65535)");
      host = std::string(v.substr(0, colon));
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    } else if (arg == "--db") {
      if (!value(v) || v.empty()) return usageError("--db takes the path of a database file");
      options.dbPath = std::string(v);
    } else if (arg == "--threads") {
      if (!value(v) || !parseNumber(v, 1, 1024, n)) return usageError("--threads takes 1 to 1024");
      options.threads = static_cast<int>(n);
    } else if (arg == "--read-timeout-ms") {
      if (!value(v) || !parseNumber(v, 1, 3'600'000, n))
        return usageError("--read-timeout-ms takes a positive number of milliseconds");
      options.readTimeout = std::chrono::milliseconds(n);
    } else {
      return usageError("unknown argument " + std::string(arg));
    }
  }

  using norve::devserver::Log;
  std::string dbPath = options.dbPath;
  try {
    norve::devserver::Devserver server(host, static_cast<unsigned short>(port), options);
    server.StopOnSignals();
    if (!dbPath.empty()) {
      auto held = server.stats();
      Log("store " + dbPath + " (assertions: " + std::to_string(held.assertions) +
          ", agents: " + std::to_string(held.agents) + ")");
    }
    for (const std::string& endpoint : server.endpoints()) Log("listening on " + endpoint);
    server.Wait();
    Log("stopped");
  } catch (const std::exception& e) {
    norve::devserver::Fatal(e.what());
  }
  return 0;
}
