// The norve command end to end, against a norve-devserver started on a free port: keys, one
// assertion and many, the analysis, offline checks, the published vectors, and what goes wrong
// (bad flags, bad keys, unreachable or vanishing servers, hostile input).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <norve/norve.hpp>

#include "process.hpp"
#include "raw_http.hpp"
#include "scripted_server.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::ProgramRun;

// The match must cover the whole output, so this accepts exactly 64 lowercase hex digits and one
// line break. A warning, a second line or a missing final line break on standard output makes it
// fail.
const std::string kHex64 = "^[0-9a-f]{64}\n$";

// Copies the stream buffer in binary mode, so line endings and zero bytes come through unchanged.
// A path that cannot be opened gives an empty string and no error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The default mode matters for key files: the command refuses a key that others can access, so a
// test that wants such a refusal asks for 0644 itself.
void WriteFile(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the mode is set. Setting the mode in a separate call makes the result independent of
  // the umask and also applies to a file that already existed.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

// Counts as a reader of the output would: "a\nb\n" and "a\nb" both give two lines, and an empty
// text gives none. Blank lines in between are kept as empty strings, and a carriage return stays
// at the end of its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Keeps the permission bits with setuid, setgid and sticky and drops the file type, so the result
// can be compared with 0600 directly. For a path that does not exist the zeroed struct gives 0,
// which fails such a comparison.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// `total` assertion lines about `subject`, line i with the value i and a source hash of its own.
std::string NumberedLines(const std::string& subject, int total) {
  std::string lines;
  for (int i = 1; i <= total; ++i) {
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064x", i);
    lines += R"({"subject":")" + subject +
             R"(","predicate":"p","object":{"type":"Text","value":")" + std::to_string(i) +
             R"("},"source_hash":")" + hash + "\"}\n";
  }
  return lines;
}

std::string Repeat(char c, std::size_t n) {
  return std::string(n, c);
}

// A local server on a port of its own, for one test program.
class Server {
 public:
  // Starts the program with port 0, which lets the system pick a free one, then learns the real
  // port from the line the program prints once it listens. Extra arguments go after the fixed
  // ones.
  explicit Server(const std::vector<std::string>& extra = {})
      : program_([&] {
          std::vector<std::string> args = {DEVSERVER_PATH, "--listen", "127.0.0.1:0", "--quiet"};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {
    std::string line = program_.WaitForLine("listening on");
    std::smatch m;
    // If no address is found in the line, the port stays 0. Constructors cannot use the fatal
    // assertions, so whoever makes a server checks Port() before using it.
    if (std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) {
      port_ = static_cast<unsigned short>(std::stoi(m[1]));
    }
  }
  unsigned short Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Asks the server itself how many assertions it holds. A reply that is not a JSON object, or one
  // without the count, gives -1 instead of an exception. Tests on the shared server compare two
  // readings, because other tests store there too.
  long Stored() const {
    auto reply =
        testsupport::RawExchange(port_, testsupport::BuildRequest("GET", "/v1/stats", "", ""));
    auto j = Json::parse(reply.body, nullptr, false);
    return j.is_object() ? j.value("assertions", -1L) : -1L;
  }
  // SIGKILL cannot be caught, so the server disappears in the middle of whatever it is doing.
  // Stop() sends SIGTERM, which a program can handle, and is used where the same database is
  // opened again afterwards.
  int Kill() { return program_.Stop(SIGKILL); }
  int Stop() { return program_.Stop(SIGTERM); }

 private:
  testsupport::BackgroundProgram program_;
  unsigned short port_ = 0;
};

// The command with standard input and output on pipes that the test holds: it writes input and
// reads the output as it comes, with the input still open. Standard error goes to /dev/null.
class PipedProgram {
 public:
  PipedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::signal(SIGPIPE, SIG_DFL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~PipedProgram() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool Started() const { return pid_ > 0; }
  bool Write(const std::string& text) {
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // What the program has written, once it holds `lines` more line breaks than before, or when
  // `limit` has passed.
  std::string ReadLines(int lines, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (std::count(got.begin(), got.end(), '\n') < lines) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  int Wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// Each test gets a new directory, while the server is shared by the whole suite and keeps what
// earlier tests stored. A test that stores something therefore needs a subject of its own, or has
// to measure the change in Stored(), so that it gives the same result alone and in any order.
class Program : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can rely on the server
  // and the directory. The home folder has to be made in advance because keygen makes folders
  // below a home directory but refuses to make the home directory itself.
  void SetUp() override {
    ASSERT_NE(server_->Port(), 0) << "the local server did not start";
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/norve-cli-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The command with an environment of the test's choosing: no NORVE_* or XDG_CONFIG_HOME from
  // outside, and a home directory inside the test's folder.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    // The inherited HOME is taken out and replaced, and the test's own settings are added after
    // it. A key file or server address set in the developer's shell would otherwise decide which
    // key and server the default lookups find.
    std::vector<std::string> all = {"HOME=" + (dir_ / "home").string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return testsupport::EnvironmentWithout({"NORVE_", "XDG_CONFIG_HOME=", "HOME="}, all);
  }
  ProgramRun Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
    // The arguments are taken by value, so the program's path can be put in front without touching
    // the caller's list. The limit of 120 seconds is there to end a hung command, not to measure
    // speed.
    args.insert(args.begin(), NORVE_CLI_PATH);
    return testsupport::RunProgram(args, std::chrono::seconds(120), Env(env));
  }
  // The command run by `script` (bash, the command as "$0", the arguments as "$@").
  ProgramRun RunIn(const std::string& script, std::vector<std::string> args,
                   const std::vector<std::string>& env = {}) const {
    // With bash -c, the word after the script becomes "$0" and the rest become "$@". The arguments
    // thus reach the command unchanged whatever they contain, and only the script's own text is
    // subject to shell syntax. Bash is named because one script needs PIPESTATUS.
    args.insert(args.begin(), {"/bin/bash", "-c", script, NORVE_CLI_PATH});
    return testsupport::RunProgram(args, std::chrono::seconds(120), Env(env));
  }
  // The same with standard input read from `input`.
  ProgramRun RunWithInput(const fs::path& input, std::vector<std::string> args) const {
    // The path of the input travels in an environment variable, so the arguments stay exactly what
    // the test passed and the path needs no quoting. exec replaces the shell, which makes the exit
    // status the command's own.
    args.insert(args.begin(),
                {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$TEST_INPUT\"", NORVE_CLI_PATH});
    return testsupport::RunProgram(args, std::chrono::seconds(120),
                                   Env({"TEST_INPUT=" + input.string()}));
  }

  // A key file made by keygen; returns its agent id.
  std::string Keygen(const fs::path& path) const {
    // Uses the non-fatal checks because the fatal ones only work in functions that return nothing.
    // After a failed run the returned id is whatever was printed, so later comparisons in the
    // calling test fail as well.
    auto run = Run({"keygen", "-o", path.string()});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(kHex64))) << run.out;
    return run.out.substr(0, 64);
  }

  // Runs once before the suite's first test, and the matching teardown stops the server after the
  // last one. If the server did not come up, SetUp reports it for each test.
  static void SetUpTestSuite() { server_ = std::make_unique<Server>(); }
  static void TearDownTestSuite() { server_.reset(); }

  static std::unique_ptr<Server> server_;
  fs::path dir_;
};

std::unique_ptr<Server> Program::server_;

// Follows one key through its whole life: made, used to sign and store three claims, read back in
// the analysis, checked offline, and finally replaced. The order matters, since each later part
// compares with the agent id from the start and the forced replacement at the end changes that id.
TEST_F(Program, KeygenAssertSkepticVerify) {
  const fs::path key = dir_ / "keys" / "nested" / "agent.key";
  const std::string agent = Keygen(key);
  // The folders "keys" and "nested" did not exist before, so keygen made both, and both must be
  // closed to other users just like the file.
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(key.parent_path()), 0700u);
  EXPECT_EQ(Mode(key.parent_path().parent_path()), 0700u);
  // The file holds the secret; no output ever shows it.
  const std::string seed = ReadFile(key).substr(0, 64);

  auto id = Run({"id", "--key", key.string()});
  EXPECT_EQ(id.exitStatus, 0) << id.err;
  EXPECT_EQ(id.out, agent + "\n");

  struct Claim {
    const char* text;
    const char* confidence;
    const char* lifecycle;
    const char* sourceClass;
    char digit;
  };
  // Three different answers to the same question, each with its own source hash digit. The
  // confidences add up to 2.2, so shares in plain proportion would give the first claim 0.85 / 2.2
  // = 38.6%; the 59.6% expected below shows that more than that goes into the weight.
  const Claim claims[] = {{"significant_loss", "0.85", "Approved", "Clinical", '1'},
                          {"minimal_loss", "0.75", "Approved", "Observational", '2'},
                          {"no_effect", "0.6", "Proposed", "Anecdotal", '3'}};
  std::set<std::string> hashes;
  for (const Claim& c : claims) {
    auto run = Run({"assert", "--key", key.string(), "--server", server_->URL(), "--subject",
                    "Semaglutide", "--predicate", "muscle_effect", "--text", c.text, "--confidence",
                    c.confidence, "--lifecycle", c.lifecycle, "--source-class", c.sourceClass,
                    "--source-hash", Repeat(c.digit, 64)});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(kHex64))) << run.out;
    hashes.insert(run.out);
    // The seed is looked for in both streams of each run, since a key could leak through a message
    // as easily as through the result.
    EXPECT_EQ(run.out.find(seed), std::string::npos);
    EXPECT_EQ(run.err.find(seed), std::string::npos);
  }
  // A set drops equal entries, so a size of 3 means that each claim was stored under a hash of its
  // own.
  EXPECT_EQ(hashes.size(), 3u);

  auto table = Run({"skeptic", "--server", server_->URL(), "Semaglutide", "muscle_effect"});
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  // The three shares add up to 100.0%. The score agrees with their entropy divided by its largest
  // value for three claims: about 0.886 / 1.099 = 0.81.
  for (const char* want : {"Status: Contested", "Conflict score: 0.81", "59.6%", "31.6%", "8.8%",
                           "significant_loss", "no_effect", "DO NOT rely on any single answer"}) {
    EXPECT_NE(table.out.find(want), std::string::npos) << want << "\n" << table.out;
  }
  // Claims by share: the largest first, each with its bar.
  EXPECT_LT(table.out.find("significant_loss"), table.out.find("minimal_loss"));
  // "minimal_loss" is not among the texts looked for above, but its presence is covered here: if
  // it were missing, find would give npos, which is not less than any real position.
  EXPECT_LT(table.out.find("minimal_loss"), table.out.find("no_effect"));
  EXPECT_NE(table.out.find("############"), std::string::npos) << table.out;

