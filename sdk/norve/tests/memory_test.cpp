// Running out of memory inside a call is that call's error, never an exception that ends the
// process: each case runs in a child process whose address space is capped with RLIMIT_AS.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "norve/norve.hpp"
#include "scripted_server.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NORVE_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORVE_TEST_SANITIZED 1
#endif

namespace {

// The bytes of virtual memory the process maps now.
std::size_t MappedBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `call` in a child allowed `headroom` bytes of address space beyond what it maps now. The
// child exits 0 when `call` returned an error with code Internal, 2 when it returned success, 3
// for any other error; an escaped exception aborts it.
int InChildWithCappedMemory(std::size_t headroom,
                            const std::function<norve::Result<void>()>& call) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = MappedBytes() + headroom;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
    auto r = call();
    if (r) _exit(2);
    _exit(r.error().code() == norve::ErrorCode::Internal ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 500,000 claims of one agent each, 31 MB: its parse fits in the capped child, its records not.
std::string HugeReply() {
  const std::string claim = R"({"value":{"type":"T","value":[1,2]},"supporting_agents":[{}]},)";
  std::string text = R"({"claims":[)";
  text.reserve(claim.size() * 500'000 + 16);
  for (int i = 0; i < 500'000; ++i) text += claim;
  text.back() = ']';
  text += "}";
  return text;
}

TEST(OutOfMemory, ADecodeThatRunsOutIsItsCallsError) {
#ifdef NORVE_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
#endif
  const std::string text = HugeReply();
  EXPECT_EQ(InChildWithCappedMemory(std::size_t{250} << 20,
                                    [&] {
                                      norve::SkepticResult r;
                                      return norve::FromJSON(text, r);
                                    }),
            0);
}

TEST(OutOfMemory, ASkepticCallThatRunsOutReturnsAnError) {
#ifdef NORVE_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
#endif
  norve::testing::ScriptedServer server;
  server.SetResponder([body = HugeReply()](const norve::testing::RecordedRequest&) {
    return norve::testing::Reply::Http(200, body);
  });
  auto signer = norve::SignerFromSeed(std::string(64, '1'));
  ASSERT_TRUE(signer);
  // Room to receive the reply (and its copy for the parser), not to decode it. The client is
  // the child's own: one made before a fork refuses every call in the child.
  EXPECT_EQ(InChildWithCappedMemory(
                std::size_t{350} << 20,
                [&]() -> norve::Result<void> {
                  const norve::Client client = norve::NewClient(server.BaseURL(), *signer);
                  auto r = client.Skeptic({"s", "p"});
                  if (r) return {};
                  std::fprintf(stderr, "child: %s\n", r.error().text().substr(0, 200).c_str());
                  return r.error();
                }),
            0);
}

}  // namespace
