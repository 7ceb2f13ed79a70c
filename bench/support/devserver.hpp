// The local server as a child of a benchmark: started on a free loopback port, optionally on
// cores of its own, with the port read from its start-up line.
//
//   bench::Devserver server = bench::StartDevserver(DEVSERVER_PATH, {"--threads", "2"});
//   ... "http://127.0.0.1:" + std::to_string(server.port) ...
//   kill(server.pid, SIGKILL);
//   waitpid(server.pid, nullptr, 0);
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

struct Devserver {
  pid_t pid = -1;
  unsigned short port = 0;
};

// Runs `path --listen 127.0.0.1:0 --quiet ARGS...`, pinned to `cores` when given, and waits for
// its start-up line. A server that does not start ends the benchmark with what it said.
inline Devserver StartDevserver(const std::string& path, const std::vector<std::string>& args,
                                const cpu_set_t* cores = nullptr) {
  std::vector<std::string> words = {path, "--listen", "127.0.0.1:0", "--quiet"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int err[2];
  if (pipe(err) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  Devserver s;
  s.pid = fork();
  if (s.pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (s.pid == 0) {  // only calls that are safe after fork in a threaded program
    if (cores != nullptr) sched_setaffinity(0, sizeof *cores, cores);
    dup2(err[1], 2);
    close(err[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err[1]);
  const std::string mark = "listening on 127.0.0.1:";
  std::string text;
  char buf[512];
  std::size_t at;
  while ((at = text.find(mark)) == std::string::npos || text.find('\n', at) == std::string::npos) {
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "the server did not start: %s\n", text.c_str());
      std::exit(1);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(err[0]);  // a later write to standard error goes nowhere, harmlessly
  s.port = static_cast<unsigned short>(std::atoi(text.c_str() + at + mark.size()));
  return s;
}

}  // namespace bench