  auto json =
      Run({"skeptic", "--json", "--server", server_->URL(), "Semaglutide", "muscle_effect"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  // Parsing without exceptions turns bad JSON into a discarded value, which the next check reports
  // together with the text instead of ending the test program.
  Json reply = Json::parse(json.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << json.out;
  EXPECT_EQ(reply["status"], "Contested");
  ASSERT_EQ(reply["claims"].size(), 3u);
  EXPECT_EQ(reply["claims"][0]["supporting_agents"][0]["agent_id"], agent);

  // --dry-run prints the signed body, sends nothing, and the body verifies offline.
  const long before = server_->Stored();
  // Sets each optional field once, so that the expression below fixes the order and the spelling
  // of the complete body. The object's members are given with "weekly" first and are expected back
  // sorted, with "mg" first.
  auto dry = Run({"assert",
                  "--dry-run",
                  "--key",
                  key.string(),
                  "--server",
                  server_->URL(),
                  "--subject",
                  "Semaglutide",
                  "--predicate",
                  "dose",
                  "--object",
                  "Dose",
                  R"({"weekly":true,"mg":2.4})",
                  "--source-hash",
                  Repeat('4', 64),
                  "--parent-hash",
                  Repeat('a', 64),
                  "--visual-hash",
                  Repeat('b', 16),
                  "--epoch",
                  Repeat('c', 64),
                  "--vector",
                  "0.25,-1.5,1e-7",
                  "--confidence",
                  "0.5"});
  ASSERT_EQ(dry.exitStatus, 0) << dry.err;
  EXPECT_EQ(server_->Stored(), before);
  // Only the signature and the timestamp vary from run to run and are matched by their form: 128
  // hex digits are 64 bytes. All else is literal, including the absence of spaces and numbers such
  // as 1e-7 in the form they were given.
  EXPECT_TRUE(std::regex_match(
      dry.out,
      std::regex(
          R"(\{"subject":"Semaglutide","predicate":"dose","object":\{"type":"Dose","value":)"
          R"(\{"mg":2\.4,"weekly":true\}\},"confidence":0\.5,"signatures":\[\{"agent_id":")" +
          agent +
          R"(","signature":"[0-9a-f]{128}","timestamp":\d+\}\],"parent_hash":"a{64}",)"
          R"("source_hash":"4{64}","visual_hash":"b{16}","epoch":"c{64}",)"
          R"("vector":\[0\.25,-1\.5,1e-7\]\}\n)")))
      << dry.out;
  WriteFile(dir_ / "body.json", dry.out);
  auto verify = Run({"verify", (dir_ / "body.json").string()});
  EXPECT_EQ(verify.exitStatus, 0) << verify.err;
  // The leading 1 is the line on which the text starts, not a count of assertions.
  EXPECT_EQ(verify.out, "1 ok " + agent + "\n");
  auto canonical = Run({"canonical", (dir_ / "body.json").string()});
  EXPECT_EQ(canonical.exitStatus, 0) << canonical.err;
  EXPECT_TRUE(std::regex_match(canonical.out, std::regex("^1 [0-9a-f]{64}\n$"))) << canonical.out;

  // A changed content field breaks the signature; an assertion without signatures fails too.
  std::string tampered =
      std::regex_replace(dry.out, std::regex(R"("confidence":0\.5)"), R"("confidence":0.9)");
  // The changed value 0.9 is still a valid confidence and the JSON is still well formed, so the
  // signature is the only thing left that can fail. That is a verdict on the assertion and goes to
  // standard output, with exit status 1.
  WriteFile(dir_ / "tampered.json", tampered);
  auto bad = Run({"verify", (dir_ / "tampered.json").string()});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.out, "1 bad " + agent + ": norve: invalid signature\n");
  std::string unsigned_ =
      std::regex_replace(dry.out, std::regex(R"("signatures":\[[^\]]*\],)"), "");
  WriteFile(dir_ / "unsigned.json", unsigned_);
  auto none = Run({"verify", (dir_ / "unsigned.json").string()});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.err, "1 error: the assertion has no signatures\n");

  // keygen never replaces a key unless told to, and then replaces it whole.
  auto again = Run({"keygen", "-o", key.string()});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_NE(again.err.find("norve: key file exists: " + key.string()), std::string::npos)
      << again.err;
  // The refused keygen must leave the old key usable, not just report the clash.
  EXPECT_EQ(Run({"id", "--key", key.string()}).out, agent + "\n");
  auto forced = Run({"keygen", "--force", "-o", key.string()});
  EXPECT_EQ(forced.exitStatus, 0) << forced.err;
  EXPECT_NE(forced.out, agent + "\n");
  EXPECT_EQ(Run({"id", "--key", key.string()}).out, forced.out);
  EXPECT_EQ(Mode(key), 0600u);
  // The key is the only entry in its folder, so neither the refused nor the forced run left a
  // temporary or backup file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Program, KeyAndServerFromEnvironmentAndDefaults) {
  // No flag, no NORVE_KEY_FILE: ~/.config/norve/agent.key, directories made 0700.
  auto made = Run({"keygen"});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  const fs::path home = dir_ / "home" / ".config" / "norve" / "agent.key";
  EXPECT_TRUE(fs::exists(home));
  EXPECT_EQ(Mode(home.parent_path()), 0700u);
  EXPECT_EQ(Mode(home.parent_path().parent_path()), 0700u);
  EXPECT_EQ(Run({"id"}).out, made.out);

  // An absolute XDG_CONFIG_HOME comes first; a relative one is ignored.
  const std::string xdg = "XDG_CONFIG_HOME=" + (dir_ / "xdg").string();
  auto inXdg = Run({"keygen"}, {xdg});
  ASSERT_EQ(inXdg.exitStatus, 0) << inXdg.err;
  EXPECT_TRUE(fs::exists(dir_ / "xdg" / "norve" / "agent.key"));
  EXPECT_EQ(Run({"id"}, {xdg}).out, inXdg.out);
  EXPECT_EQ(Run({"id"}, {"XDG_CONFIG_HOME=relative"}).out, made.out);

  // NORVE_KEY_FILE over the default, --key over both.
  const fs::path other = dir_ / "other.key";
  const std::string otherId = Keygen(other);
  EXPECT_EQ(Run({"id"}, {"NORVE_KEY_FILE=" + other.string()}).out, otherId + "\n");
  EXPECT_EQ(Run({"id", "--key", home.string()}, {"NORVE_KEY_FILE=" + other.string()}).out,
            made.out);

  // NORVE_SERVER when there is no --server; --server over it.
  const std::vector<std::string> args = {
      "assert", "--subject", "env",           "--predicate",  "p",
      "--text", "v",         "--source-hash", Repeat('5', 64)};
  auto viaEnv = Run(args, {"NORVE_SERVER=" + server_->URL()});
  EXPECT_EQ(viaEnv.exitStatus, 0) << viaEnv.err;
  auto flagWins = Run({"assert", "--server", server_->URL(), "--subject", "env", "--predicate", "p",
                       "--text", "w", "--source-hash", Repeat('5', 64)},
                      {"NORVE_SERVER=http://127.0.0.1:1"});
  EXPECT_EQ(flagWins.exitStatus, 0) << flagWins.err;
  auto envDown = Run(args, {"NORVE_SERVER=http://127.0.0.1:1"});
  EXPECT_EQ(envDown.exitStatus, 4);  // not reached: another try may help
  EXPECT_EQ(envDown.err.rfind("norve: request failed: ", 0), 0u) << envDown.err;
}

TEST_F(Program, LinesAreStoredOnceAndPrintedInInputOrder) {
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  std::string lines;
  for (int i = 1; i <= 1000; ++i) {
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064x", i);
    if (i == 437) {
      lines += R"({"subject":"bulk","predicate":"p","object":{"type":"Text","value":"x"},)"
               R"("source_hash":"not hex"})";
    } else {
      lines += R"({"subject":"bulk-)" + std::to_string(i) +
               R"(","predicate":"p","object":{"type":"Text","value":"v"},"confidence":0.5,)"
               R"("source_hash":")" +
               hash + "\"}";
    }
    lines += i % 100 == 0 ? "\r\n\n" : "\n";  // CRLF and blank lines are taken in their stride
  }
  WriteFile(dir_ / "lines.jsonl", lines);
  const long before = server_->Stored();
  auto run = Run({"assert", "--file", (dir_ / "lines.jsonl").string(), "--jobs", "4", "--key",
                  key.string(), "--server", server_->URL()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err,
            "441 error: norve validation error: source_hash - must be 64 hex characters (32 "
            "bytes), got 7\n");
  EXPECT_EQ(server_->Stored() - before, 999);

  // Line numbers count every line of the file, blank ones too (line 437 of the loop is 441).
  auto out = Lines(run.out);
  ASSERT_EQ(out.size(), 999u);
  std::set<std::string> hashes;
  long expected = 1;
  for (const std::string& line : out) {
    if (expected == 437) ++expected;
    long number = expected + (expected - 1) / 100;
    ASSERT_TRUE(std::regex_match(line, std::regex(std::to_string(number) + " [0-9a-f]{64}")))
        << line;
    hashes.insert(line.substr(line.find(' ') + 1));
    ++expected;
  }
  EXPECT_EQ(hashes.size(), 999u);

  // The same lines again are all duplicates: nothing was stored twice, and each stored line says
  // so on standard output, with the hash it is stored under, without failing the run; the
  // invalid line still fails.
  auto twice = Run({"assert", "--file", (dir_ / "lines.jsonl").string(), "--jobs", "4", "--key",
                    key.string(), "--server", server_->URL()});
  EXPECT_EQ(twice.exitStatus, 1);
  EXPECT_EQ(twice.err, run.err);
  std::string duplicates;
  for (const std::string& line : out) duplicates += line + " duplicate\n";
  EXPECT_EQ(twice.out, duplicates);
  EXPECT_EQ(server_->Stored() - before, 999);
}

TEST_F(Program, StandardInputAndLineDefaults) {
  const fs::path key = dir_ / "agent.key";
  const std::string agent = Keygen(key);
  // A line without "confidence" gets 1, as the flags do.
  WriteFile(dir_ / "in.jsonl",
            R"({"subject":"s","predicate":"p","object":{"type":"Text","value":"v"},)"
            R"("source_hash":")" +
                Repeat('6', 64) + "\"}\n");
  // The name "-" stands for standard input here and for verify below; verify reads it as well when
  // no name is given at all.
  auto dry = RunWithInput(dir_ / "in.jsonl",
                          {"assert", "--dry-run", "--file", "-", "--key", key.string()});
  ASSERT_EQ(dry.exitStatus, 0) << dry.err;
  // The comma belongs to the check: the default has to be written as 1, not as 1.0.
  EXPECT_NE(dry.out.find(R"("confidence":1,)"), std::string::npos) << dry.out;

  WriteFile(dir_ / "body.json", dry.out);
  auto verify = RunWithInput(dir_ / "body.json", {"verify", "-"});
  EXPECT_EQ(verify.exitStatus, 0) << verify.err;
  EXPECT_EQ(verify.out, "1 ok " + agent + "\n");
  auto verifyDefault = RunWithInput(dir_ / "body.json", {"verify"});
  EXPECT_EQ(verifyDefault.out, "1 ok " + agent + "\n");
}

