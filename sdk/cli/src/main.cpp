// norve: keys, assertions, queries and offline checks from the shell.
//
// Exit status: 0 success; 1 the operation failed (its error text on standard error); 2 the
// command line is wrong (one line saying what, then the usage, on standard error).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <norve/norve.hpp>

#include "commands.hpp"

namespace {

using norve::cli::Connection;

constexpr const char* kEnvironment =
    "Environment:\n"
    "  NORVE_SERVER    the server when --server is not given (default http://127.0.0.1:3000)\n"
    "  NORVE_KEY_FILE  the key file when --key is not given (default\n"
    "                  $XDG_CONFIG_HOME/norve/agent.key, else ~/.config/norve/agent.key)\n"
    "Exit status: 0 success, 1 the operation failed, 2 a usage error.\n";

// Carries a command-line fault found outside the option parser. The handler in main prints `what`
// with the help and returns 2, so throw it only from code that runs inside main's try block, as
// parseVector does.
struct UsageError {
  std::string what;
};

// A positive number of seconds that fits a time limit.
const CLI::Validator kSeconds(
    [](std::string& text) -> std::string {
      // A CLI11 validator returns an empty string to accept the text and a message to refuse it.
      double v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be consumed, so "30s" fails because "s" is left over. `!(v > 0)` is
      // also true for NaN, which `v <= 0` would let through; infinity fails the upper limit, and
      // 1000000 itself passes.
      if (ec != std::errc() || end != text.data() + text.size() || !(v > 0) || v > 1e6) {
        return "must be a number of seconds above 0 (at most 1000000), got " + text;
      }
      return "";
    },
    "SECONDS");

// Cuts the text at commas and converts each piece, keeping the order. For "0.1,0.2" the first
// comma is at index 3, the next piece starts at 4, no further comma is found, and two floats are
// returned. An empty text, a doubled comma or a trailing comma yields an empty piece, which
// throws, so the result has at least one element.
std::vector<float> parseVector(const std::string& text) {
  std::vector<float> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // After a trailing comma `start` equals the text's size; substr then gives an empty string,
    // which the check below refuses.
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    float f = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), f);
    // from_chars reads "inf" and "nan" as numbers, hence the isfinite test; a value too large for
    // a float, such as 1e39, sets `ec` instead.
    if (item.empty() || ec != std::errc() || end != item.data() + item.size() ||
        !std::isfinite(f)) {
      throw UsageError{"--vector: \"" + item + "\" is not a finite 32-bit number"};
    }
    out.push_back(f);
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The options keep references to the caller's variables and fill them during parsing, so those
// variables must outlive the parse.
void addConnection(CLI::App* app, std::string& server, std::string& key, double& timeout) {
  app->add_option("--server", server,
                  "Server base URL (else $NORVE_SERVER, else "
                  "http://127.0.0.1:3000)");
  app->add_option("--key", key, "Key file (else $NORVE_KEY_FILE, else the default)");
  app->add_option("--timeout", timeout, "Time limit of each exchange (default 30)")
      ->check(kSeconds);
}

}  // namespace

