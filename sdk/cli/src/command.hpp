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

/// The exit statuses of every subcommand, for scripts to branch on.
enum Status : int {
  kSuccess = 0,
  kFailed = 1,       // a definite failure: a bad signature, a refused claim, unwritable output
  kUsage = 2,        // the command line is wrong
  kBadInput = 3,     // input that could not be read or parsed: a file, a line, a key file
  kUnavailable = 4,  // the server could not be reached or did not answer in time
};

/// `kUnavailable` for the errors that another try may mend (`Unavailable`, `DeadlineExceeded`),
/// else `kFailed`.
Status StatusOf(const norve::Error& error);

/// A subcommand: `Setup` adds it and its options to the parser, `Check` looks at what the parser
/// cannot check alone (throwing `CLI::ValidationError`, a usage error), and `Run` does the work
/// and returns the exit status (`Status`), its error on standard error.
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

/// Prints `text` on one line of standard error (escaped: it may hold a peer's text); returns
/// `status`.
int Fail(const std::string& text, Status status = kFailed);
/// The same with the error's text; the status is `StatusOf(error)` unless given.
int Fail(const norve::Error& error);
int Fail(const norve::Error& error, Status status);

/// "LINE error: TEXT\n", the text on one line.
std::string LineError(long line, const std::string& text);

/// The signer of the key file (flag, else $NORVE_KEY_FILE, else the default path); "-" reads the
/// key from standard input, and a pipe (a FIFO, /dev/fd/N, <(...)) is read as the file would be.
/// On failure the error is printed, with a hint when there is no file at all, and nothing is
/// returned (the status is then `kBadInput`).
std::shared_ptr<const norve::Signer> LoadKey(const std::optional<std::string>& key);

/// Whether the key comes from standard input ("-" by the flag or $NORVE_KEY_FILE).
bool KeyFromStandardInput(const std::optional<std::string>& key);

/// Whether the terminal on standard error takes the erase-line sequence (TERM is set and not
/// "dumb").
bool TerminalErases();

/// Whether standard output and standard error are the same terminal, so that a line on one
/// lands on a line drawn by the other.
bool OutputSharesTerminal();

/// An input file, or standard input for "-"; closed when it goes.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  /// Opens `path` ("-": standard input); fails with "norve: cannot open PATH: REASON".
  norve::Result<void> Open(const std::string& path);
  std::FILE* file() const { return file_; }
  /// "standard input" or the path, for messages.
  const std::string& name() const { return name_; }

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  std::string name_;
};

/// The settings a command reads from the environment, for the end of its help.
enum Reads : unsigned {
  kReadsServer = 1,   // NORVE_SERVER, NORVE_CA_FILE, NORVE_HEADERS_FILE
  kReadsKey = 2,      // NORVE_KEY_FILE, and the default key path's HOME and XDG_CONFIG_HOME
  kReadsKeyPath = 4,  // only the default key path's HOME and XDG_CONFIG_HOME (keygen)
  kReadsTerm = 8,     // TERM, for the progress line or the redrawn screen
};

/// The end of a help text: the environment that the command reads (`reads`, of `Reads`), then
/// the exit statuses.
std::string EnvironmentHelp(unsigned reads);

/// The exit statuses, as every help text ends.
inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  success\n"
    "  1  a definite failure: a bad signature, a claim the server refused, output that\n"
    "     could not be written\n"
    "  2  a usage error\n"
    "  3  input that could not be read or parsed: a missing file, a malformed line, a bad\n"
    "     key file\n"
    "  4  the server could not be reached or did not answer in time (try again later)\n";

/// The longest line or JSON text read: well above the largest body a server takes.
inline constexpr std::size_t kMaxText = 16u << 20;

}  // namespace norve::cli
