// The subcommands of `norve`, one struct each: its options as members, filled by the parser, and
// its run step. `main` sets each one up on the parser and runs the one that was named.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <norve/assertion.hpp>

#include "batch.hpp"
#include "command.hpp"

namespace norve::cli {

/// keygen [-o FILE] [--force]: a new key file; prints its agent id.
class KeygenCommand final : public Command {
 public:
  CLI::App* Setup(CLI::App& app) override;
  void Check() override;
  int Run() override;

 private:
  std::string output_;
  bool force_ = false;
  CLI::Option* outputOption_ = nullptr;
};

/// id [--key FILE]: the agent id of a key file.
class IdCommand final : public Command {
 public:
  CLI::App* Setup(CLI::App& app) override;
  int Run() override;

 private:
  std::string key_;
  CLI::Option* keyOption_ = nullptr;
};

/// assert: one assertion from the flags, or one per line of --file; signed and sent, or with
/// --dry-run the signed bodies printed and nothing sent.
class AssertCommand final : public Command {
 public:
  CLI::App* Setup(CLI::App& app) override;
  void Check() override;
  int Run() override;

 private:
  int runOne();
  int runLines();

  ConnectionOptions connection_;
  std::string subject_, predicate_, text_, sourceClass_, lifecycle_, sourceHash_, parentHash_,
      visualHash_, epoch_, vector_, file_;
  std::vector<std::string> object_;
  double confidence_ = 1.0;
  int jobs_ = 32;
  bool dryRun_ = false;
  CLI::App* app_ = nullptr;
  CLI::Option* fileOption_ = nullptr;
  norve::Assertion assertion_;  // from the flags, built by Check
};

/// skeptic SUBJECT PREDICATE [--json] [--watch SECONDS]: the server's analysis of a pair.
class SkepticCommand final : public Command {
 public:
  CLI::App* Setup(CLI::App& app) override;
  int Run() override;

 private:
  ConnectionOptions connection_;
  std::string subject_, predicate_;
  bool json_ = false;
  double watchSeconds_ = 0;
  CLI::Option* watchOption_ = nullptr;
};

/// verify and canonical: offline work on each assertion of a sequence of JSON texts.
class OfflineCommand final : public Command {
 public:
  enum class Mode { Verify, Canonical };
  explicit OfflineCommand(Mode mode) : mode_(mode) {}
  CLI::App* Setup(CLI::App& app) override;
  int Run() override;

 private:
  Mode mode_;
  std::string input_ = "-";
};

/// completion bash|zsh: a completion script for the shell, made from the parser's own options.
class CompletionCommand final : public Command {
 public:
  CLI::App* Setup(CLI::App& app) override;
  int Run() override;

 private:
  CLI::App* root_ = nullptr;
  std::string shell_;
};

/// verify's output for one text: "LINE ok AGENT" or "LINE bad AGENT: REASON" per signature entry.
Outcome VerifyText(long line, std::string_view text);
/// canonical's output for one text: "LINE HEX".
Outcome CanonicalText(long line, std::string_view text);

/// The completion script of `app` for "bash" or "zsh".
std::string CompletionScript(const CLI::App& app, std::string_view shell);

}  // namespace norve::cli
