#include "settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace halvecrest {
namespace {

using Env = std::map<std::string, std::string>;

std::optional<Settings> Read(const Env& env, std::string* error) {
  return ReadSettings(
      [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      error);
}

std::string WriteFile(const std::string& name, std::string_view content) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(ReadSettings, Key) {
  const std::string with_newline = WriteFile("key_nl", "file key\n");
  const std::string with_crlf = WriteFile("key_crlf", "file key\r\n");
  const std::string two_newlines = WriteFile("key_nl2", "file key\n\n");
  const std::string bare = WriteFile("key_bare", " file key ");
  const std::string only_newline = WriteFile("key_empty", "\n");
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
    ASSERT_EQ(s.has_value(), c.key.has_value()) << error;
    if (s) {
      EXPECT_EQ(s->secret, *c.key);
    } else {
      EXPECT_TRUE(error.starts_with(c.error_start)) << error;
      EXPECT_EQ(error.find("file key"), std::string::npos) << "key echoed: " << error;
    }
  }
}

TEST(ReadSettings, DefaultsAndValues) {
  std::string error;
  auto d = Read({{"JWT_SECRET", "k"}, {"DEMO_LISTEN", ""}}, &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->listen_host, "");
  EXPECT_EQ(d->listen_port, 8080);
  EXPECT_EQ(d->fetch.timeout.count(), 30'000);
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
}

TEST(ReadSettings, RefusesMalformedValuesNamingTheSetting) {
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
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(Read({{"JWT_SECRET", "k"}, {c.name, c.value}}, &error)) << c.name << c.value;
    EXPECT_TRUE(error.starts_with(c.name + ": ")) << error;
  }
}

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