// Works in three stages: bind options to local variables, parse and check them inside the try
// block, then hand the values to one command. Commands start only after the try block, so a usage
// error found here stops the program before any command has run.
int main(int argc, char** argv) {
  CLI::App app{"norve: keys, assertions, queries and offline checks for an assertion server",
               "norve"};
  app.set_version_flag("--version", "norve " NORVE_VERSION);
  // Exactly one subcommand must be given; the dispatch at the end relies on this.
  app.require_subcommand(1);
  app.footer(kEnvironment);

  Connection conn;
  // Subcommands share these variables: `key` serves assert, skeptic and id, and `input` serves
  // verify and canonical. This works because one subcommand runs per call. The initial values hold
  // when an option is absent, so "-" makes standard input the default.
  std::string server, key, output, input = "-", file, subject, predicate, text;
  std::string sourceClass, lifecycle, sourceHash, parentHash, visualHash, epoch, vector;
  std::vector<std::string> object;
  double timeout = 0, confidence = 1.0;
  int jobs = 4;
  bool force = false, dryRun = false, json = false;

  auto* keygen = app.add_subcommand("keygen", "Make a new key file and print its agent id");
  keygen->add_option("-o,--output", output, "Key file (default: the default key path)");
  keygen->add_flag("--force", force, "Replace an existing key file");

  auto* id = app.add_subcommand("id", "Print the agent id of a key file");
  id->add_option("--key", key, "Key file (else $NORVE_KEY_FILE, else the default)");

  auto* assertCmd = app.add_subcommand("assert", "Validate, sign and send assertions");
  addConnection(assertCmd, server, key, timeout);
  assertCmd->add_option("--subject", subject, "Subject");
  assertCmd->add_option("--predicate", predicate, "Predicate");
  auto* textOpt = assertCmd->add_option("--text", text, "A text object");
  // The option takes exactly two values, so when it is given object[0] is the type and object[1]
  // the JSON text.
  auto* objectOpt = assertCmd->add_option("--object", object, "An object of any type")
                        ->expected(2)
                        ->type_name("TYPE JSON");
  // Giving both is refused during parsing; that neither was given is checked by hand further down.
  textOpt->excludes(objectOpt);
  assertCmd->add_option("--confidence", confidence, "0.0 to 1.0 (default 1)");
  assertCmd->add_option("--source-class", sourceClass, "Source class, e.g. Clinical");
  assertCmd->add_option("--lifecycle", lifecycle, "Lifecycle stage, e.g. Approved");
  assertCmd->add_option("--source-hash", sourceHash, "Source hash, 64 hex characters");
  assertCmd->add_option("--parent-hash", parentHash, "Parent assertion hash, 64 hex characters");
  assertCmd->add_option("--visual-hash", visualHash, "Visual hash, 16 hex characters");
  assertCmd->add_option("--epoch", epoch, "Epoch, 64 hex characters");
  assertCmd->add_option("--vector", vector, "Embedding, e.g. 0.1,0.2,0.3");
  assertCmd->add_flag("--dry-run", dryRun, "Print the signed body; send nothing");
  auto* fileOpt = assertCmd->add_option(
      "--file", file,
      "One assertion per line (JSON, the assertion's member names), or - for standard input");
  auto* jobsOpt =
      assertCmd->add_option("--jobs", jobs, "Lines of --file in flight at once (default 4)")
          ->check(CLI::Range(1, 256));

  auto* skeptic = app.add_subcommand("skeptic", "Show the server's skeptic analysis of a pair");
  addConnection(skeptic, server, key, timeout);
  skeptic->add_option("SUBJECT", subject, "Subject")->required();
  skeptic->add_option("PREDICATE", predicate, "Predicate")->required();
  skeptic->add_flag("--json", json, "The reply as JSON instead of a table");

  auto* verify = app.add_subcommand(
      "verify", "Check every signature of each assertion offline (a JSON document or JSON lines)");
  verify->add_option("FILE", input, "Input file, or - for standard input (default)");

  auto* canonical = app.add_subcommand(
      "canonical", "Print each assertion's canonical message (the signed digest) in hex");
  canonical->add_option("FILE", input, "Input file, or - for standard input (default)");

  // Declared outside the try block because it is filled there and sent after it.
  norve::Assertion assertion;
  try {
    // Looks at the first word before parsing so that a mistyped command is named in the message:
    // "norve keygn" gives "unknown subcommand: keygn". With a filter, get_subcommands searches the
    // defined subcommands, not just the parsed ones, so it works at this point.
    if (argc > 1 && argv[1][0] != '-' &&
        app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == argv[1]; }).empty()) {
      throw UsageError{std::string("unknown subcommand: ") + argv[1]};
    }
    app.parse(argc, argv);
    // Tests whether the option appeared, not what it holds: `confidence` is 1.0 both by default
    // and after "--confidence 1", and only the count tells these apart.
    auto given = [&](const char* name) { return assertCmd->count(name) > 0; };
    if (assertCmd->parsed()) {
      // The options that describe a single assertion. With --file each line brings its own values,
      // so these are refused rather than silently ignored. A new option of this kind must be added
      // here too; --dry-run, --jobs and the connection options apply in file mode and stay out.
      static const char* kSingle[] = {"--subject",     "--predicate",   "--text",
                                      "--object",      "--confidence",  "--source-class",
                                      "--lifecycle",   "--source-hash", "--parent-hash",
                                      "--visual-hash", "--epoch",       "--vector"};
      if (fileOpt->count() > 0) {
        for (const char* name : kSingle) {
          if (given(name)) throw UsageError{std::string(name) + " cannot be given with --file"};
        }
      } else {
        if (jobsOpt->count() > 0) throw UsageError{"--jobs needs --file"};
        // These cannot be marked required on the subcommand itself, because file mode must run
        // without them.
        for (const char* name : {"--subject", "--predicate", "--source-hash"}) {
          if (!given(name)) throw UsageError{std::string(name) + " is required"};
        }
        if (!given("--text") && !given("--object")) {
          throw UsageError{"one of --text or --object is required"};
        }
        auto builder = norve::NewAssertion(subject, predicate);
        if (given("--text")) builder.WithText(text);
        if (given("--object")) {
          // With exceptions off, a syntax error gives a discarded value, which becomes a usage
          // error; a parse exception would match none of the handlers below.
          norve::Value value = norve::Value::parse(object[1], nullptr, /*allow_exceptions=*/false);
          if (value.is_discarded()) throw UsageError{"--object: the value is not valid JSON"};
          builder.WithObject(object[0], std::move(value));
        }
        // Set without a `given` test: `confidence` already holds its default of 1.0, and
        // --source-hash was required above. The optional members below are set only when given, so
        // that an empty string is not passed for an absent one.
        builder.WithConfidence(confidence).WithSourceHash(sourceHash);
        if (given("--source-class")) builder.WithSourceClass(sourceClass);
        if (given("--lifecycle")) builder.WithLifecycle(lifecycle);
        if (given("--parent-hash")) builder.WithParentHash(parentHash);
        if (given("--visual-hash")) builder.WithVisualHash(visualHash);
        if (given("--epoch")) builder.WithEpoch(epoch);
        if (given("--vector")) builder.WithVector(parseVector(vector));
        assertion = builder.Build();
      }
    }
  } catch (const CLI::Success& e) {
    // CLI::Success derives from CLI::ParseError, so this handler must come first; otherwise --help
    // would be reported as an error with status 2.
    return app.exit(e);  // --help and --version
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "norve: %s\n%s", e.what(), app.help().c_str());
    return 2;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "norve: %s\n%s", e.what.c_str(), app.help().c_str());
    return 2;
  }

  // Copies connection options into `conn` only when they were given, so an absent one leaves the
  // field at its initial value. That matters for `timeout`, whose 0 means "not given" and is a
  // value the validator refuses.
  for (CLI::App* sub : {assertCmd, skeptic, id}) {
    if (!sub->parsed()) continue;
    // id has --key but neither --server nor --timeout. get_option_no_throw returns null for those,
    // which skips the count call that would throw for an unknown option.
    if (sub->get_option_no_throw("--server") && sub->count("--server") > 0) conn.server = server;
    if (sub->get_option_no_throw("--key") && sub->count("--key") > 0) conn.key = key;
    if (sub->get_option_no_throw("--timeout") && sub->count("--timeout") > 0) {
      conn.timeoutSeconds = timeout;
    }
  }

  if (keygen->parsed()) {
    // An absent option becomes nullopt, which keeps "use the default path" distinct from an empty
    // path typed by the user.
    return norve::cli::Keygen(keygen->count("--output") ? std::optional(output) : std::nullopt,
                              force);
  }
  if (id->parsed()) return norve::cli::Id(conn.key);
  if (assertCmd->parsed()) {
    if (fileOpt->count() > 0) return norve::cli::AssertLines(conn, file, jobs, dryRun);
    return norve::cli::AssertOne(conn, assertion, dryRun);
  }
  if (skeptic->parsed()) return norve::cli::Skeptic(conn, subject, predicate, json);
  if (verify->parsed()) return norve::cli::Verify(input);
  // Only canonical is left, since one subcommand was required and the others have returned. A new
  // subcommand needs its own branch above this line.
  return norve::cli::Canonical(input);
}
