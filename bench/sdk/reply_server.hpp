// A minimal keep-alive HTTP server on 127.0.0.1 that answers every request with one fixed reply:
// the cheapest possible peer, so that benchmarks measure the client.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ReplyServer {
 public:
  explicit ReplyServer(std::string reply);
  ~ReplyServer();

  int port() const { return port_; }
  std::size_t connectionsAccepted() const { return accepted_; }

 private:
  void acceptLoop();
  void serve(int fd);

  std::string reply_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<int> open_;  // connections being served, shut down on destruction
};
