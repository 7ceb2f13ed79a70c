/*
 * Serves each connection on a thread of its own, so a client's parallel connections don't wait on
 * one another. The constructor binds and starts the acceptor, which hands each new descriptor to a
 * worker that parses requests and replies until the peer leaves or sends malformed bytes. The
 * mutex guards the descriptor and worker lists while the acceptor fills them.
 */
#include "reply_server.hpp"

#include "norve_common/http_request.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

ReplyServer::ReplyServer(std::string reply) : reply_(std::move(reply)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ReplyServer::~ReplyServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  // Once the acceptor has ended, no worker can be added, so the final loop walks workers_ without
  // the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
}

void ReplyServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) break;
    ++accepted_;
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Reads requests and answers each with the fixed reply.
void ReplyServer::serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buffer;
  char chunk[16384];
  while (true) {
    norve::common::HttpRequest request;
    std::size_t used = 0;
    const norve::common::Read state = norve::common::ReadRequest(buffer, request, used);
    if (state == norve::common::Read::Malformed) break;
    if (state == norve::common::Read::Complete) {
      // Only the parsed request is dropped; bytes of a following one stay and are tried before the
      // next recv.
      buffer.erase(0, used);
      if (::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) break;
      continue;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
}