TEST_F(Program, UsageAndOperationFailures) {
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  WriteFile(dir_ / "open.key", ReadFile(key), 0644);
  const std::string hash = Repeat('7', 64);
  const std::string line = R"({"subject":"s","predicate":"p","object":{"type":"Text","value":"v"},)"
                           R"("source_hash":")" +
                           hash + "\"}";
  WriteFile(dir_ / "one.jsonl", line + "\n");
  WriteFile(dir_ / "unsigned.json", line + "\n");
  WriteFile(dir_ / "bom.json", "\xEF\xBB\xBF" + line + "\n");
  WriteFile(dir_ / "malformed.json", R"({"subject":"s","predicate":})"
                                     "\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line of standard error starts with this
  };
  const std::vector<Case> cases = {
      {{}, 2, "norve: A subcommand is required"},
      {{"frobnicate"}, 2, "norve: unknown subcommand: frobnicate"},
      {{"--bogus"}, 2, "norve: unknown option: --bogus"},
      {{"keygen", "-o", "-"},
       2,
       "norve: -o -: a key is written to a file, never to standard output"},
      {{"keygen", "-o", ""}, 2, "norve: -o: the key file's name is empty"},
      {{"completion", "fish"}, 2, "norve: SHELL: fish not in {bash,zsh}"},
      {{"skeptic", "s", "p", "--watch", "0.05"},
       2,
       "norve: --watch: must be a number of seconds at least 0.1 (at most 1000000), got 0.05"},
      {{"assert", "--bogus"}, 2, "norve: The following argument was not expected: --bogus"},
      {{"assert", "--subject", "s", "--text", "v", "--source-hash", hash},
       2,
       "norve: --predicate is required"},
      {{"assert", "--subject", "s", "--predicate", "p", "--source-hash", hash},
       2,
       "norve: one of --text or --object is required"},
      {{"assert", "--subject", "s", "--predicate", "p", "--text", "v", "--object", "T", "1",
        "--source-hash", hash},
       2,
       "norve: --text excludes --object"},
      {{"assert", "--subject", "s", "--predicate", "p", "--object", "T", "{nope", "--source-hash",
        hash},
       2,
       "norve: --object: the value is not valid JSON"},
      {{"assert", "--subject", "s", "--predicate", "p", "--text", "v", "--source-hash", hash,
        "--vector", "0.1,x"},
       2,
       "norve: --vector: \"x\" is not a finite 32-bit number"},
      {{"assert", "--subject", "s", "--predicate", "p", "--text", "v", "--source-hash", hash,
        "--timeout", "0"},
       2,
       "norve: --timeout: must be a number of seconds above 0"},
      {{"assert", "--file", "-", "--subject", "s"}, 2, "norve: --subject excludes --file"},
      {{"assert", "--subject", "s", "--predicate", "p", "--text", "v", "--source-hash", hash,
        "--jobs", "3"},
       2,
       "norve: --jobs requires --file"},
      {{"assert", "--file", "-", "--jobs", "0"}, 2, "norve: --jobs: Value 0 not in range"},
      {{"skeptic", "only-subject"}, 2, "norve: PREDICATE is required"},
      {{"assert", "--subject", "s", "--predicate", "p", "--text", "v", "--source-hash", hash,
        "--confidence", "nan"},
       2,
       "norve: --confidence: must be a number from 0.0 to 1.0, got nan"},
      {{"assert", "--subject", "s", "--predicate", "p", "--text", "v", "--source-hash", hash,
        "--confidence", "-inf"},
       2,
       "norve: --confidence: must be a number from 0.0 to 1.0, got -inf"},
      {{"assert", "--file", "-", "--key", "-"},
       2,
       "norve: --key - and --file - cannot both read standard input"},
      // 3: input that could not be read or parsed, the key file's included.
      {{"id", "--key", (dir_ / "missing.key").string()},
       3,
       "norve: key file " + (dir_ / "missing.key").string() + ": "},
      {{"id", "--key", (dir_ / "open.key").string()},
       3,
       "norve: key file " + (dir_ / "open.key").string() +
           " is accessible by others (mode 0644); chmod 600 " + (dir_ / "open.key").string()},
      {{"id", "--key", dir_.string()}, 3, "norve: key file " + dir_.string()},
      {{"verify", (dir_ / "missing.json").string()},
       3,
       "norve: cannot open " + (dir_ / "missing.json").string() + ": No such file or directory"},
      {{"verify", "/dev/null"}, 3, "norve: no assertion in /dev/null"},
      {{"canonical", dir_.string()}, 3, "norve: cannot read " + dir_.string() + ": Is a directory"},
      {{"assert", "--file", dir_.string(), "--key", key.string(), "--server", server_->URL()},
       3,
       "norve: cannot read " + dir_.string() + ": Is a directory"},
      {{"verify", (dir_ / "bom.json").string()},
       3,
       "norve: cannot read " + (dir_ / "bom.json").string() + ": line 1: byte order mark"},
      {{"verify", (dir_ / "malformed.json").string()}, 3, "1 error: json: "},
      // 4: the server could not be reached, or did not answer in time.
      {{"assert", "--key", key.string(), "--server", "http://127.0.0.1:1", "--subject", "s",
        "--predicate", "p", "--text", "v", "--source-hash", hash},
       4,
       "norve: request failed: "},
      {{"skeptic", "--server", "http://127.0.0.1:1", "s", "p"}, 4, "norve: request failed: "},
      {{"assert", "--file", (dir_ / "one.jsonl").string(), "--key", key.string(), "--server",
        "http://127.0.0.1:1"},
       4,
       "1 error: norve: request failed: "},
      // 1: a definite failure.
      {{"assert", "--key", key.string(), "--server", server_->URL(), "--subject", "s",
        "--predicate", "p", "--text", "v", "--source-hash", hash, "--confidence", "1.5"},
       1,
       "norve validation error: confidence - must be between 0.0 and 1.0, got 1.500000"},
      {{"skeptic", "--server", server_->URL(), "nobody", "asked"},
       1,
       "norve API error [404]: NOT_FOUND - no assertions for this subject and predicate"},
      {{"verify", (dir_ / "unsigned.json").string()},
       1,
       "1 error: the assertion has no signatures"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto run = Run(c.args);
    EXPECT_EQ(run.exitStatus, c.status) << run.err;
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    if (c.status == 2) {
      // One line saying what is wrong, one pointing at the help of what was named.
      auto lines = Lines(run.err);
      ASSERT_EQ(lines.size(), 2u) << run.err;
      const std::string sub =
          c.args.empty() || c.args[0].starts_with("-") || c.args[0] == "frobnicate"
              ? ""
              : c.args[0] + " ";
      EXPECT_EQ(lines[1], "Run 'norve " + sub + "--help' for usage.");
    }
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(Program, HelpAndVersion) {
  auto version = Run({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(norve \d+\.\d+\.\d+\n)"))) << version.out;
  // Each command lists the environment it reads, and only that; every help ends with the exit
  // statuses; values are named for people (SECONDS, N), not by the parser's types.
  const std::vector<std::string> variables = {"NORVE_SERVER", "NORVE_KEY_FILE", "XDG_CONFIG_HOME",
                                              "TERM"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> reads = {
      {"keygen", {"XDG_CONFIG_HOME"}},
      {"id", {"NORVE_KEY_FILE", "XDG_CONFIG_HOME"}},
      {"assert", {"NORVE_SERVER", "NORVE_KEY_FILE", "XDG_CONFIG_HOME", "TERM"}},
      {"skeptic", {"NORVE_SERVER", "NORVE_KEY_FILE", "XDG_CONFIG_HOME", "TERM"}},
      {"verify", {}},
      {"canonical", {}},
      {"completion", {}},
  };
  for (const auto& [sub, wanted] : reads) {
    SCOPED_TRACE(sub);
    auto help = Run({sub, "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("Usage: norve " + sub), std::string::npos) << help.out;
    for (const std::string& v : variables) {
      const bool listed = help.out.find("\n  " + v + " ") != std::string::npos;
      EXPECT_EQ(listed, std::find(wanted.begin(), wanted.end(), v) != wanted.end()) << v;
    }
    EXPECT_EQ(help.out.find("Environment:") != std::string::npos, !wanted.empty());
    EXPECT_NE(help.out.find("Exit status:\n  0  success\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("\n  4  the server could not be reached"), std::string::npos);
    EXPECT_TRUE(std::regex_search(help.out, std::regex(R"(\n  2  a usage error\n)")));
    for (const char* type : {"FLOAT", "INT", "UINT", "DOUBLE"}) {
      EXPECT_FALSE(std::regex_search(help.out, std::regex(std::string("\\b") + type + "\\b")))
          << type << "\n"
          << help.out;
    }
  }
  auto assertHelp = Run({"assert", "--help"}).out;
  EXPECT_NE(assertHelp.find("--timeout SECONDS "), std::string::npos) << assertHelp;
  EXPECT_NE(assertHelp.find("--jobs N "), std::string::npos) << assertHelp;
  EXPECT_NE(assertHelp.find("(default 32)"), std::string::npos) << assertHelp;
  EXPECT_NE(Run({"skeptic", "--help"}).out.find("--watch SECONDS "), std::string::npos);
}

TEST_F(Program, PublishedVectors) {
  std::ifstream in(NORVE_CONFORMANCE_VECTORS);
  Json vectors = Json::parse(in, nullptr, false);
  ASSERT_TRUE(vectors.is_object());

  // canonical and verify agree with every case, as JSON lines and as single documents.
  std::string bodies, canonicals, oks, fields;
  int number = 0;
  for (const Json& c : vectors["assertions"]) {
    const std::string n = std::to_string(++number) + " ";
    bodies += c["body"].get<std::string>() + "\n";
    canonicals += n + c["canonical"].get<std::string>() + "\n";
    oks += n + "ok " + vectors["signer"]["agent_id"].get<std::string>() + "\n";
    fields += c["fields"].dump() + "\n";
  }
  WriteFile(dir_ / "bodies.jsonl", bodies);
  auto canonical = Run({"canonical", (dir_ / "bodies.jsonl").string()});
  EXPECT_EQ(canonical.exitStatus, 0) << canonical.err;
  EXPECT_EQ(canonical.out, canonicals);
  auto verify = Run({"verify", (dir_ / "bodies.jsonl").string()});
  EXPECT_EQ(verify.exitStatus, 0) << verify.err;
  EXPECT_EQ(verify.out, oks);
  for (const Json& c : vectors["assertions"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // Spread over lines by hand: a JSON library's pretty printer may change numbers ("-0").
    std::string body = c["body"].get<std::string>();
    body = std::regex_replace(body.substr(1, body.size() - 2),
                              std::regex(R"re(,"(signatures|source_hash)":)re"), ",\n  \"$1\":");
    WriteFile(dir_ / "doc.json", "{\n  " + body + "\n}\n");
    auto one = Run({"canonical", (dir_ / "doc.json").string()});
    EXPECT_EQ(one.out, "1 " + c["canonical"].get<std::string>() + "\n") << one.err;
  }

  // With the vectors' key, the local server stores each case under its stored hash; a case with
  // the content of an earlier one is that agent's duplicate, which is no failure, and names the
  // earlier one's hash.
  WriteFile(dir_ / "vector.key", vectors["signer"]["seed"].get<std::string>() + "\n");
  WriteFile(dir_ / "fields.jsonl", fields);
  auto stored = Run({"assert", "--file", (dir_ / "fields.jsonl").string(), "--jobs", "1", "--key",
                     (dir_ / "vector.key").string(), "--server", server_->URL()});
  std::string wantOut;
  int line = 0;
  for (const Json& c : vectors["assertions"]) {
    ++line;
    wantOut += std::to_string(line) + " " + c["stored_hash"].get<std::string>() +
               (c.contains("duplicate_of") ? " duplicate" : "") + "\n";
  }
  EXPECT_EQ(stored.out, wantOut);
  EXPECT_EQ(stored.exitStatus, 0) << stored.err;
  EXPECT_EQ(stored.err, "");

  // Invalid cases fail with their exact validation texts, and nothing is sent.
  std::string invalid, wantInvalid;
  line = 0;
  for (const Json& c : vectors["invalid"]) {
    invalid += c["fields"].dump() + "\n";
    wantInvalid += std::to_string(++line) + " error: " + c["error"].get<std::string>() + "\n";
  }
  WriteFile(dir_ / "invalid.jsonl", invalid);
  auto refused = Run({"assert", "--file", (dir_ / "invalid.jsonl").string(), "--key",
                      (dir_ / "vector.key").string(), "--server", "http://127.0.0.1:1"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, wantInvalid);
}

TEST_F(Program, HostileInput) {
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  const std::string good = R"({"subject":"h","predicate":"p","object":{"type":"Text","value":"v"},)"
                           R"("source_hash":")" +
                           Repeat('8', 64) + "\"}";
  std::string input;
  input += "{\"subject\":\"" + std::string(17u << 20, 'x') + "\"}\n";  // over the 16 MiB cap
  input += good.substr(0, good.size() / 2) + "\n";                     // truncated
  input += good + std::string("\0junk", 5) + "\n";            // a zero byte after the value
  input += std::string("{\"subject\":\"a\0b\"}", 17) + "\n";  // a raw zero byte in a string
  input += "[1,2,3]\n";                                       // not an object
  input += good;                                              // no final line break
  WriteFile(dir_ / "hostile.jsonl", input);
  auto run = Run(
      {"assert", "--dry-run", "--file", (dir_ / "hostile.jsonl").string(), "--key", key.string()});
  EXPECT_EQ(run.exitStatus, 3);  // every failed line is input to mend
  auto err = Lines(run.err);
  ASSERT_EQ(err.size(), 5u) << run.err;
  EXPECT_EQ(err[0], "1 error: line is longer than 16777216 bytes");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(err[i].rfind(std::to_string(i + 1) + " error: ", 0), 0u);
  EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
  EXPECT_NE(run.out.find(R"("subject":"h")"), std::string::npos);

  // Error texts from the input are kept on one line.
  WriteFile(dir_ / "control.json", "{\"subject\":\"\x1b[31m\n");
  auto control = Run({"verify", (dir_ / "control.json").string()});
  EXPECT_EQ(control.exitStatus, 3);
  EXPECT_EQ(control.err.find('\x1b'), std::string::npos) << control.err;

  // Empty input: nothing to send is no failure; nothing to verify is.
  WriteFile(dir_ / "empty", "");
  EXPECT_EQ(Run({"assert", "--file", (dir_ / "empty").string(), "--key", key.string()}).exitStatus,
            0);
  EXPECT_EQ(Run({"verify", (dir_ / "empty").string()}).exitStatus, 3);
  EXPECT_EQ(Run({"canonical", (dir_ / "empty").string()}).exitStatus, 3);

  // A key file that is not one: the error names the file and shows none of its content.
  WriteFile(dir_ / "garbage.key", "not-a-key-but-a-secret-looking-text\n");
  auto garbage = Run({"id", "--key", (dir_ / "garbage.key").string()});
  EXPECT_EQ(garbage.exitStatus, 3);
  EXPECT_NE(garbage.err.find((dir_ / "garbage.key").string()), std::string::npos);
  EXPECT_EQ(garbage.err.find("secret-looking"), std::string::npos) << garbage.err;
}

TEST_F(Program, ServerVanishingMidRun) {
  Server doomed;
  ASSERT_NE(doomed.Port(), 0);
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  const int total = 20000;
  const std::string lines = NumberedLines("vanish", total);
  WriteFile(dir_ / "lines.jsonl", lines);
  testsupport::BackgroundProgram run(
      {NORVE_CLI_PATH, "assert", "--file", (dir_ / "lines.jsonl").string(), "--jobs", "4", "--key",
       key.string(), "--server", doomed.URL(), "--timeout", "5"},
      Env());
  ASSERT_TRUE(run.Started());
  // Once some lines are stored, the server goes away.
  for (int i = 0; i < 400 && Lines(run.Stdout()).size() < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  doomed.Kill();
  EXPECT_EQ(run.WaitForExit(std::chrono::seconds(60)), 4);  // lines failed for want of a server
  auto out = Lines(run.Stdout());
  auto err = Lines(run.Stderr());
  EXPECT_GE(out.size(), 1u);
  EXPECT_GE(err.size(), 1u);
  EXPECT_EQ(out.size() + err.size(), static_cast<std::size_t>(total));
  long previous = 0;
  for (const auto& l : out) {
    long n = std::stol(l);
    EXPECT_GT(n, previous);
    previous = n;
  }
  for (const auto& l : err) {
    EXPECT_TRUE(std::regex_match(
        l, std::regex(R"(\d+ error: norve: (request failed|failed to read response): .*)")))
        << l;
    // A line whose request went out unanswered says that it may be stored all the same.
    if (l.find("no reply came after the request was sent") != std::string::npos) {
      EXPECT_TRUE(l.ends_with("; the assertion may have been stored")) << l;
    }
  }
}

// --jobs N lines in flight: a slow server sees N requests at once and never more, and each
// line's answer (stored, duplicate, refused, or no reply at all, which may have stored it) is
// printed in input order.
TEST_F(Program, JobsLinesInFlightAtOnce) {
  using norve::testing::Reply;
  using norve::testing::Step;
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  const int total = 60;
  std::string lines;
  for (int i = 1; i <= total; ++i) {
    lines += R"({"subject":"flight-)" + std::to_string(i) +
             R"(","predicate":"p","object":{"type":"Text","value":"v"},"source_hash":")" +
             Repeat('a', 64) + "\"}\n";
  }
  WriteFile(dir_ / "lines.jsonl", lines);
  auto hashOf = [](int i) {
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064x", i);
    return std::string(hash);
  };
  for (int jobs : {1, 4, 9}) {
    SCOPED_TRACE(jobs);
    std::atomic<int> now{0}, most{0};
    norve::testing::ScriptedServer slow;
    slow.SetResponder([&](const norve::testing::RecordedRequest& r) {
      int n = ++now;
      for (int seen = most; n > seen && !most.compare_exchange_weak(seen, n);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --now;
      Json body = Json::parse(r.body, nullptr, false);
      std::string subject = body.is_object() ? body.value("subject", "") : "";
      int i = subject.rfind("flight-", 0) == 0 ? std::stoi(subject.substr(7)) : 0;
      if (i % 11 == 0) {
        return Reply::Http(409, R"({"code":"DUPLICATE","error":"already stored"})");
      }
      if (i % 13 == 0) return Reply::Http(500, R"({"code":"INTERNAL","error":"broken"})");
      if (i % 17 == 0) return Reply{{Step::Close()}};
      return Reply::Http(201, R"({"hash":")" + hashOf(i) + R"(","status":"created"})");
    });
    auto run = Run({"assert", "--file", (dir_ / "lines.jsonl").string(), "--jobs",
                    std::to_string(jobs), "--key", key.string(), "--server", slow.BaseURL()});
    EXPECT_EQ(run.exitStatus, 4);  // some lines had no reply: another try may store them
    EXPECT_EQ(most.load(), jobs);
    EXPECT_EQ(slow.RequestCount(), static_cast<std::size_t>(total));
    std::string wantOut;
    std::vector<std::string> wantErr;
    for (int i = 1; i <= total; ++i) {
      if (i % 11 == 0) {
        wantOut += std::to_string(i) + " duplicate\n";
      } else if (i % 13 == 0) {
        wantErr.push_back(std::to_string(i) + " error: norve API error [500]: INTERNAL - broken");
      } else if (i % 17 == 0) {
        wantErr.push_back(std::to_string(i) + " error: norve: request failed: ");
      } else {
        wantOut += std::to_string(i) + " " + hashOf(i) + "\n";
      }
    }
    EXPECT_EQ(run.out, wantOut);
    auto err = Lines(run.err);
    ASSERT_EQ(err.size(), wantErr.size()) << run.err;
    for (std::size_t k = 0; k < err.size(); ++k) {
      EXPECT_EQ(err[k].rfind(wantErr[k], 0), 0u) << err[k];
      if (wantErr[k].ends_with("request failed: ")) {
        EXPECT_TRUE(err[k].ends_with("; the assertion may have been stored")) << err[k];
      }
    }
  }
}

// Standard error on a terminal gets the progress line; elsewhere (every other test) it does not.
// A terminal that takes no escape sequences (TERM=dumb) gets it redrawn with spaces.
class ProgressLine : public Program, public ::testing::WithParamInterface<const char*> {};
// Runs the test once for each terminal type, which the test reads through GetParam().
INSTANTIATE_TEST_SUITE_P(Terminals, ProgressLine, ::testing::Values("xterm", "dumb"));

TEST_P(ProgressLine, OnATerminal) {
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  std::string lines;
  for (int i = 0; i < 2000; ++i) {
    lines += R"({"subject":"tty","predicate":"p","object":{"type":"Text","value":"v"},)"
             R"("source_hash":")" +
             Repeat('9', 64) + "\"}\n";
  }
  WriteFile(dir_ / "lines.jsonl", lines);

  // Standard output elsewhere, then on the same terminal: there, each receipt starts on a line
  // of its own, the progress line erased before it and drawn again after.
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "output on the terminal" : "output elsewhere");
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const std::string file = (dir_ / "lines.jsonl").string(), keyFile = key.string();
    const char* term = GetParam();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::setenv("TERM", term, 1);
      int tty = ::open(slave.c_str(), O_RDWR);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(shared ? tty : null, 1);
      ::dup2(tty, 2);
      ::execl(NORVE_CLI_PATH, NORVE_CLI_PATH, "assert", "--dry-run", "--file", file.c_str(),
              "--jobs", "2", "--key", keyFile.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string shown;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
      shown.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown.substr(0, 2000);
    if (std::string(term) == "dumb") {
      EXPECT_EQ(shown.find('\033'), std::string::npos) << shown.substr(0, 2000);
      EXPECT_NE(shown.find('\r'), std::string::npos);
    } else {
      EXPECT_NE(shown.find("\r\033[K"), std::string::npos) << shown.substr(0, 2000);
    }
    EXPECT_NE(shown.find("2000/2000 done, "), std::string::npos) << shown.substr(0, 2000);
    EXPECT_NE(shown.find(" 0 failed"), std::string::npos);
    // Nothing is written after the progress line but the line's own redrawing.
    std::smatch glued;
    EXPECT_FALSE(std::regex_search(shown, glued, std::regex("failed[^\r\n]")))
        << glued.position() << ": " << shown.substr(glued.position(), 200);
    const std::size_t bodies =
        static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '{'));
    EXPECT_EQ(bodies, shared ? 2000u * 3 : 0u);  // three objects in each signed body
  }
}

// Peers that hang or answer strangely: the time limit holds, and their texts stay on one line
// with no control characters reaching the terminal.
TEST_F(Program, HangingAndStrangeServers) {
  using norve::testing::Reply;
  using norve::testing::Step;
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  const std::vector<std::string> one = {"--subject", "s", "--predicate",   "p",
                                        "--text",    "v", "--source-hash", Repeat('1', 64)};

  norve::testing::ScriptedServer hanging;
  hanging.SetResponder([](const auto&) { return Reply{{Step::Hang()}}; });
  std::vector<std::string> args = {"assert",          "--key",     key.string(), "--server",
                                   hanging.BaseURL(), "--timeout", "0.5"};
  args.insert(args.end(), one.begin(), one.end());
  auto started = std::chrono::steady_clock::now();
  auto slow = Run(args);
  EXPECT_EQ(slow.exitStatus, 4);  // no answer in time
  EXPECT_EQ(slow.err.rfind("norve: request failed: ", 0), 0u) << slow.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  hanging.Stop();

  norve::testing::ScriptedServer strange;
  strange.SetResponder([](const norve::testing::RecordedRequest& r) {
    if (r.method == "GET") {
      return Reply::Http(200,
                         R"({"subject":"s\u001b[2J","predicate":"p","status":"Agreed\r",)"
                         R"("claims":[{"value":{"type":"Text","value":"x\u001b]0;owned\u0007"},)"
                         R"("weight_share":0.9,"assertion_count":1}]})");
    }
    return Reply::Http(500, "<html>\n<body>\x1b[31mdown</body>\n</html>");
  });
  auto table = Run({"skeptic", "--server", strange.BaseURL(), "s", "p"});
  EXPECT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find('\x07'), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Status: Agreed\\r\n"), std::string::npos) << table.out;

  WriteFile(dir_ / "two.jsonl",
            std::string(2, '\n') +
                R"({"subject":"s","predicate":"p","object":{"type":"Text","value":"v"},)"
                R"("source_hash":")" +
                Repeat('2', 64) + "\"}\n");
  auto failed = Run({"assert", "--file", (dir_ / "two.jsonl").string(), "--key", key.string(),
                     "--server", strange.BaseURL()});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(
      failed.err,
      "3 error: norve API error [500]: UNKNOWN - <html>\\n<body>\\x1b[31mdown</body>\\n</html>\n");
}

// A line of --file input: an assertion with the given subject and source hash digit.
std::string AssertionLine(const std::string& subject, char digit, const std::string& extra = "") {
  // Extra members are put in just before the source hash, so a non-empty "extra" has to end with a
  // comma. The result has no line break; callers add it where they want one.
  return R"({"subject":")" + subject +
         R"(","predicate":"p","object":{"type":"Text","value":"v"},)" + extra +
         R"("source_hash":")" + Repeat(digit, 64) + "\"}";
}

// Output that cannot be written fails the command, whatever the command; a reader that goes
// away stays the quiet SIGPIPE it always was.
TEST_F(Program, OutputThatCannotBeWrittenFails) {
  const fs::path key = dir_ / "agent.key";
  const std::string agent = Keygen(key);
  const fs::path other = dir_ / "other.key";
  const std::string otherId = Keygen(other);
  auto dry = Run({"assert", "--dry-run", "--key", key.string(), "--subject", "full", "--predicate",
                  "p", "--text", "v", "--source-hash", Repeat('3', 64)});
  ASSERT_EQ(dry.exitStatus, 0) << dry.err;
  WriteFile(dir_ / "body.json", dry.out);
  WriteFile(dir_ / "lines.jsonl",
            AssertionLine("full-1", '4') + "\n" + AssertionLine("full-2", '5'));
  // Stores one assertion so that the two skeptic commands below have an analysis to print. Without
  // it they would fail for not finding any, and not because of the output.
  ASSERT_EQ(Run({"assert", "--key", key.string(), "--server", server_->URL(), "--subject", "full",
                 "--predicate", "p", "--text", "v", "--source-hash", Repeat('6', 64)})
                .exitStatus,
            0);
  const std::vector<std::string> server = {"--server", server_->URL()};
  const std::vector<std::vector<std::string>> cases = {
      {"id", "--key", key.string()},
      {"keygen", "-o", (dir_ / "new.key").string()},
      {"keygen", "--force", "-o", other.string()},
      {"verify", (dir_ / "body.json").string()},
      {"canonical", (dir_ / "body.json").string()},
      {"skeptic", "--server", server_->URL(), "full", "p"},
      {"skeptic", "--json", "--server", server_->URL(), "full", "p"},
      {"assert", "--key", key.string(), "--server", server_->URL(), "--subject", "full-3",
       "--predicate", "p", "--text", "v", "--source-hash", Repeat('7', 64)},
      {"assert", "--dry-run", "--key", key.string(), "--subject", "s", "--predicate", "p", "--text",
       "v", "--source-hash", Repeat('7', 64)},
      {"assert", "--file", (dir_ / "lines.jsonl").string(), "--key", key.string(), "--server",
       server_->URL()},
      {"assert", "--dry-run", "--file", (dir_ / "lines.jsonl").string(), "--key", key.string()},
      {"--help"},
      {"--help-all"},
      {"assert", "--help"},
      {"--version"},
      {"completion", "bash"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Each write to /dev/full fails as if the disk were full. Since output is usually buffered,
    // the failure may show only when it is flushed, so each command has to check that before it
    // reports success.
    auto run = RunIn(R"("$0" "$@" > /dev/full)", args);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "norve: cannot write output: No space left on device\n");
  }
  // A key whose id could not be delivered is not kept; a replaced one stays as it was.
  EXPECT_FALSE(fs::exists(dir_ / "new.key"));
  // Even with --force the old key is still in place: a replacement whose new id nobody could read
  // would lose the agent's identity.
  EXPECT_EQ(Run({"id", "--key", other.string()}).out, otherId + "\n");
  std::set<std::string> left;
  // Lists the whole folder, so a temporary file left behind by either failed keygen would show up.
  // It is done before the larger input file is written further down.
  for (const auto& entry : fs::directory_iterator(dir_)) left.insert(entry.path().filename());
  EXPECT_EQ(left,
            (std::set<std::string>{"agent.key", "body.json", "home", "lines.jsonl", "other.key"}));

  std::string many;
  // 3000 results of about 70 bytes make over 200 KB, more than a pipe usually holds. The command
  // must therefore still be writing when head has taken its 10 bytes and gone.
  for (int i = 0; i < 3000; ++i) many += dry.out;
  WriteFile(dir_ / "many.jsonl", many);
  // PIPESTATUS holds the status of each part of the pipeline, and the first is the command's. A
  // shell reports a program ended by a signal as 128 plus the signal's number, so SIGPIPE, 13,
  // gives 141.
  auto piped = RunIn(R"("$0" "$@" | head -c 10 > /dev/null; exit "${PIPESTATUS[0]}")",
                     {"verify", (dir_ / "many.jsonl").string()});
  EXPECT_EQ(piped.exitStatus, 128 + SIGPIPE);
  EXPECT_EQ(piped.err, "");
}

// Each line is an assertion in its JSON text form, read alike by assert --file and canonical.
TEST_F(Program, InputLinesAreReadStrictly) {
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  const std::string head =
      R"({"subject":"s","predicate":"p","object":{"type":"Text","value":"v"},)";
  const std::string tail = R"("source_hash":")" + Repeat('1', 64) + "\"}";
  struct Case {
    std::string line;
    std::string err;
  };
  const std::vector<Case> cases = {
      {head + R"("confidance":0.2,)" + tail,
       R"(unknown member "confidance" (did you mean "confidence"?))"},
      {head + R"("Confidence":0.2,)" + tail,
       R"(unknown member "Confidence" (did you mean "confidence"?))"},
      {head + R"("confidence":null,)" + tail, R"(member "confidence" is null)"},
      {R"({"Subject":"x",)" + head.substr(1) + tail,
       R"(unknown member "Subject" (did you mean "subject"?))"},
      {R"({"subject":"Aspirin",)" + head.substr(1) + tail, R"(duplicate member "subject")"},
      {R"({"object":{"type":"T","value":{"a":1,"a":2}},)" + tail,
       R"(duplicate member "object.value.a")"},
      {head + R"("lifecycle":null,)" + tail, R"(member "lifecycle" is null)"},
  };
  std::string input, want;
  int line = 0;
  for (const Case& c : cases) {
    input += c.line + "\n";
    want += std::to_string(++line) + " error: " + c.err + "\n";
  }
  WriteFile(dir_ / "strict.jsonl", input);
  auto dry = Run(
      {"assert", "--dry-run", "--file", (dir_ / "strict.jsonl").string(), "--key", key.string()});
  EXPECT_EQ(dry.exitStatus, 1);  // members named twice; the others alone would be 3
  EXPECT_EQ(dry.out, "");
  EXPECT_EQ(dry.err, want);
  auto canonical = Run({"canonical", (dir_ / "strict.jsonl").string()});
  EXPECT_EQ(canonical.exitStatus, 1);
  EXPECT_EQ(canonical.out, "");
  EXPECT_EQ(canonical.err, want);

  // A missing confidence is 1 in a line to sign, and the body that assert signs for it says so;
  // canonical reads a text as it was signed, where a missing confidence is 0, as the SDK's
  // reader and the server read it.
  WriteFile(dir_ / "plain.jsonl", head + tail + "\n");
  WriteFile(dir_ / "zero.jsonl", head + R"("confidence":0,)" + tail + "\n");
  auto body = Run(
      {"assert", "--dry-run", "--file", (dir_ / "plain.jsonl").string(), "--key", key.string()});
  ASSERT_EQ(body.exitStatus, 0) << body.err;
  EXPECT_NE(body.out.find(R"("confidence":1,)"), std::string::npos) << body.out;
  WriteFile(dir_ / "body.json", body.out);
  auto fromLine = Run({"canonical", (dir_ / "plain.jsonl").string()});
  auto fromZero = Run({"canonical", (dir_ / "zero.jsonl").string()});
  auto fromBody = Run({"canonical", (dir_ / "body.json").string()});
  EXPECT_EQ(fromLine.exitStatus, 0) << fromLine.err;
  EXPECT_EQ(fromLine.out, fromZero.out);
  EXPECT_NE(fromLine.out, fromBody.out);
  auto help = Run({"assert", "--help"});
  for (const char* told : {"LINE HASH", "LINE HASH duplicate", "LINE error: TEXT",
                           "has confidence 1", "a member given twice or a null value fails"}) {
    EXPECT_NE(help.out.find(told), std::string::npos) << told << "\n" << help.out;
  }
}

// Whatever a server answers, each output line keeps its fields and no control reaches the
// terminal.
TEST_F(Program, SkepticJsonPrintsTheRepliesOwnTextOnOneLine) {
  using norve::testing::Reply;
  // Pretty-printed, with a member the SDK does not know and a number text it would write as 0.5.
  const std::string reply =
      "{\n  \"subject\": \"s t\",\r\n  \"predicate\": \"p\",\n"
      "  \"x_future\": [1, {\"a b\": \"c\\\" d\"}],\n"
      "  \"conflict_score\": 0.50000000000000000000,\n"
      "  \"status\": \"Agreed\"\n}\n";
  norve::testing::ScriptedServer server;
  server.SetResponder(
      [&](const norve::testing::RecordedRequest&) { return Reply::Http(200, reply); });
  auto json = Run({"skeptic", "--json", "--server", server.BaseURL(), "s t", "p"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  // Line breaks and spaces between the tokens are gone, but the spaces inside strings, the unknown
  // member and all the zeros of the number are kept. Decoding and writing the reply again would
  // lose at least the zeros.
  EXPECT_EQ(json.out, R"({"subject":"s t","predicate":"p","x_future":[1,{"a b":"c\" d"}],)"
                      R"("conflict_score":0.50000000000000000000,"status":"Agreed"})"
                      "\n");
  // A reply that is not an analysis is refused as the table's query refuses it.
  server.SetResponder(
      [](const norve::testing::RecordedRequest&) { return Reply::Http(200, R"({"status":7})"); });
  // The reply is valid JSON, but its status is a number, so printing it unchecked would be wrong
  // even though --json passes the server's text on.
  auto bad = Run({"skeptic", "--json", "--server", server.BaseURL(), "s", "p"});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("norve: failed to decode response: "), std::string::npos) << bad.err;
}

