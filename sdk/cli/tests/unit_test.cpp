// The norve command's pieces in-process: the capped line reader, the ordered many-thread runner,
// texts kept on one line, the analysis table, and the key path and its directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "batch.hpp"
#include "line_reader.hpp"
#include "settings.hpp"
#include "skeptic_table.hpp"

namespace {

namespace fs = std::filesystem;
using norve::cli::Line;
using norve::cli::LineReader;

// A stdio stream over `bytes`, closed by the caller.
std::FILE* Stream(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

std::string Slurp(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

TEST(LineReader, SplitsCapsAndKeepsEveryByte) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // "<too long>" for a line over the cap
  };
  const std::string nul("a\0b", 3);
  const std::vector<Case> cases = {
      {"", {}},
      {"one", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      {"crlf\r\n\nlast", {"crlf", "", "last"}},
      {nul + "\n", {nul}},
      {"0123456789\nshort\n", {"<too long>", "short"}},
      {"short\n0123456789", {"short", "<too long>"}},
      {"exactly8\n", {"exactly8"}},
      {std::string(200000, 'x') + "\nafter\n", {"<too long>", "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    std::FILE* f = Stream(c.input);
    LineReader reader(f, 8);
    std::vector<std::string> got;
    long number = 0;
    for (Line line; reader.Next(line);) {
      EXPECT_EQ(line.number, ++number);
      got.push_back(line.tooLong ? "<too long>" : line.text);
    }
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(got, c.lines);
    std::fclose(f);
  }
}

TEST(RunBatch, PrintsInInputOrderWhateverOrderTheWorkFinishes) {
  std::string input;
  const int total = 3000;
  for (int i = 1; i <= total; ++i) input += (i % 7 == 0 ? "" : "line") + std::to_string(i) + "\n";
  input += "\n   \n";  // blank lines are skipped
  std::FILE* in = Stream(input);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::atomic<int> running{0}, most{0};
  norve::cli::LineWork work = [&](long line, std::string_view text) {
    int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    thread_local std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    --running;
    norve::cli::Outcome o;
    if (text.starts_with("line")) {
      o.out = std::to_string(line) + " " + std::string(text) + "\n";
    } else {
      o.err = std::to_string(line) + " error: bad\n";
      o.failed = true;
    }
    return o;
  };
  LineReader reader(in, 1 << 20);
  norve::cli::BatchOptions options;
  options.jobs = 8;
  auto summary = norve::cli::RunBatch(reader, 1 << 20, work, options, out, err);
  EXPECT_EQ(summary.lines, total);
  EXPECT_EQ(summary.failed, total / 7);
  EXPECT_GT(most.load(), 1);  // the work really ran side by side

  std::string wantOut, wantErr;
  for (int i = 1; i <= total; ++i) {
    if (i % 7 == 0) {
      wantErr += std::to_string(i) + " error: bad\n";
    } else {
      wantOut += std::to_string(i) + " line" + std::to_string(i) + "\n";
    }
  }
  EXPECT_EQ(Slurp(out), wantOut);
  EXPECT_EQ(Slurp(err), wantErr);  // no progress line: not asked for
  for (std::FILE* f : {in, out, err}) std::fclose(f);
}

TEST(RunBatch, HoldsABoundedWindowOfTheInput) {
  // 5,000 lines of 1 KiB while the work is stalled: the reader stops after about 1,024 of them.
  std::string input;
  for (int i = 0; i < 5000; ++i) input += std::string(1023, 'x') + "\n";
  std::FILE* in = Stream(input);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::atomic<bool> release{false};
  std::atomic<long> started{0};
  norve::cli::LineWork work = [&](long, std::string_view) {
    ++started;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return norve::cli::Outcome{"", "", false};
  };
  LineReader reader(in, 1 << 20);
  norve::cli::BatchOptions options;
  options.jobs = 2;
  std::thread run([&] { norve::cli::RunBatch(reader, 1 << 20, work, options, out, err); });
  while (started < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long consumed = std::ftell(in);
  release = true;
  run.join();
  EXPECT_GT(consumed, 1000L * 1024);
  EXPECT_LT(consumed, 1200L * 1024) << "the reader ran ahead of the work";
  for (std::FILE* f : {in, out, err}) std::fclose(f);
}

TEST(RunBatch, ProgressLineWhenAsked) {
  std::FILE* in = Stream("a\nb\n");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  LineReader reader(in, 100);
  norve::cli::LineWork work = [](long, std::string_view) {
    return norve::cli::Outcome{"x\n", "", false};
  };
  norve::cli::BatchOptions options;
  options.jobs = 2;
  options.progress = true;
  options.total = 2;
  norve::cli::RunBatch(reader, 100, work, options, out, err);
  std::string shown = Slurp(err);
  EXPECT_NE(shown.find("2/2 done, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("/s, 0 failed\n"), std::string::npos) << shown;
  EXPECT_EQ(Slurp(out), "x\nx\n");
  for (std::FILE* f : {in, out, err}) std::fclose(f);
  EXPECT_EQ(norve::cli::ProgressText(5, std::nullopt, 2.0, 1), "5/? done, 2/s, 1 failed");
}

TEST(OneLine, ControlCharactersBecomeVisible) {
  EXPECT_EQ(norve::cli::OneLine("plain caf\xc3\xa9"), "plain caf\xc3\xa9");
  EXPECT_EQ(norve::cli::OneLine("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(norve::cli::OneLine(std::string("\x1b[31m\0\x7f", 7)), "\\x1b[31m\\x00\\x7f");
  EXPECT_EQ(norve::cli::OneLine("\xc2\x9b"
                                "2J"),
            "\\u009b2J");  // C1 control sequence introducer
}

TEST(SkepticTable, ClaimsSharesBarsAndMeaning) {
  norve::SkepticResult r;
  r.Subject = "Semaglutide";
  r.Predicate = "muscle_effect";
  r.Status = "Agreed";
  r.ConflictScore = 0.42;
  r.CandidatesCount = 5;
  r.LensName = "weighted-consensus";
  norve::ClaimSummary first;
  first.Value = {"Text", "significant_loss"};
  first.WeightShare = 0.8;
  first.AssertionCount = 4;
  first.SupportingAgents = {{"a1", 0.9}, {"a2", 0.5}};
  norve::ClaimSummary second;
  second.Value = {"Dose", {{"mg", 2.4}}};
  second.WeightShare = 0.2;
  second.AssertionCount = 1;
  r.Claims = {first, second};
  std::string t = norve::cli::SkepticTable(r);
  for (const char* want :
       {"Skeptic analysis: Semaglutide / muscle_effect\n", "Status: Agreed\n",
        "Conflict score: 0.42 ", "Assertions considered: 5\n", "Lens: weighted-consensus\n",
        "  80.0%  ################....          4       2  significant_loss\n",
        "  20.0%  ####................          1       0  Dose {\"mg\":2.4}\n",
        "\u26a0 Agreed: Strong majority (>75%) agrees, but some dissent exists.\n"}) {
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  }

  // A peer's texts cannot drive the terminal; an unknown status has no meaning printed.
  r.Status = "Weird\x1b[2J";
  r.Claims[0].Value.Value = "evil\x1b]0;title\x07";
  t = norve::cli::SkepticTable(r);
  EXPECT_EQ(t.find('\x1b'), std::string::npos) << t;
  EXPECT_NE(t.find("Status: Weird\\x1b[2J\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("Strong majority"), std::string::npos);
  EXPECT_EQ(norve::cli::StatusMeaning("unanimous"), "");  // exact match only
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norve-cli-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"NORVE_SERVER", "NORVE_KEY_FILE", "XDG_CONFIG_HOME", "HOME"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : {"NORVE_SERVER", "NORVE_KEY_FILE", "XDG_CONFIG_HOME", "HOME"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Settings, ServerAndKeyFromFlagEnvironmentOrDefault) {
  EXPECT_EQ(norve::cli::ServerURL(std::nullopt), "http://127.0.0.1:3000");
  ::setenv("NORVE_SERVER", "", 1);  // empty counts as unset
  EXPECT_EQ(norve::cli::ServerURL(std::nullopt), "http://127.0.0.1:3000");
  ::setenv("NORVE_SERVER", "http://env:1", 1);
  EXPECT_EQ(norve::cli::ServerURL(std::nullopt), "http://env:1");
  EXPECT_EQ(norve::cli::ServerURL("http://flag:2"), "http://flag:2");

  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*norve::cli::KeyPath(std::nullopt), "/home/someone/.config/norve/agent.key");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(*norve::cli::KeyPath(std::nullopt), "/home/someone/.config/norve/agent.key");
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(*norve::cli::KeyPath(std::nullopt), "/xdg/norve/agent.key");
  EXPECT_FALSE(norve::cli::KeyNamed(std::nullopt));
  ::setenv("NORVE_KEY_FILE", "/keys/k", 1);
  EXPECT_EQ(*norve::cli::KeyPath(std::nullopt), "/keys/k");
  EXPECT_TRUE(norve::cli::KeyNamed(std::nullopt));
  EXPECT_EQ(*norve::cli::KeyPath("/flag/k"), "/flag/k");
}

TEST_F(Settings, PrivateParentsAreMadeOwnerOnly) {
  const mode_t old = ::umask(0);  // even with a permissive umask
  const fs::path file = dir_ / "a" / "b" / "agent.key";
  auto ok = norve::cli::MakePrivateParents(file);
  ::umask(old);
  ASSERT_TRUE(ok) << ok.error().text();
  for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // Existing directories are left as they are.
  ::chmod(dir_.c_str(), 0755);
  EXPECT_TRUE(norve::cli::MakePrivateParents(dir_ / "x"));
  struct stat st {};
  ::stat(dir_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A file in the way is an error.
  std::fclose(std::fopen((dir_ / "plain").c_str(), "w"));
  auto blocked = norve::cli::MakePrivateParents(dir_ / "plain" / "agent.key");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find("is not a directory"), std::string::npos);
}

}  // namespace
