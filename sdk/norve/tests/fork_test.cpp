// A client made before a fork() in the child: every call fails at once and touches none of the
// parent's connections, dropping it returns at once, a new client works, and the parent goes on.
// Also, in a child whose descriptors are capped: a connection whose wake-up pair cannot be made
// is refused with a clear error rather than used without one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "norve/norve.hpp"
#include "scripted_server.hpp"
#include "support.hpp"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORVE_TEST_TSAN 1
#endif
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NORVE_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NORVE_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORVE_TEST_SANITIZED 1
#endif

namespace {

using norve::test::kSkepticBody;
using norve::test::Sample;
using norve::test::TestSigner;
using norve::testing::RecordedRequest;
using norve::testing::Reply;
using norve::testing::ScriptedServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kForked =
    "norve: client was made in another process (fork); make a new client";

// The child's checks, each failure a distinct exit status (gtest cannot report from a child).
int InChild(const norve::Client& inherited, const std::string& url) {
  auto a = inherited.Assert(Sample("child"));
  if (a || a.error().text() != kForked || a.error().code() != norve::ErrorCode::InvalidArgument) {
    std::fprintf(stderr, "Assert: %s\n", a ? a->c_str() : a.error().text().c_str());
    return 10;
  }
  auto q = inherited.Skeptic({"s", "p"});
  if (q || q.error().text() != kForked) return 11;
  auto f = inherited.AssertAsync(Sample("child"));
  if (f.wait_for(5s) != std::future_status::ready) return 12;
  if (auto r = f.get(); r || r.error().text() != kForked) return 13;
  auto all = inherited.AssertAll({Sample("child")});
  if (all.size() != 1 || all[0] || all[0].error().text() != kForked) return 14;
  auto fresh = norve::NewClient(url, TestSigner());
  if (auto r = fresh.Assert(Sample("fresh")); !r || *r != "fresh") return 15;
  return 0;
}

TEST(Fork, AClientMadeBeforeAForkRefusesEveryCallInTheChild) {
#ifdef NORVE_TEST_TSAN
  GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#endif
  ScriptedServer server;
  server.SetResponder([](const RecordedRequest& req) {
    if (req.method == "POST") {
      return Reply::Http(201, R"({"hash":")" + norve::test::SubjectOf(req) + R"("})");
    }
    return Reply::Http(200, kSkepticBody);
  });
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  // A kept-alive connection, the engine's threads and an idle lane all exist before the fork.
  ASSERT_TRUE(client.Assert(Sample("parent")));
  ASSERT_TRUE(client.AssertAsync(Sample("parent")).get());
  const std::size_t connectionsBefore = server.ConnectionsAccepted();
  const std::size_t requestsBefore = server.RequestCount();

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(20);  // a hang in the child ends it, and so fails the test
    int status = InChild(client, server.BaseURL());
    // Dropping the last handle returns at once.
    const auto start = Clock::now();
    { norve::Client last = std::move(client); }
    if (status == 0 && Clock::now() - start > 2s) status = 16;
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child sent only its new client's one request, on a connection of its own.
  EXPECT_EQ(server.RequestCount(), requestsBefore + 1);
  EXPECT_EQ(server.ConnectionsAccepted(), connectionsBefore + 1);
  // The parent's client goes on as before.
  auto after = client.Assert(Sample("after"));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(*after, "after");
  EXPECT_TRUE(client.Skeptic({"s", "p"}));
}

// Descriptors open in this process now.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    n -= 3;  // ".", ".." and the directory's own
  }
  return n;
}

TEST(Descriptors, AConnectionWithoutItsWakeUpPairIsRefused) {
#ifdef NORVE_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' own runtime needs descriptors of its own";
#endif
  ScriptedServer server;
  server.SetResponder([](const RecordedRequest&) { return Reply::Http(200, kSkepticBody); });
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(20);
    auto client = norve::NewClient(server.BaseURL(), TestSigner());
    // Every descriptor taken but one: room for the connection's socket, not for a pair.
    const rlim_t room = static_cast<rlim_t>(OpenDescriptors()) + 64;
    rlimit limit{room, room};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    int last = -1;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) last = fd;
    ::close(last);
    const auto start = Clock::now();
    auto r = client.Skeptic({"s", "p"});
    if (r) ::_exit(3);
    if (r.error().text().find("wake-up pair") == std::string::npos) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      ::_exit(4);
    }
    ::_exit(Clock::now() - start < 500ms ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