TEST_F(Program, ServerTextsAreEscaped) {
  using norve::testing::Reply;
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  norve::testing::ScriptedServer strange;
  strange.SetResponder([](const norve::testing::RecordedRequest& r) {
    if (r.method == "GET") {
      // U+009B is a single character that some terminals treat like escape and "[" together, so
      // looking for the escape byte alone would miss it. U+007F is the delete character.
      return Reply::Http(200,
                         R"({"subject":"s","predicate":"p","status":"Contested",)"
                         R"("claims":[{"value":{"type":"Dose","value":{"k":"\u009b2J\u007f"}},)"
                         R"("weight_share":0.5,"assertion_count":1}]})");
    }
    // The subject in the request chooses the reply: "c1" gets a hash with a control character, any
    // other a hash with a space and a line break.
    bool c1 = r.body.find("\"c1\"") != std::string::npos;
    return Reply::Http(201, c1 ? R"({"hash":"\u009b31mX","status":"created"})"
                               : R"({"hash":"ab cd\n2 ffff","status":"created"})");
  });
  // Ends with --subject, so each run below only adds the value.
  const std::vector<std::string> one = {
      "assert", "--key",  key.string(), "--server",      strange.BaseURL(), "--predicate",
      "p",      "--text", "v",          "--source-hash", Repeat('1', 64),   "--subject"};
  auto spaced = Run([&] {
    auto a = one;
    a.push_back("s");
    return a;
  }());
  EXPECT_EQ(spaced.exitStatus, 0) << spaced.err;
  // A single assertion prints the hash alone on its line, so the space can stay. Only the line
  // break, which would fake a second result, is escaped.
  EXPECT_EQ(spaced.out, "ab cd\\n2 ffff\n");
  auto c1 = Run([&] {
    auto a = one;
    a.push_back("c1");
    return a;
  }());
  EXPECT_EQ(c1.out, "\\u009b31mX\n");

  WriteFile(dir_ / "lines.jsonl", AssertionLine("s", '1') + "\n" + AssertionLine("c1", '1') + "\n");
  auto lines = Run({"assert", "--file", (dir_ / "lines.jsonl").string(), "--key", key.string(),
                    "--server", strange.BaseURL()});
  EXPECT_EQ(lines.exitStatus, 0) << lines.err;
  // With --file a space separates the line number from the hash, so spaces inside the hash are
  // written as \x20. Otherwise the made-up "2 ffff" could pass for a field or a result.
  EXPECT_EQ(lines.out, "1 ab\\x20cd\\n2\\x20ffff\n2 \\u009b31mX\n");

  auto table = Run({"skeptic", "--server", strange.BaseURL(), "s", "p"});
  EXPECT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_NE(table.out.find(R"(Dose {"k":"\u009b2J\x7f"})"), std::string::npos) << table.out;
  auto json = Run({"skeptic", "--json", "--server", strange.BaseURL(), "s", "p"});
  EXPECT_NE(json.out.find(R"("value":{"k":"\u009b2J\u007f"})"), std::string::npos) << json.out;

  // A signed body printed for the terminal keeps its value (and so its signature) with its
  // controls escaped.
  auto dry = Run({"assert", "--dry-run", "--key", key.string(), "--subject",
                  "a\xc2\x9b"
                  "31m\x7f",
                  "--predicate", "p", "--text", "v", "--source-hash", Repeat('1', 64)});
  EXPECT_EQ(dry.exitStatus, 0) << dry.err;
  // The bytes C2 9B given on the command line are the UTF-8 form of U+009B. Written as a JSON
  // escape they still stand for the same character, which is why verify accepts the printed body
  // below.
  EXPECT_NE(dry.out.find(R"("subject":"a\u009b31m\u007f")"), std::string::npos) << dry.out;
  WriteFile(dir_ / "body.json", dry.out);
  EXPECT_EQ(Run({"verify", (dir_ / "body.json").string()}).exitStatus, 0);
  // Not a terminal: the status is marked in ASCII, and every byte is printable ASCII.
  EXPECT_NE(table.out.find("[!!] Contested: No clear consensus."), std::string::npos) << table.out;
  // Any byte outside printable ASCII fails, including those of UTF-8 text and the delete character
  // at 0x7f. The line break is the only control allowed.
  for (char c : table.out) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c) << table.out;
  }
}

