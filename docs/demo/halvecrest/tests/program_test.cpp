// Runs the demo program itself: its settings, banner, listen address and route table. Each run
// listens on 127.0.0.1 at a port the test picks (DEMO_LISTEN).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "process.hpp"
#include "support.hpp"

namespace halvecrest {
namespace {

// Threads a sanitizer's runtime adds to every process: ThreadSanitizer runs one of its own.
#if defined(__SANITIZE_THREAD__)
constexpr int kRuntimeThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif
#else
constexpr int kRuntimeThreads = 0;
#endif

using test::Fetch;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "program-test-key";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child running the demo binary with only the demo settings a test gives it; killed when dropped.
class Demo {
 public:
  explicit Demo(const std::vector<std::string>& env)
      : program_({DEMO_BINARY}, testsupport::EnvironmentWithout({"JWT_SECRET", "DEMO_"}, env)) {}
  bool Started() const { return program_.Started(); }

  // The exit status once the child ends within `limit`, or -1.
  int ExitStatus(std::chrono::milliseconds limit = 10s) { return program_.WaitForExit(limit); }
  std::string Out() const { return program_.Stdout(); }
  std::string Err() const { return program_.Stderr(); }
  pid_t Pid() const { return program_.pid(); }

 private:
  testsupport::BackgroundProgram program_;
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

std::string Listen(std::uint16_t port) {
  return "DEMO_LISTEN=127.0.0.1:" + std::to_string(port);
}

// The message of the one log line on standard error, or the whole text when it is not one.
std::string LogMessage(const std::string& err) {
  std::smatch m;
  return std::regex_match(err, m, kLogLine) ? m[1].str() : "not one log line: " + err;
}

TEST(DemoProgram, RefusesToStartWithoutAKeyOrWithABadSetting) {
  struct Case {
    std::vector<std::string> env;
    std::string message_start;
  } cases[] = {
      {{}, "JWT_SECRET is not set: give the token key in JWT_SECRET"},
      {{"JWT_SECRET="}, "JWT_SECRET is not set"},
      {{"JWT_SECRET=", "JWT_SECRET_FILE="}, "JWT_SECRET is not set"},
      {{"JWT_SECRET_FILE=/nonexistent/key"}, "JWT_SECRET_FILE: cannot open /nonexistent/key"},
      {{"JWT_SECRET=k3y-value", "DEMO_LISTEN=nowhere"}, "DEMO_LISTEN: "},
      {{"JWT_SECRET=k3y-value", "DEMO_FETCH_TIMEOUT=0"}, "DEMO_FETCH_TIMEOUT: "},
      {{"JWT_SECRET_FILE=/dev/zero"}, "JWT_SECRET_FILE: /dev/zero is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_start);
    Demo demo(c.env);
    ASSERT_TRUE(demo.Started());
    EXPECT_EQ(demo.ExitStatus(), 1);
    std::string err = demo.Err();
    EXPECT_TRUE(LogMessage(err).starts_with(c.message_start)) << err;
    EXPECT_EQ(err.find("k3y-value"), std::string::npos);
    EXPECT_EQ(demo.Out(), "") << "banner printed before the settings were read";
  }
}

TEST(DemoProgram, ServesItsRoutes) {
  const std::string key_file = ::testing::TempDir() + "demo_program_key";
  std::ofstream(key_file) << kKey << "\n";  // the line break is not part of the key
  test::ScriptedUpstream upstream([](std::string_view target) {
    return target == "/big"
               ? "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x')
               : std::string("HTTP/1.1 500 X\r\nContent-Length: 4\r\n\r\nboom");
  });
  const std::uint16_t port = test::FreePort();
  Demo demo({"JWT_SECRET_FILE=" + key_file, Listen(port), "DEMO_FETCH_ALLOW=127.0.0.1",
             "DEMO_FETCH_MAX_BYTES=100"});
  ASSERT_TRUE(demo.Started());
  ASSERT_TRUE(WaitForPort(port)) << "demo did not listen: " << demo.Err();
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
      {verb::get, "/api/data?url=" + upstream.Url("/"), "", 200, "boom"},
      {verb::get, "/api/data?url=" + upstream.Url("/big"), "", 500,
       "upstream body is larger than 100 bytes\n"},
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
    test::Reply r = Fetch(port, c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(demo.Err().find(kKey), std::string::npos);
}

// Without DEMO_FETCH_ALLOW naming its address, a loopback upstream is refused before any
// connection is made, also when the list names the addresses next to it.
TEST(DemoProgram, RefusesLoopbackUpstreamsUnlessAllowed) {
  test::ScriptedUpstream upstream([](std::string_view) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nreached");
  });
  for (std::string_view allow : {"", "127.0.0.0/32,127.0.0.3"}) {
    SCOPED_TRACE(allow);
    const std::uint16_t port = test::FreePort();
    std::vector<std::string> env = {"JWT_SECRET=k3y-value", Listen(port)};
    if (!allow.empty()) env.push_back("DEMO_FETCH_ALLOW=" + std::string(allow));
    Demo demo(env);
    ASSERT_TRUE(demo.Started());
    ASSERT_TRUE(WaitForPort(port)) << "demo did not listen: " << demo.Err();
    for (const std::string& url :
         {upstream.Url("/"), "http://127.0.0.1:" + std::to_string(port) + "/api/user"}) {
      test::Reply r = Fetch(port, http::verb::get, "/api/data?url=" + url);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, "destination 127.0.0.1 is not allowed (loopback address)\n");
    }
  }
  EXPECT_EQ(upstream.Requests(), 0);
}

// Every JWT_SECRET entry is wiped from what the process shows of its environment, the key sits on
// pages left out of core dumps, and the I/O threads follow the CPUs the process may use.
TEST(DemoProgram, KeepsTheKeyToItselfAndSizesItsThreadsToItsCpus) {
  cpu_set_t before, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs two CPUs";
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  const std::uint16_t port = test::FreePort();
  // The child inherits the affinity it starts with.
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  Demo demo({"JWT_SECRET=first-key-value", "JWT_SECRET=second-key-value", Listen(port)});
  sched_setaffinity(0, sizeof before, &before);
  ASSERT_TRUE(demo.Started());
  ASSERT_TRUE(WaitForPort(port)) << demo.Err();

  const std::string token = test::MintToken(R"({"alg":"HS256"})", "{}", "first-key-value");
  EXPECT_EQ(Fetch(port, http::verb::post, "/api/verify", {{"Authorization", token}}).status, 200);
  const std::string proc = "/proc/" + std::to_string(demo.Pid());
  // The process is not dumpable: only a privileged reader sees its environment and mappings.
  if (::access((proc + "/environ").c_str(), R_OK) == 0) {
    std::string environ_text = ReadFile(proc + "/environ");
    EXPECT_NE(environ_text.find("DEMO_LISTEN="), std::string::npos) << "environment not read";
    EXPECT_EQ(environ_text.find("first-key-value"), std::string::npos);
    EXPECT_EQ(environ_text.find("second-key-value"), std::string::npos);
    // "dd" in a mapping's VmFlags: left out of core dumps.
    EXPECT_NE(ReadFile(proc + "/smaps").find(" dd"), std::string::npos)
        << "no page kept from dumps";
  } else {
    EXPECT_EQ(errno, EACCES);
  }
  struct stat info {};
  ASSERT_EQ(::stat((proc + "/environ").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u) << "a dumpable process owns its /proc files";

  int threads = 0;
  std::istringstream status(ReadFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
  }
  EXPECT_EQ(threads, 2 + kRuntimeThreads) << "one I/O thread per usable CPU";
}

TEST(DemoProgram, ExitsWhenThePortIsTaken) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = holder.local_endpoint().port();
  Demo demo({"JWT_SECRET=k3y-value", Listen(port)});
  ASSERT_TRUE(demo.Started());
  EXPECT_EQ(demo.ExitStatus(), 1);
  EXPECT_EQ(LogMessage(demo.Err()),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  EXPECT_EQ(demo.Out(),
            "Halvecrest - Demo vulnerable application\n"
            "Run `korvane scan` to detect vulnerabilities\n");
}

}  // namespace
}  // namespace halvecrest
