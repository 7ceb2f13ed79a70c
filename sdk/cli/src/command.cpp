/*
 * Turns the shared command-line settings of the subcommands into working objects: a client, a
 * signer, an input file, help text and exit statuses. The parser first fills `ConnectionOptions`
 * through the pointers and fields bound in `Add`; only after parsing can `Server`, `Key` and
 * `MakeClient` tell a flag that was given from one left out. Key loading splits by source:
 * standard input and FIFOs are read here, once, while other paths go to the library's loader.
 * Failures are printed on standard error as single escaped lines, and the caller gets a status, a
 * null signer or a `Result` to act on.
 */
#include "command.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
          ->check(Seconds())
          ->type_name("SECONDS");
  transport.Add(app);
}

std::optional<std::string> ConnectionOptions::Server() const {
  // Presence is judged by how often the flag occurred, not by its text; without the flag, nullopt
  // leaves the choice of the server to `ServerURL`.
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
  // Set after `transport.Apply`, so a given `connections` wins over whatever that call left in the
  // options.
  if (connections) options.MaxConnections = *connections;
  if (timeoutOption != nullptr && timeoutOption->count() > 0) {
    // Rounded up, so a tiny limit never becomes 0: 0.0004 s is 0.4 ms and gives 1 ms. `Seconds`
    // caps the value at 1000000, so the product is at most 1e9 and fits.
    options.Timeout =
        std::chrono::milliseconds(static_cast<long long>(std::ceil(timeoutSeconds * 1000.0)));
  }
  return norve::NewClient(ServerURL(Server()), std::move(signer), options);
}

CLI::Option* AddKeyOption(CLI::App* app, std::string& key) {
  return app
      ->add_option("--key", key,
                   "Key file (else $NORVE_KEY_FILE, else the default); - reads it from standard "
                   "input, and a pipe such as <(secret-tool ...) is read too")
      ->type_name("FILE");
}

CLI::Validator Seconds(std::optional<double> least) {
  return CLI::Validator(
      [least](std::string& text) -> std::string {
        double v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The comparisons are negated so that "nan", which `from_chars` parses, counts as too low:
        // every comparison with NaN is false. "inf" parses too and is stopped by the upper limit,
        // and "5s" by the check that the whole text was consumed.
        bool low = least ? !(v >= *least) : !(v > 0);
        if (ec != std::errc() || end != text.data() + text.size() || low || v > 1e6) {
          return "must be a number of seconds " +
                 (least ? "at least " + CLI::detail::to_string(*least) : std::string("above 0")) +
                 " (at most 1000000), got " + text;
        }
        // To CLI11 an empty string means that the value is accepted; other text is the error
        // shown.
        return "";
      },
      "");  // the option's value name says SECONDS
}

Status StatusOf(const norve::Error& error) {
  const norve::ErrorCode code = error.code();
  return code == norve::ErrorCode::Unavailable || code == norve::ErrorCode::DeadlineExceeded
             ? kUnavailable
             : kFailed;
}

int Fail(const std::string& text, Status status) {
  std::fprintf(stderr, "%s\n", OneLine(text).c_str());
  return status;
}

int Fail(const norve::Error& error) {
  return Fail(error.text(), StatusOf(error));
}

int Fail(const norve::Error& error, Status status) {
  return Fail(error.text(), status);
}

std::string LineError(long line, const std::string& text) {
  return std::to_string(line) + " error: " + OneLine(text) + "\n";
}

namespace {

// Closes a descriptor it was given when it goes.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    // Leaves the standard streams open, as well as the -1 of a failed open.
    if (fd > 2) ::close(fd);
  }
};

// A key from a pipe: the rules of a key file (64 hex characters and an optional line break),
// without the file's mode, which a pipe does not have. Only lengths and offsets are reported: the
// content is a secret, and every copy of it is wiped.
norve::Result<std::shared_ptr<const norve::Signer>> readPipedKey(int fd, const std::string& name) {
  constexpr std::size_t kDigits = 64;
  // One byte more than the longest valid key tells a longer one apart.
  char text[kDigits + 3];
  std::size_t size = 0;
  // A pipe may hand over the key in several short reads, so this goes on until the end of input or
  // a full buffer. A read interrupted by a signal is tried again.
  while (size < sizeof text) {
    ssize_t n = ::read(fd, text + size, sizeof text - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the calls that follow may change errno.
      int err = errno;
      sodium_memzero(text, sizeof text);
      return norve::Error::Plain("norve: cannot read key file " + name + ": " + std::strerror(err));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  auto fault = [&]() -> std::string {
    // The longest valid key is 66 bytes, 64 digits and "\r\n". The buffer stops at 67, so an input
    // of 70 bytes is reported as "67+ bytes".
    if (size < kDigits || size > kDigits + 2) {
      return "must hold 64 hex characters and a line break, got " + std::to_string(size) +
             (size > kDigits + 2 ? "+" : "") + " bytes";
    }
    for (std::size_t i = 0; i < kDigits; ++i) {
      if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
        return "byte " + std::to_string(i + 1) + " is not a hex digit";
      }
    }
    std::string_view rest(text + kDigits, size - kDigits);
    if (!rest.empty() && rest != "\n" && rest != "\r\n") {
      return "unexpected bytes after the 64 hex characters";
    }
    return "";
  }();
  // An empty `fault` means that the format is right. The view points into `text`, so the wipe has
  // to come after this call.
  norve::Result<std::shared_ptr<const norve::Signer>> signer =
      fault.empty() ? norve::SignerFromSeed(std::string_view(text, kDigits))
                    : norve::Error::Plain("norve: key file " + name + ": " + fault);
  sodium_memzero(text, sizeof text);
  // When the format was right but the seed was still refused, a fixed text replaces the error of
  // `SignerFromSeed`.
  if (!signer && fault.empty()) return norve::Error::Plain("norve: key file " + name + ": invalid");
  return signer;
}

}  // namespace