// After an interrupted run, the same file again resumes it: what the server holds says
// "duplicate", the rest is stored, and the run succeeds.
TEST_F(Program, AnInterruptedRunResumes) {
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  const fs::path db = dir_ / "store.db";
  const int total = 6000;
  const std::string lines = NumberedLines("resume", total);
  WriteFile(dir_ / "lines.jsonl", lines);
  const std::vector<std::string> args = {
      "--file", (dir_ / "lines.jsonl").string(), "--jobs", "4", "--key", key.string(), "--timeout",
      "5"};
  std::set<long> stored;
  std::map<long, std::string> receipts;  // of the first run
  {
    Server first({"--db", db.string()});
    ASSERT_NE(first.Port(), 0);
    std::vector<std::string> argv = {NORVE_CLI_PATH, "assert", "--server", first.URL()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::BackgroundProgram run(argv, Env());
    ASSERT_TRUE(run.Started());
    for (int i = 0; i < 500 && Lines(run.Stdout()).size() < 300; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    first.Stop();
    EXPECT_EQ(run.WaitForExit(std::chrono::seconds(60)), 4);
    for (const std::string& l : Lines(run.Stdout())) {
      stored.insert(std::stol(l));
      receipts[std::stol(l)] = l;
    }
    ASSERT_LT(stored.size(), static_cast<std::size_t>(total)) << "the server stopped too late";
    for (const std::string& l : Lines(run.Stderr())) {
      EXPECT_TRUE(std::regex_match(l, std::regex(R"(\d+ error: norve: .*)"))) << l;
    }
  }
  Server second({"--db", db.string()});
  ASSERT_NE(second.Port(), 0);
  std::vector<std::string> again = {"assert", "--server", second.URL()};
  again.insert(again.end(), args.begin(), args.end());
  auto resumed = Run(again);
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.err.substr(0, 2000);
  EXPECT_EQ(resumed.err, "");
  auto out = Lines(resumed.out);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(total));
  // Every line has its hash: a line stored before answers as a duplicate naming the hash that
  // the first run printed (or, when its receipt was lost with the server, any stored one).
  long duplicates = 0;
  std::string hashes;
  for (long i = 1; i <= total; ++i) {
    const std::string& l = out[static_cast<std::size_t>(i - 1)];
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(l, m, std::regex(std::to_string(i) + " ([0-9a-f]{64})( duplicate)?")))
        << l;
    if (m[2].matched) {
      ++duplicates;
      if (receipts.contains(i)) {
        EXPECT_EQ(l, receipts[i] + " duplicate");
      }
    } else {
      EXPECT_FALSE(stored.contains(i)) << "line " << i << " was stored and is stored again";
    }
    hashes += std::to_string(i) + " " + m[1].str() + "\n";
  }
  EXPECT_GE(duplicates, static_cast<long>(stored.size()));
  EXPECT_EQ(second.Stored(), total);
  // The receipts are those of a run that was never stopped: a run now finds every line stored,
  // each under the hash the resumed run printed.
  auto again2 = Run(again);
  EXPECT_EQ(again2.exitStatus, 0) << again2.err.substr(0, 2000);
  EXPECT_EQ(std::regex_replace(again2.out, std::regex(" duplicate\n"), "\n"), hashes);
}

