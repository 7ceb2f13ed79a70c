// Runs the demo program itself: its settings, banner, fixed port 8080 and route table. Holds the
// "port_8080" resource lock, since the fixed port is the point.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support.hpp"

extern char** environ;

namespace halvecrest {
namespace {

using test::Fetch;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 8080;
constexpr std::string_view kKey = "program-test-key";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child running the demo binary with its output in files; killed when dropped.
class Demo {
 public:
  explicit Demo(std::vector<std::string> env, std::string tag)
      : out_(::testing::TempDir() + "demo_" + tag + ".out"),
        err_(::testing::TempDir() + "demo_" + tag + ".err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("JWT_SECRET=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(DEMO_BINARY), nullptr};
    int rc = posix_spawn(&pid_, DEMO_BINARY, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Demo() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }

  // The exit status once the child ends within `limit`, or -1.
  int ExitStatus(std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

bool WaitForPort(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    try {
      test::Client probe(port);
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  return false;
}

const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

TEST(DemoProgram, RefusesToStartWithoutAKey) {
  for (std::string setting : {"", "JWT_SECRET="}) {
    Demo demo(setting.empty() ? std::vector<std::string>{} : std::vector{setting}, "nokey");
    ASSERT_TRUE(demo.Started());
    EXPECT_EQ(demo.ExitStatus(), 1);
    std::smatch m;
    std::string err = demo.Err();
    ASSERT_TRUE(std::regex_match(err, m, kLogLine)) << err;
    EXPECT_TRUE(m[1].str().starts_with("JWT_SECRET is not set")) << err;
    EXPECT_EQ(demo.Out(), "");
  }
}

TEST(DemoProgram, ServesItsRoutesOnPort8080) {
  Demo demo({"JWT_SECRET=" + std::string(kKey)}, "serve");
  ASSERT_TRUE(demo.Started());
  ASSERT_TRUE(WaitForPort(kPort)) << "demo did not listen on 8080: " << demo.Err();
  EXPECT_EQ(demo.Out(),
            "Halvecrest - Demo vulnerable application\n"
            "Run `korvane scan` to detect vulnerabilities\n");

  const std::string hs256 = test::MintToken(R"({"alg":"HS256"})", "{}", kKey);
  const std::string hs384 = test::MintToken(R"({"alg":"HS384"})", "{}", kKey, "HS384");
  using http::verb;
  struct Case {
    verb method;
    std::string target;
    std::string token;
    int status;
    std::string body;
  } cases[] = {
      {verb::get, "/api/user", "", 200, "{\"id\":\"12345\",\"name\":\"Test User\"}\n"},
      {verb::post, "/api/verify", hs384, 200, "{\"status\":\"valid\"}\n"},
      {verb::post, "/api/verify", "", 401, "Missing token\n"},
      {verb::post, "/api/hash", hs256, 200, ""},
      {verb::post, "/api/hash", hs384, 401, ""},
      {verb::get, "/api/data?url=", "", 400, "Missing url parameter\n"},
      {verb::get, "/api/verify", "", 405, ""},
      {verb::post, "/api/data", "", 405, ""},
      {verb::get, "/api/hash", "", 405, ""},
      {verb::get, "/api/user/", "", 404, "404 page not found\n"},
      {verb::get, "/api//user", "", 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    test::Headers headers;
    if (!c.token.empty()) headers.emplace_back("Authorization", c.token);
    test::Reply r = Fetch(kPort, c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  // A second instance finds the port taken and ends through the fatal log.
  Demo second({"JWT_SECRET=x"}, "second");
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(second.ExitStatus(), 1);
  std::smatch m;
  std::string err = second.Err();
  ASSERT_TRUE(std::regex_match(err, m, kLogLine)) << err;
  EXPECT_EQ(m[1].str(), "listen tcp :8080: Address already in use");
  // The key never shows up in the output.
  EXPECT_EQ(demo.Err().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace halvecrest
