// Counts heap allocations in the whole process while a kept-alive connection asks for a fixed
// reply, over and over: the server's fast path must not allocate per request. A binary of its
// own, since it replaces the global operator new.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "handler.hpp"
#include "support.hpp"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace halvecrest {
namespace {

// Sends one request and reads its whole reply (Content-Length known to be 34) with plain
// system calls into fixed buffers, so the client adds no allocations of its own.
bool Exchange(int fd, const char* request, std::size_t length) {
  if (::send(fd, request, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return false;
  char reply[1024];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
    std::string_view text(reply, got);
    std::size_t end = text.find("\r\n\r\n");
    if (end != std::string_view::npos && got >= end + 4 + 34)
      return text.starts_with("HTTP/1.1 200");
  }
}

TEST(FastPath, FixedRepliesAllocateNothingPerRequest) {
  Router router({{http::verb::get, "/api/user", GetUserHandler, Route::kFixed}});
  test::RunningServer server(router);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  static const char kRequest[] =
      "GET /api/user HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: load/1.0\r\n"
      "Accept: */*\r\n\r\n";
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Exchange(fd, kRequest, sizeof kRequest - 1));
  constexpr int kRequests = 5000;
  long before = allocations.load();
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(Exchange(fd, kRequest, sizeof kRequest - 1));
  long made = allocations.load() - before;
  ::close(fd);
  std::printf("[ figures  ] %ld allocations in %d requests\n", made, kRequests);
  // A few may come from elsewhere in the process (a timer, a cache refill), never one a request.
  EXPECT_LT(made, kRequests / 100);
}

}  // namespace
}  // namespace halvecrest