// verify and canonical read a sequence of JSON texts (lines, or documents as jq prints them)
// and number every result by the line its text starts on.
TEST_F(Program, OfflineChecksReadASequenceOfTexts) {
  const fs::path key = dir_ / "agent.key";
  const std::string agent = Keygen(key);
  auto dry = Run({"assert", "--dry-run", "--key", key.string(), "--subject", "seq", "--predicate",
                  "p", "--text", "v", "--confidence", "0.5", "--source-hash", Repeat('2', 64)});
  ASSERT_EQ(dry.exitStatus, 0) << dry.err;
  const std::string body = dry.out.substr(0, dry.out.size() - 1);
  const std::string pretty = Json::parse(body).dump(2);  // 17 lines
  const std::string tampered = std::regex_replace(body, std::regex(R"("v")"), R"("w")");
  const std::string input = R"({"subject":"cut)"
                            "\n" +
                            pretty + "\n" + body + "\n\n" + tampered + "\n" +
                            R"({"subject":"s","confidance":1})"
                            "\n" +
                            pretty + "\n";
  const long second = 2, third = second + static_cast<long>(Lines(pretty).size()),
             fourth = third + 2, fifth = fourth + 1, sixth = fifth + 1;
  WriteFile(dir_ / "seq.json", input);

  auto verify = Run({"verify", (dir_ / "seq.json").string()});
  EXPECT_EQ(verify.exitStatus, 1);
  auto n = [](long line) { return std::to_string(line) + " "; };
  EXPECT_EQ(verify.out, n(second) + "ok " + agent + "\n" + n(third) + "ok " + agent + "\n" +
                            n(fourth) + "bad " + agent + ": norve: invalid signature\n" + n(sixth) +
                            "ok " + agent + "\n");
  const std::string errors =
      "1 error: line break inside a string\n" + n(fifth) +
      "error: unknown member \"confidance\" (did you mean \"confidence\"?)\n";
  EXPECT_EQ(verify.err, errors);

  auto canonical = Run({"canonical", (dir_ / "seq.json").string()});
  EXPECT_EQ(canonical.exitStatus, 3);  // only texts that could not be read failed
  EXPECT_EQ(canonical.err, errors);
  auto out = Lines(canonical.out);
  ASSERT_EQ(out.size(), 4u) << canonical.out;
  const long numbers[] = {second, third, fourth, sixth};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::regex_match(out[i], std::regex(n(numbers[i]) + "[0-9a-f]{64}"))) << out[i];
  }
  EXPECT_EQ(out[0].substr(out[0].find(' ')), out[1].substr(out[1].find(' ')));
  EXPECT_NE(out[0].substr(out[0].find(' ')), out[2].substr(out[2].find(' ')));

  // A member named twice is refused, though the signature is valid over one of the two.
  WriteFile(dir_ / "twice.json", R"({"subject":"Aspirin",)" + body.substr(1) + "\n");
  auto twice = Run({"verify", (dir_ / "twice.json").string()});
  EXPECT_EQ(twice.exitStatus, 1);  // a text of two claims, as the server says: no bad input
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(twice.err, "1 error: duplicate member \"subject\"\n");
}

