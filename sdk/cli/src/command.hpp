// What every subcommand of `norve` shares: the shape of a subcommand (its options, filled by the
// parser, and its run step), the connection options, and the helpers that load the key, make the
// client and report failures.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <norve/client.hpp>
#include <norve/errors.hpp>
#include <norve/signer.hpp>

#include "transport_flags.hpp"

namespace norve::cli {

/// A subcommand: `Setup` adds it and its options to the parser, `Check` looks at what the parser
/// cannot check alone (throwing `CLI::ValidationError`, a usage error), and `Run` does the work
/// and returns the exit status: 0 success, 1 the operation failed (its error on standard error).
class Command {
 public:
  virtual ~Command() = default;
  virtual CLI::App* Setup(CLI::App& app) = 0;
  virtual void Check() {}
  virtual int Run() = 0;
};

/// --server, --key and --timeout of the subcommands that talk to a server, and the flags of
/// `TransportFlags` (CA, client certificate, headers).
struct ConnectionOptions {
  TransportFlags transport;
  std::string server, key;
  double timeoutSeconds = 0;
  CLI::Option* serverOption = nullptr;
  CLI::Option* keyOption = nullptr;
  CLI::Option* timeoutOption = nullptr;

  void Add(CLI::App* app);
  std::optional<std::string> Server() const;
  std::optional<std::string> Key() const;
  /// A client for the server, identified by `signer`, with the time limit asked for and, when
  /// given, at most `connections` connections.
  norve::Client MakeClient(std::shared_ptr<const norve::Signer> signer,
                           std::optional<std::size_t> connections = std::nullopt) const;
};

/// Adds --key (the key file to read) to `app`.
CLI::Option* AddKeyOption(CLI::App* app, std::string& key);

/// A number of seconds above 0 (or, given `least`, at least that) and at most 1000000.
CLI::Validator Seconds(std::optional<double> least = std::nullopt);

/// Prints `text` on one line of standard error (escaped: it may hold a peer's text); returns 1.
int Fail(const std::string& text);
int Fail(const norve::Error& error);

/// "LINE error: TEXT\n", the text on one line.
std::string LineError(long line, const std::string& text);

/// The signer of the key file (flag, else $NORVE_KEY_FILE, else the default path); on failure the
/// error is printed, with a hint when there is no file at all, and nothing is returned.
std::shared_ptr<const norve::Signer> LoadKey(const std::optional<std::string>& key);

/// Whether the terminal on standard error takes the erase-line sequence (TERM is set and not
/// "dumb").
bool TerminalErases();

/// An input file, or standard input for "-"; closed when it goes.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  norve::Result<void> Open(const std::string& path);
  std::FILE* file() const { return file_; }
  /// "standard input" or the path, for messages.
  const std::string& name() const { return name_; }

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  std::string name_;
};

/// The end of every help text: the settings from the environment and the exit status.
inline constexpr const char* kEnvironmentHelp =
    "Environment:\n"
    "  NORVE_SERVER    the server when --server is not given (default http://127.0.0.1:3000)\n"
    "  NORVE_KEY_FILE  the key file when --key is not given (default\n"
    "                  $XDG_CONFIG_HOME/norve/agent.key, else ~/.config/norve/agent.key)\n"
    "  NORVE_CA_FILE   the CA file to trust when --ca-file is not given\n"
    "  NORVE_HEADERS_FILE  headers for every request, one 'Name: value' a line, when no\n"
    "                  --header is given\n"
    "Exit status: 0 success, 1 the operation failed (or its output could not be written),\n"
    "2 a usage error.\n";

/// The longest line or JSON text read: well above the largest body a server takes.
inline constexpr std::size_t kMaxText = 16u << 20;

}  // namespace norve::cli
