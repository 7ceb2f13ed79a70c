// norve: keys, assertions, queries and offline checks from the shell.
//
// Exit status (norve::cli::Status): 0 success; 1 a definite failure (its error text on standard
// error, and also when the output could not be written); 2 the command line is wrong (one line
// saying what, and one pointing at --help, on standard error); 3 input that could not be read or
// parsed; 4 the server could not be reached or did not answer in time.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "output.hpp"

namespace {

// The subcommand the user named, if the parser got that far.
const CLI::App* named(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->parsed()) return sub;
  }
  return nullptr;
}

int usageError(const CLI::App& app, const std::string& what) {
  const CLI::App* sub = named(app);
  std::string help = sub ? "norve " + sub->get_name() + " --help" : "norve --help";
  std::fprintf(stderr, "norve: %s\nRun '%s' for usage.\n", what.c_str(), help.c_str());
  return norve::cli::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"norve: keys, assertions, queries and offline checks for an assertion server",
               "norve"};
  app.set_version_flag("--version", "norve " NORVE_VERSION);
  app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
  app.require_subcommand(1);
  app.footer(norve::cli::EnvironmentHelp(norve::cli::kReadsServer | norve::cli::kReadsKey |
                                         norve::cli::kReadsTerm));

  norve::cli::KeygenCommand keygen;
  norve::cli::IdCommand id;
  norve::cli::AssertCommand assertCommand;
  norve::cli::SkepticCommand skeptic;
  norve::cli::OfflineCommand verify(norve::cli::OfflineCommand::Mode::Verify);
  norve::cli::OfflineCommand canonical(norve::cli::OfflineCommand::Mode::Canonical);
  norve::cli::CompletionCommand completion;
  std::vector<std::pair<norve::cli::Command*, CLI::App*>> commands;
  for (norve::cli::Command* c : std::initializer_list<norve::cli::Command*>{
           &keygen, &id, &assertCommand, &skeptic, &verify, &canonical, &completion}) {
    CLI::App* sub = c->Setup(app);
    sub->set_help_all_flag();  // --help-all belongs to the top level only
    commands.emplace_back(c, sub);
  }

  norve::cli::Command* chosen = nullptr;
  try {
    if (argc > 1) {
      const std::string first = argv[1];
      if (first.empty() || first[0] != '-') {
        if (app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == first; }).empty()) {
          return usageError(app, "unknown subcommand: " + first);
        }
      } else if (first != "-h" && first != "--help" && first != "--help-all" &&
                 first != "--version") {
        return usageError(app, "unknown option: " + first);
      }
    }
    app.parse(argc, argv);
    for (auto& [command, sub] : commands) {
      if (sub->parsed()) chosen = command;
    }
    chosen->Check();
  } catch (const CLI::Success& e) {
    // --help, --help-all and --version: the text goes through the checked output.
    std::ostringstream out, err;
    int status = app.exit(e, out, err);
    norve::cli::Stdout().Write(out.str());
    return norve::cli::FinishOutput(status);
  } catch (const CLI::ParseError& e) {
    return usageError(app, e.what());
  }
  return norve::cli::FinishOutput(chosen->Run());
}