TEST_F(Program, ConventionsOfTheShell) {
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  // One trailing slash on the server's URL is taken off, from the flag and from the environment.
  auto slash = Run({"assert", "--key", key.string(), "--server", server_->URL() + "/", "--subject",
                    "slash", "--predicate", "p", "--text", "v", "--source-hash", Repeat('8', 64)});
  EXPECT_EQ(slash.exitStatus, 0) << slash.err;
  // Asks for the assertion stored just above, so the check covers both the address with the slash
  // and a successful answer.
  auto fromEnv = Run({"skeptic", "slash", "p"}, {"NORVE_SERVER=" + server_->URL() + "/"});
  EXPECT_EQ(fromEnv.exitStatus, 0) << fromEnv.err;

  // keygen makes the folders of its key, never a home directory, and never a folder for a path
  // that names one.
  auto noHome = RunIn(R"(HOME="$TEST_HOME" exec "$0" "$@")", {"keygen"},
                      {"TEST_HOME=" + (dir_ / "gone").string()});
  // The script sets the home directory itself, replacing the one that the fixture gives to each
  // run, and points it at a folder that does not exist.
  EXPECT_EQ(noHome.exitStatus, 1);
  EXPECT_NE(noHome.err.find("the home directory " + (dir_ / "gone").string() + " does not exist"),
            std::string::npos)
      << noHome.err;
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  // The slash is added to the text of the path, since it is what marks the name as a folder. The
  // folder does not exist, so the command has to go by the name alone.
  auto folder = Run({"keygen", "-o", (dir_ / "newdir").string() + "/"});
  EXPECT_EQ(folder.exitStatus, 1);
  EXPECT_EQ(folder.err, "norve: " + (dir_ / "newdir").string() +
                            "/ is a directory; -o names the key file to write\n");
  EXPECT_FALSE(fs::exists(dir_ / "newdir"));
  auto dash = Run({"keygen", "-o", "-"});
  EXPECT_EQ(dash.exitStatus, 2);
  EXPECT_FALSE(fs::exists("-"));
}

// The completion scripts come from the command's own options; bash's is run here as bash runs
// it.
TEST_F(Program, CompletionScripts) {
  auto bash = Run({"completion", "bash"});
  ASSERT_EQ(bash.exitStatus, 0) << bash.err;
  WriteFile(dir_ / "norve.bash", bash.out);
  fs::create_directory(dir_ / "files");
  WriteFile(dir_ / "files" / "lines.jsonl", "");
  const std::string files = (dir_ / "files").string() + "/";
  struct Case {
    std::vector<std::string> words;  // the last is the word being completed
    std::string replies;             // one per line
  };
  const std::vector<Case> cases = {
      {{""}, "keygen\nid\nassert\nskeptic\nverify\ncanonical\ncompletion\n"},
      {{"ke"}, "keygen\n"},
      {{"--v"}, "--version\n"},
      {{"assert", "--fi"}, "--file\n"},
      {{"assert", "--file", files + "li"}, files + "lines.jsonl\n"},
      {{"assert", "--subject", ""}, ""},
      {{"skeptic", "--server", ""}, ""},
      {{"skeptic", "--wa"}, "--watch\n"},
      {{"verify", "--help", files + "l"}, files + "lines.jsonl\n"},  // after a flag, a file
      {{"verify", files + "l"}, files + "lines.jsonl\n"},
      {{"completion", ""}, "bash\nzsh\n"},
      {{"keygen", "-"}, "-h\n--help\n-o\n--output\n--force\n"},
      {{"keygen", "-o", files}, files + "lines.jsonl\n"},
      // --key=FILE, split at "=" as bash does by default, and as one word when it does not.
      {{"id", "--key", "=", files + "li"}, files + "lines.jsonl\n"},
      {{"id", "--key", "=", files}, files + "lines.jsonl\n"},
      {{"assert", "--file=" + files + "li"}, "--file=" + files + "lines.jsonl\n"},
      {{"assert", "--subject=x"}, ""},
      {{"assert", "--subject", "=", "x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::string words = "norve";
    for (const std::string& w : c.words) words += " '" + w + "'";
    auto run = RunIn("source \"$1\"; COMP_WORDS=(" + words +
                         "); COMP_CWORD=" + std::to_string(c.words.size()) +
                         "; _norve; printf '%s\\n' \"${COMPREPLY[@]}\"",
                     {(dir_ / "norve.bash").string()});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, c.replies.empty() ? "\n" : c.replies);
  }

  auto zsh = Run({"completion", "zsh"});
  ASSERT_EQ(zsh.exitStatus, 0) << zsh.err;
  EXPECT_EQ(zsh.out.rfind("#compdef norve\n", 0), 0u);
  for (const char* want :
       {"'keygen:Make a new key file", "        assert)\n", "--watch'[Ask again",
        "--json'[The reply as JSON instead of a table]' \\\n", "':shell:(bash zsh)'",
        "'::file:_files'", "'(-o --output)'{-o,--output}'[",
        "--object'[An object of any type]:type::json:'", "    '(- *)'{-h,--help}'[Print this help",
        "_norve \"$@\"\n"}) {
    EXPECT_NE(zsh.out.find(want), std::string::npos) << want << "\n" << zsh.out;
  }
  // zsh: the script parses; sourced after compinit it registers the function (and runs no
  // completion outside one); from a folder of $fpath compinit finds it by its #compdef line.
  const char* zshPath = fs::exists("/usr/bin/zsh") ? "/usr/bin/zsh" : "/bin/zsh";
  ASSERT_TRUE(fs::exists(zshPath)) << "zsh is missing (scripts/setup.sh installs it)";
  fs::create_directory(dir_ / "fpath");
  WriteFile(dir_ / "fpath" / "_norve", zsh.out);
  auto parse = testsupport::RunProgram({zshPath, "-n", (dir_ / "fpath" / "_norve").string()});
  EXPECT_EQ(parse.exitStatus, 0) << parse.err;
  const std::string dump = "-d " + (dir_ / "zcompdump").string();
  auto sourced = testsupport::RunProgram({zshPath, "-f", "-c",
                                          "autoload -U compinit && compinit -u " + dump +
                                              " && source " + (dir_ / "fpath" / "_norve").string() +
                                              " && print -r -- $_comps[norve]"});
  EXPECT_EQ(sourced.exitStatus, 0) << sourced.err;
  EXPECT_EQ(sourced.out, "_norve\n");
  EXPECT_EQ(sourced.err, "");
  fs::remove(dir_ / "zcompdump");
  auto fromFpath = testsupport::RunProgram({zshPath, "-f", "-c",
                                            "fpath=(" + (dir_ / "fpath").string() +
                                                " $fpath); autoload -U compinit && compinit -u " +
                                                dump + " && print -r -- $_comps[norve]"});
  EXPECT_EQ(fromFpath.exitStatus, 0) << fromFpath.err;
  EXPECT_EQ(fromFpath.out, "_norve\n");
  EXPECT_EQ(fromFpath.err, "");
}

// Each line is answered as soon as it is complete, while the input stays open (as jq does).
TEST_F(Program, EachLineIsAnsweredAsSoonAsItIsComplete) {
  const fs::path key = dir_ / "agent.key";
  const std::string agent = Keygen(key);
  auto line = [](int i) {
    return R"({"subject":"piped","predicate":"p","object":{"type":"Text","value":")" +
           std::to_string(i) + R"("},"source_hash":")" + std::string(64, 'e') + "\"}\n";
  };
  auto dry = Run({"assert", "--dry-run", "--key", key.string(), "--subject", "piped", "--predicate",
                  "p", "--text", "v", "--source-hash", Repeat('e', 64)});
  ASSERT_EQ(dry.exitStatus, 0) << dry.err;
  const std::string body = dry.out;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> inputs;  // each answered by one line before the next is written
    std::string answer;               // a pattern of every answer
  };
  const std::vector<Case> cases = {
      {{"canonical", "-"}, {line(1), line(2)}, "[12] [0-9a-f]{64}\n"},
      {{"verify"}, {body, Json::parse(body).dump(2) + "\n"}, "(1|2) ok " + agent + "\n"},
      {{"assert", "--dry-run", "--file", "-", "--key", key.string()},
       {line(1), line(2)},
       "\\{\"subject\":\"piped\".*\n"},
      {{"assert", "--file", "-", "--key", key.string(), "--server", server_->URL()},
       {line(1), line(2)},
       "[12] [0-9a-f]{64}( duplicate)?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {NORVE_CLI_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    PipedProgram run(argv, Env());
    ASSERT_TRUE(run.Started());
    for (const std::string& input : c.inputs) {
      ASSERT_TRUE(run.Write(input));
      const std::string answer = run.ReadLines(1);
      EXPECT_TRUE(std::regex_match(answer, std::regex(c.answer))) << "no answer yet: " << answer;
    }
    run.CloseInput();
    EXPECT_EQ(run.ReadLines(1, std::chrono::seconds(5)), "");
    EXPECT_EQ(run.Wait(), 0);
  }
}

// A key can come from standard input or a pipe, with the rules of a key file and without its
// content ever shown.
TEST_F(Program, KeyFromStandardInputOrAPipe) {
  const fs::path key = dir_ / "agent.key";
  const std::string agent = Keygen(key);
  const std::string id = agent + "\n";
  auto fromStdin = RunWithInput(key, {"id", "--key", "-"});
  EXPECT_EQ(fromStdin.exitStatus, 0) << fromStdin.err;
  EXPECT_EQ(fromStdin.out, id);
  auto fromEnv = RunIn(R"(NORVE_KEY_FILE=- exec "$0" id < "$1")", {key.string()});
  EXPECT_EQ(fromEnv.out, id) << fromEnv.err;
  auto substituted = RunIn(R"(exec "$0" id --key <(cat "$1"))", {key.string()});
  EXPECT_EQ(substituted.exitStatus, 0) << substituted.err;
  EXPECT_EQ(substituted.out, id);
  auto descriptor = RunIn(R"(exec "$0" id --key /dev/fd/3 3< <(cat "$1"))", {key.string()});
  EXPECT_EQ(descriptor.out, id) << descriptor.err;
  auto fifo = RunIn(R"(mkfifo "$2" && { cat "$1" > "$2" & } && exec "$0" id --key "$2")",
                    {key.string(), (dir_ / "fifo").string()});
  EXPECT_EQ(fifo.out, id) << fifo.err;
  // Signing with a piped key.
  auto signedBody =
      RunWithInput(key, {"assert", "--dry-run", "--key", "-", "--subject", "s", "--predicate", "p",
                         "--text", "v", "--source-hash", Repeat('3', 64)});
  EXPECT_EQ(signedBody.exitStatus, 0) << signedBody.err;
  EXPECT_NE(signedBody.out.find(agent), std::string::npos);

  const std::string secret = "f00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeed";
  struct Bad {
    std::string content;
    std::string why;
  };
  const std::vector<Bad> bad = {
      {"short-secret\n", "must hold 64 hex characters and a line break, got 13 bytes"},
      {secret + "\n\n\n", "must hold 64 hex characters and a line break, got 67+ bytes"},
      {"z" + secret.substr(1) + "\n", "byte 1 is not a hex digit"},
      {secret + " \n", "unexpected bytes after the 64 hex characters"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    WriteFile(dir_ / "bad.key", b.content);
    auto run = RunWithInput(dir_ / "bad.key", {"id", "--key", "-"});
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.err, "norve: key file standard input: " + b.why + "\n");
    EXPECT_EQ(run.out, "");
    auto piped = RunIn(R"(exec "$0" id --key <(cat "$1"))", {(dir_ / "bad.key").string()});
    EXPECT_EQ(piped.exitStatus, 3);
    EXPECT_NE(piped.err.find(": " + b.why), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find("secret"), std::string::npos);
    EXPECT_EQ(piped.err.find("f00d"), std::string::npos);
  }
  auto help = Run({"id", "--help"});
  EXPECT_NE(help.out.find("- reads it from standard input"), std::string::npos) << help.out;
}