bool KeyFromStandardInput(const std::optional<std::string>& key) {
  // If no path can be determined the answer is false; `LoadKey` reports that error.
  auto path = KeyPath(key);
  return path && *path == "-";
}

std::shared_ptr<const norve::Signer> LoadKey(const std::optional<std::string>& key) {
  auto path = KeyPath(key);
  if (!path) {
    Fail(path.error());
    return nullptr;
  }
  // Standard input and pipes have no mode to check and cannot be opened twice: read them here.
  struct stat st {};
  // `stat` follows symbolic links, so a link to a FIFO counts as one. When it fails, as for a
  // missing file, the path goes on to `LoadSigner`, whose error is printed below.
  if (*path == "-" || (::stat(path->c_str(), &st) == 0 && S_ISFIFO(st.st_mode))) {
    Descriptor file;
    const bool standardInput = *path == "-";
    file.fd = standardInput ? STDIN_FILENO : ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    const std::string name = standardInput ? "standard input" : path->string();
    if (file.fd < 0) {
      Fail("norve: cannot open key file " + name + ": " + std::strerror(errno));
      return nullptr;
    }
    auto piped = readPipedKey(file.fd, name);
    if (!piped) {
      Fail(piped.error());
      return nullptr;
    }
    return *piped;
  }
  auto signer = norve::LoadSigner(*path);
  if (!signer) {
    Fail(signer.error());
    if (std::string hint = KeyHint(*path); !hint.empty()) Fail(hint);
    return nullptr;
  }
  return *signer;
}

// Both streams must be terminals, so redirecting either one gives false. `st_rdev` is the number
// of the terminal device itself, which matches even when the two descriptors were opened
// separately.
bool OutputSharesTerminal() {
  struct stat out {
  }, err{};
  return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 &&
         ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

// `reads` is a set of bits. `kReadsKey` brings the default path's variables along, while
// `kReadsKeyPath` alone shows them without NORVE_KEY_FILE; both together still print them once.
// With 0 only the exit statuses remain.
std::string EnvironmentHelp(unsigned reads) {
  std::string text;
  if ((reads & kReadsServer) != 0) {
    text +=
        "  NORVE_SERVER    the server when --server is not given (default\n"
        "                  http://127.0.0.1:3000)\n"
        "  NORVE_CA_FILE   the CA file to trust when --ca-file is not given\n"
        "  NORVE_HEADERS_FILE  headers for every request, one 'Name: value' a line, when no\n"
        "                  --header is given\n";
  }
  if ((reads & kReadsKey) != 0) {
    text += "  NORVE_KEY_FILE  the key file when --key is not given\n";
  }
  if ((reads & (kReadsKey | kReadsKeyPath)) != 0) {
    text +=
        "  XDG_CONFIG_HOME the default key file is $XDG_CONFIG_HOME/norve/agent.key when it\n"
        "                  is an absolute path\n"
        "  HOME            else ~/.config/norve/agent.key\n";
  }
  if ((reads & kReadsTerm) != 0) {
    text += "  TERM            unset or \"dumb\": no terminal control sequences\n";
  }
  return (text.empty() ? std::string() : "Environment:\n" + text) + kExitStatusHelp;
}

bool TerminalErases() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

Input::~Input() {
  if (owned_ && file_) std::fclose(file_);
}

norve::Result<void> Input::Open(const std::string& path) {
  // Set before opening, so `name()` serves messages even after a failure.
  name_ = path == "-" ? "standard input" : path;
  if (path == "-") {
    file_ = stdin;
    return {};
  }
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    return norve::Error::Plain("norve: cannot open " + path + ": " + std::strerror(errno));
  }
  // Set only for a file opened here; for `stdin` it stays false and the destructor leaves the
  // stream open.
  owned_ = true;
  return {};
}

}  // namespace norve::cli
