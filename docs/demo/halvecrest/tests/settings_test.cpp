/*
 * Checks how named text values become a Settings object or an error that starts with the setting
 * at fault. Read stands a map in for the process environment, so cases can differ without changing
 * real variables, and keys that come from files are written to the test's temporary directory
 * first. The CPU count and the listen address parser are checked on their own as well.
 */
#include "settings.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include "cpus.hpp"

namespace halvecrest {
namespace {

using Env = std::map<std::string, std::string>;

// A missing name gives nullptr, as getenv does, so a case can tell an unset value from an empty
// one. The pointers lead into the map's own strings, so the map must stay alive and unchanged
// during the call.
std::optional<Settings> Read(const Env& env, std::string* error) {
  return ReadSettings(
      [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      error);
}

// The stream is a temporary, so the file is flushed and closed before the path is returned. Binary
// mode keeps "\r\n" as written. A file already there under that name is replaced.
std::string WriteFile(const std::string& name, std::string_view content) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// One line break at the end of a key file is dropped, either "\n" or "\r\n", and nothing else:
// "file key\n\n" keeps its first "\n", and the spaces in " file key " stay. An empty variable
// counts as unset, so an empty JWT_SECRET beside a key file is no conflict, while two non-empty
// ones are refused.
TEST(ReadSettings, Key) {
  const std::string with_newline = WriteFile("key_nl", "file key\n");
  const std::string with_crlf = WriteFile("key_crlf", "file key\r\n");
  const std::string two_newlines = WriteFile("key_nl2", "file key\n\n");
  const std::string bare = WriteFile("key_bare", " file key ");
  const std::string only_newline = WriteFile("key_empty", "\n");
  // The limit counts the key, not the line break after it.
  const std::string longest = WriteFile("key_longest", std::string(65536, 'k') + "\r\n");
  // One byte over the limit, with no line break that could account for it.
  const std::string too_long = WriteFile("key_too_long", std::string(65537, 'k'));
  struct Case {
    Env env;
    std::optional<std::string> key;  // nullopt: refused
    std::string error_start;
  } cases[] = {
      {{{"JWT_SECRET", "k"}}, "k", ""},
      {{{"JWT_SECRET", "k"}, {"JWT_SECRET_FILE", ""}}, "k", ""},
      {{{"JWT_SECRET_FILE", with_newline}}, "file key", ""},
      {{{"JWT_SECRET_FILE", with_crlf}}, "file key", ""},
      {{{"JWT_SECRET_FILE", two_newlines}}, "file key\n", ""},
      {{{"JWT_SECRET_FILE", bare}}, " file key ", ""},
      {{{"JWT_SECRET", ""}, {"JWT_SECRET_FILE", bare}}, " file key ", ""},
      {{}, std::nullopt, "JWT_SECRET is not set: give the token key in JWT_SECRET"},
      {{{"JWT_SECRET", ""}}, std::nullopt, "JWT_SECRET is not set"},
      {{{"JWT_SECRET_FILE", only_newline}}, std::nullopt, "JWT_SECRET_FILE: "},
      {{{"JWT_SECRET_FILE", longest}}, std::string(65536, 'k'), ""},
      {{{"JWT_SECRET_FILE", too_long}}, std::nullopt, "JWT_SECRET_FILE: cannot read"},
      {{{"JWT_SECRET_FILE", "/dev/null"}},
       std::nullopt,
       "JWT_SECRET_FILE: /dev/null is not a regular file"},
      {{{"JWT_SECRET_FILE", "/"}}, std::nullopt, "JWT_SECRET_FILE: / is not a regular file"},
      {{{"JWT_SECRET_FILE", "/nonexistent/key"}},
       std::nullopt,
       "JWT_SECRET_FILE: cannot open /nonexistent/key: No such file"},
      {{{"JWT_SECRET", "k"}, {"JWT_SECRET_FILE", bare}},
       std::nullopt,
       "JWT_SECRET and JWT_SECRET_FILE are both set"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto s = Read(c.env, &error);
    SCOPED_TRACE(c.error_start);
    // Has to be an ASSERT: the lines below dereference c.key whenever `s` is set, which holds only
    // if the two agree.
    ASSERT_EQ(s.has_value(), c.key.has_value()) << error;
    if (s) {
      EXPECT_EQ(s->secret, *c.key);
    } else {
      EXPECT_TRUE(error.starts_with(c.error_start)) << error;
      // An error may name the file but must not quote the key in it. The row with both settings
      // points at a file that holds this text.
      EXPECT_EQ(error.find("file key"), std::string::npos) << "key echoed: " << error;
    }
  }
}

TEST(ReadSettings, DefaultsAndValues) {
  std::string error;
  // DEMO_LISTEN is present but empty and still gives the default port 8080 with an empty host,
  // just as if it were unset.
  auto d = Read({{"JWT_SECRET", "k"}, {"DEMO_LISTEN", ""}}, &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->listen_host, "");
  EXPECT_EQ(d->listen_port, 8080);
  // Seconds in the setting, milliseconds in the result: the default is 30 s, and "2.5" below
  // becomes 2500.
  EXPECT_EQ(d->fetch.timeout.count(), 30'000);
  // 10 MiB, that is 10 * 1024 * 1024.
  EXPECT_EQ(d->fetch.max_bytes, 10'485'760u);
  EXPECT_TRUE(d->fetch.allow.Empty());

  auto s = Read({{"JWT_SECRET", "k"},
                 {"DEMO_LISTEN", "[::1]:9001"},
                 {"DEMO_FETCH_ALLOW", "127.0.0.2,internal"},
                 {"DEMO_FETCH_TIMEOUT", "2.5"},
                 {"DEMO_FETCH_MAX_BYTES", "1000"}},
                &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->listen_host, "::1");
  EXPECT_EQ(s->listen_port, 9001);
  EXPECT_TRUE(s->fetch.allow.AllowsAddress(*IpAddress::Parse("127.0.0.2")));
  EXPECT_TRUE(s->fetch.allow.AllowsHost("internal"));
  EXPECT_EQ(s->fetch.timeout.count(), 2'500);
  EXPECT_EQ(s->fetch.max_bytes, 1000u);
  // 256 MiB, that is 256 * 1024 * 1024.
  EXPECT_EQ(d->fetch_memory, 268'435'456u);
  // Zero stands for "not set". It cannot be confused with a given value, because DEMO_THREADS=0 is
  // refused as malformed.
  EXPECT_EQ(d->threads, 0u);
  auto t =
      Read({{"JWT_SECRET", "k"}, {"DEMO_THREADS", "3"}, {"DEMO_FETCH_MEMORY", "1048576"}}, &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->threads, 3u);
  EXPECT_EQ(t->fetch_memory, 1'048'576u);
}

// A FIFO would block the read until a writer came, so start-up hung: it is refused at once.
TEST(ReadSettings, KeyFileThatIsAFifoIsRefusedAtOnce) {
  // The process id keeps test runs that share a temporary directory apart. A leftover of the same
  // name is removed first, as mkfifo fails if the path exists.
  const std::string fifo = ::testing::TempDir() + "key_fifo_" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Read({{"JWT_SECRET_FILE", fifo}}, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(error, "JWT_SECRET_FILE: " + fifo + " is not a regular file");
  ::unlink(fifo.c_str());
}

// The text is a quota and a period, and the quotient is rounded up: 150000 / 100000 is 1.5 and
// gives 2, while 50000 / 100000 gives 1 and not 0. Zero is kept for "no limit known", as with
// "max", empty text or a quota that is not a number.
TEST(UsableCpus, QuotaAndAffinity) {
  EXPECT_EQ(CpusOfQuota("max 100000\n"), 0u);
  EXPECT_EQ(CpusOfQuota("200000 100000\n"), 2u);
  EXPECT_EQ(CpusOfQuota("150000 100000"), 2u);
  EXPECT_EQ(CpusOfQuota("50000 100000"), 1u);
  EXPECT_EQ(CpusOfQuota(""), 0u);
  EXPECT_EQ(CpusOfQuota("x 100000"), 0u);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  unsigned usable = UsableCpus();
  EXPECT_GE(usable, 1u);
  // Only an upper bound, because a CPU quota on the machine running the test can bring the count
  // below the affinity mask.
  EXPECT_LE(usable, static_cast<unsigned>(CPU_COUNT(&set)));
}

TEST(ReadSettings, RefusesMalformedValuesNamingTheSetting) {
  // Numbers must be whole texts in range: "5s" and "256M" fail on their suffix, "1e300" on its
  // size, and 1025 threads is one past the largest count. "::1:80" is refused because an IPv6 host
  // needs brackets to set it apart from the port, and "/40" exceeds the 32 bits of an IPv4
  // address.
  struct Case {
    std::string name, value;
  } cases[] = {
      {"DEMO_LISTEN", "8080"},
      {"DEMO_LISTEN", "localhost:8080"},
      {"DEMO_LISTEN", ":65536"},
      {"DEMO_LISTEN", "::1:80"},
      {"DEMO_LISTEN", "127.0.0.1:"},
      {"DEMO_LISTEN", ":80x"},
      {"DEMO_FETCH_TIMEOUT", "0"},
      {"DEMO_FETCH_TIMEOUT", "-1"},
      {"DEMO_FETCH_TIMEOUT", "ten"},
      {"DEMO_FETCH_TIMEOUT", "5s"},
      {"DEMO_FETCH_TIMEOUT", "nan"},
      {"DEMO_FETCH_TIMEOUT", "1e300"},
      {"DEMO_FETCH_MAX_BYTES", "0"},
      {"DEMO_FETCH_MAX_BYTES", "-5"},
      {"DEMO_FETCH_MAX_BYTES", "1e6"},
      {"DEMO_FETCH_MAX_BYTES", "99999999999999999999999"},
      {"DEMO_FETCH_ALLOW", "10.0.0.0/40"},
      {"DEMO_FETCH_MEMORY", "0"},
      {"DEMO_FETCH_MEMORY", "256M"},
      {"DEMO_THREADS", "0"},
      {"DEMO_THREADS", "1025"},
      {"DEMO_THREADS", "two"},
  };
  for (const auto& c : cases) {
    std::string error;
    // The valid key rules out the missing-key error, so a refusal can only come from the setting
    // under test.
    EXPECT_FALSE(Read({{"JWT_SECRET", "k"}, {c.name, c.value}}, &error)) << c.name << c.value;
    EXPECT_TRUE(error.starts_with(c.name + ": ")) << error;
  }
}

// The same two variables serve every call, so each success has to overwrite what the last one
// left. An empty host and port 0 are both valid, and the brackets around an IPv6 host are not part
// of the result.
TEST(ParseListen, Forms) {
  std::string host;
  std::uint16_t port = 0;
  ASSERT_TRUE(ParseListen(":8080", &host, &port));
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, 8080);
  ASSERT_TRUE(ParseListen("127.0.0.1:0", &host, &port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 0);
  ASSERT_TRUE(ParseListen("[::]:80", &host, &port));
  EXPECT_EQ(host, "::");
}

}  // namespace
}  // namespace halvecrest
