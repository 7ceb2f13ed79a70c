// skeptic: the server's analysis of one subject/predicate pair, once or watched.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>
#include <norve/norve.hpp>

#include "commands.hpp"
#include "escape.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "skeptic_table.hpp"

namespace norve::cli {
namespace {

// What one query shows: the reply as the table or JSON, or the error; `same` is what tells two
// views apart (the JSON reply without its "computed_at", which changes at every query).
struct View {
  std::string out;
  std::string error;
  Status status = kSuccess;
  std::string same;
  friend bool operator==(const View& a, const View& b) {
    return a.same == b.same && a.error == b.error;
  }
};

// The reply as compared between queries: without its top-level "computed_at". A text that does
// not read as an object is compared whole.
std::string withoutComputedAt(const std::string& json) {
  nlohmann::json value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return json;
  value.erase("computed_at");
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The exit status of a watch ended by Ctrl-C (or SIGTERM), as a shell reports SIGINT.
constexpr int kInterrupted = 128 + SIGINT;

// Whether the reader of standard output has gone (a pipe whose reader closed, a hung-up
// terminal), waiting at most until `until` for it, or until `interrupted` is readable: a watch
// that nobody reads ends at once, as tail -f does, and not when it next has something to print.
bool readerGone(std::chrono::steady_clock::time_point until, int interrupted) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {interrupted, POLLIN, 0}};
    pollfd& out = fds[0];
    const int ready = ::poll(fds, interrupted >= 0 ? 2 : 1,
                             static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (ready > 0 && interrupted >= 0 && (fds[1].revents & POLLIN) != 0) return false;
    if (ready < 0 && errno != EINTR) {
      // No way to watch: wait the time out.
      std::this_thread::sleep_until(until);
      return false;
    }
    if (ready > 0 && (out.revents & (POLLERR | POLLHUP)) != 0) return true;
    if (ready > 0 && (out.revents & POLLNVAL) != 0) {
      std::this_thread::sleep_until(until);
      return false;
    }
  }
}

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
           bool unicode, std::stop_token stop = {}) {
  if (json) {
    // The reply's own text, once read as an analysis: members this command does not know stay.
    auto text = client.SkepticText(stop, params);
    if (!text) return {"", OneLine(text.error().text()), StatusOf(text.error()), ""};
    return {TerminalJson(oneLineJson(*text)) + "\n", "", kSuccess, withoutComputedAt(*text)};
  }
  auto result = client.Skeptic(stop, params);
  if (!result) return {"", OneLine(result.error().text()), StatusOf(result.error()), ""};
  std::string table = SkepticTable(*result, unicode);
  return {table, "", kSuccess, table};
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
  sub->add_option("SUBJECT", subject_, "Subject")->required()->type_name("");
  sub->add_option("PREDICATE", predicate_, "Predicate")->required()->type_name("");
  sub->add_flag("--json", json_, "The reply as JSON instead of a table");
  watchOption_ =
      sub->add_option(
             "--watch", watchSeconds_,
             "Ask again every SECONDS (at least 0.1) and show the analysis each time it "
             "changes (its \"computed_at\" aside), until Ctrl-C (status 130) or until nobody "
             "reads the output; with --json one line per change")
          ->check(Seconds(0.1))
          ->type_name("SECONDS");
  sub->footer(EnvironmentHelp(kReadsServer | kReadsKey | kReadsTerm));
  return sub;
}

int SkepticCommand::Run() {
  // The query only needs an agent id: the named key when there is one, else a passing identity.
  std::shared_ptr<const norve::Signer> signer;
  if (KeyNamed(connection_.Key())) {
    signer = LoadKey(connection_.Key());
    if (!signer) return kBadInput;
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
    if (!view.error.empty()) return Fail(view.error, view.status);
    Stdout().Write(view.out);
    return 0;
  }

  // On a terminal each change replaces the screen; elsewhere each change is appended (a blank
  // line between tables). An error is shown once, when it begins, and the watch goes on.
  // Ctrl-C (or SIGTERM) ends the watch at once, a query in flight included: the signals stop
  // `interrupt`, whose callback wakes the wait between queries through a pipe.
  std::stop_source interrupt = norve::StopOnSignals({SIGINT, SIGTERM});
  int wake[2] = {-1, -1};
  if (::pipe(wake) != 0) wake[0] = wake[1] = -1;
  std::stop_callback woken(interrupt.get_token(), [&wake] {
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
  });
  const bool redraw = !json_ && ::isatty(STDOUT_FILENO) == 1 && TerminalErases();
  const auto every = std::chrono::duration<double>(watchSeconds_);
  std::optional<View> shown;
  bool printed = false;  // a reply was shown
  for (;;) {
    const auto next = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(every);
    View view = query(client, params, json_, unicode, interrupt.get_token());
    if (interrupt.stop_requested()) return kInterrupted;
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
      if (!Stdout().Flush()) return kFailed;
      shown = std::move(view);
    }
    // As a write would find it: the end by SIGPIPE that the shell expects of `| head`.
    if (readerGone(next, wake[0])) EndByBrokenPipe();
    if (interrupt.stop_requested()) return kInterrupted;
  }
}

}  // namespace norve::cli
