/*
 * Starts child programs through one posix_spawn helper and hands their output and exit status back
 * to the test. RunProgram drains two pipes while the child runs and returns once the child is
 * reaped. BackgroundProgram sends the outputs to temporary files instead, so nobody has to drain
 * them and a test can read them while the child lives. Its waiting and stopping methods all
 * collect the status through reap, which clears pid_ so that no later signal goes to a process id
 * the system may have given away.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

// The pointers lead into the strings themselves, so the vector passed in must outlive the spawn
// unchanged. The closing null is the terminator that argument and environment lists need.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A child ended by a signal has no exit code; -1 cannot be confused with a real one, which lies in
// 0 to 255.
int exitStatusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tempFile(const char* what) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/norve-test-" +
                     what + "-XXXXXX";
  // mkstemp replaces the X's in place and creates the file at once, so no other process can take
  // the name.
  int fd = mkstemp(path.data());
  if (fd < 0) return "";
  close(fd);
  return path;
}

// posix_spawn rather than fork: the test programs run threads, and a spawned child never runs
// the parent's code between fork and exec.
pid_t spawn(const std::vector<std::string>& argv, const Environment& environment,
            posix_spawn_file_actions_t& actions) {
  if (argv.empty()) return -1;
  auto args = cStrings(argv);
  std::vector<char*> env;
  // A list that is present but empty gives the child no variables at all, unlike nullopt, which
  // passes on environ.
  if (environment) env = cStrings(*environment);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(),
                       environment ? env.data() : environ);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::vector<std::string> EnvironmentWithout(const std::vector<std::string_view>& prefixes,
                                            const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    // The prefix is compared with the whole entry: "PKG_CONFIG_" drops "PKG_CONFIG_PATH=/x" but
    // keeps "PKG_CONFIG=/y".
    for (auto prefix : prefixes) dropped = dropped || entry.starts_with(prefix);
    if (!dropped) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ProgramRun RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const Environment& environment) {
  ProgramRun run;
  int out[2], err[2];
  // Close-on-exec keeps these ends out of children started by other threads; a stray copy of a
  // write end would hold back the end of file awaited below.
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);  // dup2 clears close-on-exec
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = spawn(argv, environment, actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own write ends must go before the reading starts, or the pipes would never report
  // their end.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    run.err = "cannot start " + (argv.empty() ? std::string("(nothing)") : argv[0]);
    return run;
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  // Both pipes are watched together: reading one to its end first could block a child that has
  // filled the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    if (left().count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left().count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as readable, because read must still fetch the remaining bytes and then
      // the 0 that closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Outputs closed; the program may still linger (a child of its own holding them is gone).
  int status = 0;
  while (!killed && waitpid(pid, &status, WNOHANG) == 0) {
    if (left().count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught or ignored, so this blocking wait ends and leaves no zombie. Output
  // read before the kill stays in run.
  if (killed) waitpid(pid, &status, 0);
  run.exitStatus = killed ? -1 : exitStatusOf(status);
  return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const Environment& environment)
    : outPath_(tempFile("stdout")), errPath_(tempFile("stderr")) {
  // started_ stays false, and the destructor removes whichever file was made.
  if (outPath_.empty() || errPath_.empty()) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_TRUNC, 0);
  pid_ = spawn(argv, environment, actions);
  posix_spawn_file_actions_destroy(&actions);
  started_ = pid_ > 0;
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) Stop(SIGKILL);
  if (!outPath_.empty()) unlink(outPath_.c_str());
  if (!errPath_.empty()) unlink(errPath_.c_str());
}

std::string BackgroundProgram::Stdout() const {
  return readFile(outPath_);
}

std::string BackgroundProgram::Stderr() const {
  return readFile(errPath_);
}

bool BackgroundProgram::reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  // With WNOHANG a running child gives 0, hence false. After a success pid_ is -1, so later calls
  // return true at once and status_ keeps its value.
  if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
  pid_ = -1;
  status_ = exitStatusOf(status);
  return true;
}

std::string BackgroundProgram::WaitForLine(const std::string& text,
                                           std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before reading, so that a line written just before the exit is still seen.
    bool exited = reap(false);
    // The whole file is read afresh each round, so a line written before this call counts too.
    std::istringstream lines(Stderr());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos) return line;
    }
    if (exited) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

int BackgroundProgram::WaitForExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int BackgroundProgram::Stop(int signal) {
  // The child was already reaped by an earlier wait, or never started; status_ is then its stored
  // result or the initial -1.
  if (pid_ <= 0) return status_;
  kill(pid_, signal);
  reap(true);
  return status_;
}

}  // namespace testsupport
