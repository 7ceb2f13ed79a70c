// skeptic: the server's analysis of one subject/predicate pair, once or watched.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include <norve/norve.hpp>

#include "commands.hpp"
#include "escape.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "skeptic_table.hpp"

namespace norve::cli {
namespace {

// What one query shows: the reply as the table or JSON, or the error.
struct View {
  std::string out;
  std::string error;
  friend bool operator==(const View&, const View&) = default;
};

// A JSON text on one line: the whitespace between its tokens dropped. Its value, members and
// number texts stay as they are, so a change is one line and no line break or carriage return of
// the server's reaches the terminal.
std::string oneLineJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

View query(const norve::Client& client, const norve::SkepticQueryParams& params, bool json,
           bool unicode) {
  if (json) {
    // The reply's own text, once read as an analysis: members this command does not know stay.
    auto text = client.SkepticText(params);
    if (!text) return {"", OneLine(text.error().text())};
    return {TerminalJson(oneLineJson(*text)) + "\n", ""};
  }
  auto result = client.Skeptic(params);
  if (!result) return {"", OneLine(result.error().text())};
  return {SkepticTable(*result, unicode), ""};
}

std::string clockTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

}  // namespace

CLI::App* SkepticCommand::Setup(CLI::App& app) {
  CLI::App* sub = app.add_subcommand("skeptic", "Show the server's skeptic analysis of a pair");
  connection_.Add(sub);
  sub->add_option("SUBJECT", subject_, "Subject")->required();
  sub->add_option("PREDICATE", predicate_, "Predicate")->required();
  sub->add_flag("--json", json_, "The reply as JSON instead of a table");
  watchOption_ =
      sub->add_option("--watch", watchSeconds_,
                      "Ask again every SECONDS (at least 0.1) and show the analysis each time it "
                      "changes, until interrupted; with --json one line per change")
          ->check(Seconds(0.1));
  return sub;
}

int SkepticCommand::Run() {
  // The query only needs an agent id: the named key when there is one, else a passing identity.
  std::shared_ptr<const norve::Signer> signer;
  if (KeyNamed(connection_.Key())) {
    signer = LoadKey(connection_.Key());
    if (!signer) return 1;
  } else {
    auto fresh = norve::GenerateSigner();
    if (!fresh) return Fail(fresh.error());
    signer = *fresh;
  }
  const norve::Client client = connection_.MakeClient(signer);
  const norve::SkepticQueryParams params{subject_, predicate_};
  const bool unicode = Utf8Terminal(STDOUT_FILENO);
  if (watchOption_->count() == 0) {
    View view = query(client, params, json_, unicode);
    if (!view.error.empty()) return Fail(view.error);
    Stdout().Write(view.out);
    return 0;
  }

  // On a terminal each change replaces the screen; elsewhere each change is appended (a blank
  // line between tables). An error is shown once, when it begins, and the watch goes on.
  const bool redraw = !json_ && ::isatty(STDOUT_FILENO) == 1 && TerminalErases();
  const auto every = std::chrono::duration<double>(watchSeconds_);
  std::optional<View> shown;
  bool printed = false;  // a reply was shown
  for (;;) {
    auto next = std::chrono::steady_clock::now() + every;
    View view = query(client, params, json_, unicode);
    if (view != shown) {
      if (!view.error.empty()) {
        std::fprintf(stderr, "%s %s\n", clockTime().c_str(), view.error.c_str());
      } else if (redraw) {
        Stdout().Write("\033[H\033[2J" + OneLine(subject_) + " / " + OneLine(predicate_) +
                       ", every " + CLI::detail::to_string(watchSeconds_) + " s, changed at " +
                       clockTime() + "\n\n" + view.out);
      } else {
        Stdout().Write((printed && !json_ ? "\n" : "") + view.out);
      }
      printed = printed || view.error.empty();
      if (!Stdout().Flush()) return 1;
      shown = std::move(view);
    }
    std::this_thread::sleep_until(next);
  }
}

}  // namespace norve::cli