// verify reads a text as the SDK's reader and the server do: for every text the three give the
// same verdict, whatever the command's friendlier defaults when it builds a claim itself.
TEST_F(Program, VerifyTheSdkAndTheServerAgree) {
  auto signer = norve::SignerFromSeed(Repeat('4', 64));
  ASSERT_TRUE(signer);
  const std::string agent = (*signer)->PublicKey();
  auto claim = [](double confidence) {
    return norve::NewAssertion("agree", "p")
        .WithText("v")
        .WithConfidence(confidence)
        .WithSourceHash(Repeat('5', 64))
        .Build();
  };
  // Signed over its canonical message as it stands, whatever the rules say of it.
  auto signedText = [&](norve::Assertion a) {
    auto message = norve::CanonicalMessage(a);
    EXPECT_TRUE(message);
    a.Signatures = {(*signer)->CreateSignature(*message)};
    auto body = norve::ToJSON(a);
    EXPECT_TRUE(body);
    return *body;
  };
  auto without = [](std::string text, const std::string& member) {
    const std::size_t at = text.find(member);
    EXPECT_NE(at, std::string::npos) << member;
    return text.erase(at, member.size());
  };
  norve::Assertion zeroInSubject = claim(0.7), zeroInPredicate = claim(0.7);
  zeroInSubject.Subject = std::string("x\0y", 3);
  zeroInSubject.Predicate = "z";
  zeroInPredicate.Subject = "x";
  zeroInPredicate.Predicate = std::string("y\0z", 3);
  // The fault itself: the two claims have one canonical message.
  EXPECT_EQ(*norve::CanonicalMessage(zeroInSubject), *norve::CanonicalMessage(zeroInPredicate));

  enum Verdict { Ok, Bad, Refused };
  struct Case {
    const char* name;
    std::string text;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"as signed", signedText(claim(0.7)), Ok},
      {"confidence 1 signed, member dropped", without(signedText(claim(1)), R"("confidence":1,)"),
       Bad},
      {"confidence 0 signed, member dropped", without(signedText(claim(0)), R"("confidence":0,)"),
       Ok},
      {"tampered value", std::regex_replace(signedText(claim(0.7)), std::regex(R"("v")"), R"("w")"),
       Bad},
      {"object dropped",
       without(signedText(claim(0.7)), R"("object":{"type":"Text","value":"v"},)"), Refused},
      {"U+0000 in the subject", signedText(zeroInSubject), Refused},
      {"U+0000 in the predicate", signedText(zeroInPredicate), Refused},
  };
  std::string input;
  for (const Case& c : cases) input += c.text + "\n";
  WriteFile(dir_ / "texts.jsonl", input);
  auto verify = Run({"verify", (dir_ / "texts.jsonl").string()});
  EXPECT_EQ(verify.exitStatus, 1);
  std::map<long, Verdict> command;
  for (const std::string& l : Lines(verify.out)) {
    command[std::stol(l)] = l.find(" ok ") != std::string::npos ? Ok : Bad;
  }
  for (const std::string& l : Lines(verify.err)) command[std::stol(l)] = Refused;

  long number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++number;
    // The SDK, as a receiver uses it: read, validate, check the one signature.
    Verdict sdk = Ok;
    norve::Assertion a;
    if (!norve::FromJSON(c.text, a) || !a.Validate() || a.Signatures.size() != 1) {
      sdk = Refused;
    } else if (!norve::VerifySignature(a, a.Signatures[0])) {
      sdk = Bad;
    }
    auto reply = testsupport::RawExchange(
        server_->Port(), testsupport::BuildRequest("POST", "/v1/assert", agent, c.text));
    const Verdict server = reply.status == 201 || reply.status == 409 ? Ok
                           : reply.status == 401                      ? Bad
                           : reply.status == 400                      ? Refused
                                                                      : Verdict(-1);
    EXPECT_EQ(command[number], c.verdict) << verify.out << verify.err;
    EXPECT_EQ(sdk, c.verdict);
    EXPECT_EQ(server, c.verdict) << reply.whole;
  }
  EXPECT_NE(verify.err.find("6 error: norve validation error: subject - must not contain U+0000\n"),
            std::string::npos)
      << verify.err;
  EXPECT_NE(
      verify.err.find("7 error: norve validation error: predicate - must not contain U+0000\n"),
      std::string::npos)
      << verify.err;
}

// A claim with U+0000 in its subject or predicate is refused before anything is signed or sent.
TEST_F(Program, ZeroBytesInThePairAreRefused) {
  const fs::path key = dir_ / "agent.key";
  Keygen(key);
  const std::string tail =
      R"("object":{"type":"Text","value":"v"},"source_hash":")" + Repeat('6', 64) + "\"}\n";
  WriteFile(dir_ / "zero.jsonl", R"({"subject":"x\u0000y","predicate":"z",)" + tail +
                                     R"({"subject":"x","predicate":"y\u0000z",)" + tail);
  const std::string want =
      "1 error: norve validation error: subject - must not contain U+0000\n"
      "2 error: norve validation error: predicate - must not contain U+0000\n";
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun);
    std::vector<std::string> args = {"assert",
                                     "--file",
                                     (dir_ / "zero.jsonl").string(),
                                     "--key",
                                     key.string(),
                                     "--server",
                                     "http://127.0.0.1:1"};
    if (dryRun) args.push_back("--dry-run");
    auto run = Run(args);
    EXPECT_EQ(run.exitStatus, 1);  // a broken rule, not an unreachable server: nothing was sent
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, want);
  }
}

// A watch whose reader has gone ends at once, not when it next has something to print.
TEST_F(Program, WatchEndsWhenNobodyReads) {
  using norve::testing::Reply;
  norve::testing::ScriptedServer same;
  same.SetResponder([](const norve::testing::RecordedRequest&) {
    return Reply::Http(200, R"({"subject":"s","predicate":"p","status":"Agreed","claims":[]})");
  });
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    std::vector<std::string> args = {"skeptic",      "--watch", "1000", "--server",
                                     same.BaseURL(), "s",       "p"};
    if (json) args.push_back("--json");
    const auto started = std::chrono::steady_clock::now();
    auto run = RunIn(R"("$0" "$@" | head -1 > /dev/null; exit "${PIPESTATUS[0]}")", args);
    EXPECT_EQ(run.exitStatus, 128 + SIGPIPE);
    EXPECT_EQ(run.err, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

// Ctrl-C (or SIGTERM) ends a watch at once with status 130, while it waits between queries and
// while a query is in flight, instead of killing it by the signal.
TEST_F(Program, WatchEndsOnInterruptWithItsOwnStatus) {
  using norve::testing::Reply;
  std::atomic<int> asked{0};  // outlives the server, whose threads count on it
  std::atomic<bool> hang{false};
  norve::testing::ScriptedServer server;
  server.SetResponder([&](const norve::testing::RecordedRequest&) {
    ++asked;
    // A reply that takes far longer than the test: only the stop can end the query.
    if (hang) std::this_thread::sleep_for(std::chrono::seconds(3));
    return Reply::Http(200, R"({"subject":"s","predicate":"p","status":"Agreed","claims":[]})");
  });
  for (int signal : {SIGINT, SIGTERM}) {
    for (bool inFlight : {false, true}) {
      SCOPED_TRACE(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") +
                   (inFlight ? ", a query in flight" : ", between queries"));
      hang = false;
      asked = 0;
      testsupport::BackgroundProgram watch(
          {NORVE_CLI_PATH, "skeptic", "--watch", inFlight ? "0.1" : "1000", "--server",
           server.BaseURL(), "s", "p"},
          Env());
      ASSERT_TRUE(watch.Started());
      for (int i = 0; i < 1000 && watch.Stdout().find("Agreed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_NE(watch.Stdout().find("Agreed"), std::string::npos) << watch.Stderr();
      if (inFlight) {
        hang = true;
        const int before = asked;
        for (int i = 0; i < 1000 && asked == before; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      const auto sent = std::chrono::steady_clock::now();
      EXPECT_EQ(watch.Stop(signal), 128 + SIGINT) << watch.Stderr();
      // Well before the hanging reply would have come.
      EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
    }
  }
}

// --watch asks again and again, and shows the analysis only when it changed.
TEST_F(Program, WatchShowsEachChange) {
  using norve::testing::Reply;
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "table");
    std::atomic<int> asked{0};  // outlives the server, whose threads count on it
    norve::testing::ScriptedServer changing;
    changing.SetResponder([&](const norve::testing::RecordedRequest&) {
      const int n = ++asked;
      const char* status = n <= 3 ? "Agreed" : n <= 6 ? "Contested" : "Unanimous";
      if (n == 5) return Reply::Http(503, "busy");
      // "computed_at" differs in every reply: a change of it alone is no change.
      return Reply::Http(200, std::string(R"({"subject":"s","predicate":"p","status":")") + status +
                                  R"(","claims":[],"computed_at":)" + std::to_string(1000 + n) +
                                  "}");
    });
    std::vector<std::string> argv = {NORVE_CLI_PATH, "skeptic",          "--watch", "0.1",
                                     "--server",     changing.BaseURL(), "s",       "p"};
    if (json) argv.push_back("--json");
    testsupport::BackgroundProgram watch(argv, Env());
    ASSERT_TRUE(watch.Started());
    for (int i = 0; i < 1000 && asked < 9; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    watch.Stop(SIGTERM);
    const std::string out = watch.Stdout();
    if (json) {
      auto lines = Lines(out);
      ASSERT_EQ(lines.size(), 4u) << out;  // Agreed, Contested, Contested again after the error,
      EXPECT_NE(lines[0].find("\"Agreed\""), std::string::npos);  // Unanimous
      EXPECT_NE(lines[1].find("\"Contested\""), std::string::npos);
      EXPECT_NE(lines[3].find("\"Unanimous\""), std::string::npos);
    } else {
      std::regex status("Status: (\\w+)");
      std::vector<std::string> seen;
      for (auto it = std::sregex_iterator(out.begin(), out.end(), status);
           it != std::sregex_iterator(); ++it) {
        seen.push_back((*it)[1]);
      }
      EXPECT_EQ(seen, (std::vector<std::string>{"Agreed", "Contested", "Contested", "Unanimous"}))
          << out;
      EXPECT_EQ(out.find('\033'), std::string::npos);  // not a terminal: nothing is cleared
    }
    EXPECT_NE(watch.Stderr().find("norve API error [503]: UNKNOWN - busy"), std::string::npos)
        << watch.Stderr();
  }
}

}  // namespace
