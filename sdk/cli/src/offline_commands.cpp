// verify and canonical: offline checks of assertions read as a sequence of JSON texts.
#include <norve/norve.hpp>

#include "norve_common/hex.hpp"

#include "assertion_reader.hpp"
#include "commands.hpp"
#include "escape.hpp"
#include "output.hpp"
#include "text_reader.hpp"

namespace norve::cli {

Outcome VerifyText(long line, std::string_view text) {
  norve::Assertion a;
  if (auto ok = ReadAssertion(text, a); !ok) return {"", LineError(line, ok.error().text()), true};
  // Without this check the loop below would run zero times and an unsigned assertion would count
  // as a success.
  if (a.Signatures.empty()) return {"", LineError(line, "the assertion has no signatures"), true};
  Outcome o;
  const std::string prefix = std::to_string(line) + " ";
  auto message = norve::CanonicalMessage(a);
  for (const norve::SignatureEntry& entry : a.Signatures) {
    // The message is computed once for all entries. If that failed, its error stands in for the
    // verification result, so each entry is reported bad with that reason.
    auto ok =
        message ? norve::VerifySignature(*message, entry) : norve::Result<void>(message.error());
    if (ok) {
      o.out += prefix + "ok " + Field(entry.AgentID) + "\n";
    } else {
      o.out += prefix + "bad " + Field(entry.AgentID) + ": " + OneLine(ok.error().text()) + "\n";
      o.failed = true;
    }
  }
  return o;
}

// Unlike VerifyText, it does not look at signatures, so an unsigned assertion still gets its
// message printed.
Outcome CanonicalText(long line, std::string_view text) {
  norve::Assertion a;
  if (auto ok = ReadAssertion(text, a); !ok) return {"", LineError(line, ok.error().text()), true};
  auto message = norve::CanonicalMessage(a);
  if (!message) return {"", LineError(line, message.error().text()), true};
  return {std::to_string(line) + " " + common::HexEncode(*message) + "\n", "", false};
}

// The option is bound to `input_`, so this object must outlive the parse, and Run is to be called
// after it.
CLI::App* OfflineCommand::Setup(CLI::App& app) {
  CLI::App* sub =
      mode_ == Mode::Verify
          ? app.add_subcommand("verify", "Check every signature of each assertion offline")
          : app.add_subcommand("canonical",
                               "Print each assertion's canonical message (the signed digest)");
  sub->add_option("FILE", input_, "Input file, or - for standard input (default)");
  sub->footer(
      std::string(
          "The input is a sequence of assertions in their JSON text form: one per line, or whole\n"
          "documents one after another (as jq prints them), read as assert --file reads its\n"
          "lines (a missing \"confidence\" is 1). Each result starts with the number of the line\n"
          "its assertion starts on:\n") +
      (mode_ == Mode::Verify
           ? "  LINE ok AGENT          a signature entry that verifies\n"
             "  LINE bad AGENT: WHY    one that does not (exit status 1)\n"
           : "  LINE HEX               the canonical message, 64 hex characters\n") +
      "  LINE error: TEXT       on standard error: the text could not be read (exit status 1)\n"
      "\n" +
      kEnvironmentHelp);
  return sub;
}

// The order of the checks matters: a read error on the first chunk also leaves zero lines, and
// would be reported as "no assertion" if `lines` were tested first. Input without any assertion is
// a failure, so an empty file does not pass as verified.
int OfflineCommand::Run() {
  Input in;
  if (auto ok = in.Open(input_); !ok) return Fail(ok.error());
  TextReader reader(in.file(), kMaxText);
  BatchOptions options;
  options.jobs = 4;
  // Both functions have the same signature, so the mode just picks which one handles each text.
  auto summary = RunBatch(reader, mode_ == Mode::Verify ? VerifyText : CanonicalText, options,
                          Stdout(), stderr);
  if (summary.writeFailed) return 1;
  if (summary.readFailed) return Fail("norve: cannot read " + in.name());
  if (summary.lines == 0) return Fail("norve: no assertion in " + in.name());
  return summary.failed > 0 ? 1 : 0;
}

}  // namespace norve::cli
