#include "command.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "escape.hpp"
#include "settings.hpp"

namespace norve::cli {

void ConnectionOptions::Add(CLI::App* app) {
  serverOption = app->add_option("--server", server,
                                 "Server base URL (else $NORVE_SERVER, else " +
                                     std::string(kDefaultServer) + ")")
                     ->type_name("URL");
  keyOption = AddKeyOption(app, key);
  timeoutOption =
      app->add_option("--timeout", timeoutSeconds, "Time limit of each exchange (default 30)")
          ->check(Seconds());
  transport.Add(app);
}

std::optional<std::string> ConnectionOptions::Server() const {
  return serverOption != nullptr && serverOption->count() > 0 ? std::optional(server)
                                                              : std::nullopt;
}

std::optional<std::string> ConnectionOptions::Key() const {
  return keyOption != nullptr && keyOption->count() > 0 ? std::optional(key) : std::nullopt;
}

norve::Client ConnectionOptions::MakeClient(std::shared_ptr<const norve::Signer> signer,
                                            std::optional<std::size_t> connections) const {
  norve::ClientOptions options;
  transport.Apply(options);
  if (connections) options.MaxConnections = *connections;
  if (timeoutOption != nullptr && timeoutOption->count() > 0) {
    options.Timeout =
        std::chrono::milliseconds(static_cast<long long>(std::ceil(timeoutSeconds * 1000.0)));
  }
  return norve::NewClient(ServerURL(Server()), std::move(signer), options);
}

CLI::Option* AddKeyOption(CLI::App* app, std::string& key) {
  return app->add_option("--key", key, "Key file (else $NORVE_KEY_FILE, else the default)")
      ->type_name("FILE");
}

CLI::Validator Seconds(std::optional<double> least) {
  return CLI::Validator(
      [least](std::string& text) -> std::string {
        double v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        bool low = least ? !(v >= *least) : !(v > 0);
        if (ec != std::errc() || end != text.data() + text.size() || low || v > 1e6) {
          return "must be a number of seconds " +
                 (least ? "at least " + CLI::detail::to_string(*least) : std::string("above 0")) +
                 " (at most 1000000), got " + text;
        }
        return "";
      },
      "SECONDS");
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", OneLine(text).c_str());
  return 1;
}

int Fail(const norve::Error& error) {
  return Fail(error.text());
}

std::string LineError(long line, const std::string& text) {
  return std::to_string(line) + " error: " + OneLine(text) + "\n";
}

std::shared_ptr<const norve::Signer> LoadKey(const std::optional<std::string>& key) {
  auto path = KeyPath(key);
  if (!path) {
    Fail(path.error());
    return nullptr;
  }
  auto signer = norve::LoadSigner(*path);
  if (!signer) {
    Fail(signer.error());
    if (std::string hint = KeyHint(*path); !hint.empty()) Fail(hint);
    return nullptr;
  }
  return *signer;
}

bool TerminalErases() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

Input::~Input() {
  if (owned_ && file_) std::fclose(file_);
}

norve::Result<void> Input::Open(const std::string& path) {
  name_ = path == "-" ? "standard input" : path;
  if (path == "-") {
    file_ = stdin;
    return {};
  }
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    return norve::Error::Plain("norve: cannot open " + path + ": " + std::strerror(errno));
  }
  owned_ = true;
  return {};
}

}  // namespace norve::cli
