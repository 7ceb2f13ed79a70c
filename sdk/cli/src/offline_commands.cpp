// verify and canonical: offline checks of assertions read as a sequence of JSON texts.
#include <norve/norve.hpp>

#include "norve_common/hex.hpp"

#include "assertion_reader.hpp"
#include "commands.hpp"
#include "escape.hpp"
#include "output.hpp"
#include "text_reader.hpp"

namespace norve::cli {

// Each early return gives one error line and no output. Past those checks, the text gets one line
// per signature entry, so a text with three entries gives three lines.
Outcome VerifyText(long line, std::string_view text) {
  norve::Assertion a;
  // A text that cannot be read counts as bad input (exit status 3), but one that names a member
  // twice is a definite failure (1).
  if (auto ok = ReadAssertion(text, a, Reading::AsSigned); !ok) {
    return {"", LineError(line, ok.error().text()), true,
            NamesAMemberTwice(ok.error()) ? kFailed : kBadInput};
  }
  // What the server would refuse whatever its signature (a zero byte in the subject makes two
  // claims of one digest): it is no claim that verifies.
  if (auto ok = a.Validate(); !ok) return {"", LineError(line, ok.error().text()), true};
  // Without this check the loop below would run zero times and an unsigned assertion would pass as
  // a success with no output.
  if (a.Signatures.empty()) return {"", LineError(line, "the assertion has no signatures"), true};
  Outcome o;
  const std::string prefix = std::to_string(line) + " ";
  // The message is computed once for all entries. If that fails, each entry is reported as bad
  // with the same error.
  auto message = norve::CanonicalMessage(a);
  for (const norve::SignatureEntry& entry : a.Signatures) {
    auto ok =
        message ? norve::VerifySignature(*message, entry) : norve::Result<void>(message.error());
    if (ok) {
      o.out += prefix + "ok " + Field(entry.AgentID) + "\n";
    } else {
      o.out += prefix + "bad " + Field(entry.AgentID) + ": " + OneLine(ok.error().text()) + "\n";
      // One bad entry fails the whole text, but the loop goes on so that later entries still get
      // their line.
      o.failed = true;
    }
  }
  return o;
}

// Unlike VerifyText, this neither calls Validate nor asks for signatures, so an assertion can be
// hashed before it is signed.
Outcome CanonicalText(long line, std::string_view text) {
  norve::Assertion a;
  if (auto ok = ReadAssertion(text, a, Reading::AsSigned); !ok) {
    return {"", LineError(line, ok.error().text()), true,
            NamesAMemberTwice(ok.error()) ? kFailed : kBadInput};
  }
  auto message = norve::CanonicalMessage(a);
  if (!message) return {"", LineError(line, message.error().text()), true};
  return {std::to_string(line) + " " + common::HexEncode(*message) + "\n", "", false};
}

// The mode picks the name and the help here, and the per-text function in Run. The caller keeps
// the returned subcommand to see whether it was the one parsed.
CLI::App* OfflineCommand::Setup(CLI::App& app) {
  CLI::App* sub =
      mode_ == Mode::Verify
          ? app.add_subcommand("verify", "Check every signature of each assertion offline")
          : app.add_subcommand("canonical",
                               "Print each assertion's canonical message (the signed digest)");
  sub->add_option("FILE", input_, "Input file, or - for standard input (default)")->type_name("");
  sub->footer(
      std::string(
          "The input is a sequence of assertions in their JSON text form: one per line, or whole\n"
          "documents one after another (as jq prints them), each answered as soon as it is\n"
          "complete. A text is read as the server reads it: members as strictly as assert --file\n"
          "reads its lines, and a missing member is its zero value (a missing \"confidence\" is\n"
          "0, not 1). Each result starts with the number of the line its text starts on:\n") +
      (mode_ == Mode::Verify
           ? "  LINE ok AGENT          a signature entry that verifies\n"
             "  LINE bad AGENT: WHY    one that does not (exit status 1)\n"
             "  LINE error: TEXT       on standard error: the text could not be read (exit\n"
             "                         status 3), or it is a claim the server refuses whatever\n"
             "                         its signature: a member named twice, a broken rule (1)\n"
           : "  LINE HEX               the canonical message, 64 hex characters\n"
             "  LINE error: TEXT       on standard error: the text could not be read (exit\n"
             "                         status 3), or names a member twice (1)\n") +
      "The exit status is 1 when any text failed for good, else 3 when any could not be read.\n"
      "\n" +
      EnvironmentHelp(0));
  return sub;
}

int OfflineCommand::Run() {
  Input in;
  if (auto ok = in.Open(input_); !ok) return Fail(ok.error(), kBadInput);
  // The reader keeps the file pointer without owning it, so `in` must outlive it.
  TextReader reader(in.file(), kMaxText);
  BatchOptions options;
  options.jobs = 4;
  // Both functions work only on their arguments and locals, so no text's result depends on
  // another's.
  auto summary = RunBatch(reader, mode_ == Mode::Verify ? VerifyText : CanonicalText, options,
                          Stdout(), stderr);
  // Nothing is printed here: the writer remembers the errno, and FinishOutput reports it after Run
  // returns.
  if (summary.writeFailed) return kFailed;
  // This comes before the check for no texts: input refused for its byte order mark also yields
  // none, and its real reason would be lost.
  if (summary.readFailed) {
    Fail("norve: cannot read " + in.name() + ": " + reader.why());
    return WorseStatus(summary.status, kBadInput);
  }
  // Empty or all-blank input is an error, so a check that checked nothing does not look like a
  // success.
  if (summary.lines == 0) return Fail("norve: no assertion in " + in.name(), kBadInput);
  return summary.status;
}

}  // namespace norve::cli
