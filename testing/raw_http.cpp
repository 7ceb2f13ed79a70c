#include "raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

int ConnectLoopback(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

RawReply RawExchange(unsigned short port, const std::string& request,
                     std::chrono::milliseconds limit) {
  RawReply reply;
  int fd = ConnectLoopback(port);
  if (fd < 0) return reply;
  // Send what the server takes; it may answer (413) and stop reading before the end.
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the test program.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.whole.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  // "HTTP/1.1 " is nine characters long, so atoi starts at the code: "HTTP/1.1 413 X" gives 413.
  if (reply.whole.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(reply.whole.c_str() + 9);
  if (auto end = reply.whole.find("\r\n\r\n"); end != std::string::npos)
    reply.body = reply.whole.substr(end + 4);
  return reply;
}

std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::string& agent, const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!agent.empty()) r += "X-Agent-Id: " + agent + "\r\n";
  // A POST without a body still states its length, as 0.
  if (!body.empty() || method == "POST") {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

}  // namespace testsupport
