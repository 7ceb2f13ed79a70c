/*
 * Makes output failures stick: after the first one the writer refuses further work, and the saved
 * errno decides how the process ends. Commands share one writer over standard output. FinishOutput
 * has to come last, since its flush can reveal errors in text that was still buffered.
 */
#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace norve::cli {

bool Writer::Write(std::string_view text) {
  if (error_ != 0) return false;
  if (text.empty()) return true;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    // Zero means no failure, so EIO stands in when stdio left errno unset.
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

bool Writer::Flush() {
  if (error_ != 0) return false;
  errno = 0;
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

Writer& Stdout() {
  static Writer out(stdout);
  return out;
}

std::string WriteErrorText(int error) {
  return std::string("norve: cannot write output: ") + std::strerror(error);
}

void EndByBrokenPipe() {
  // SIGPIPE may be ignored (inherited): die by it anyway, as when it is not.
  std::signal(SIGPIPE, SIG_DFL);
  // If SIGPIPE is blocked, raise returns and the exit below gives the status a shell would show,
  // 128 + 13 = 141 on Linux.
  std::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);
}

int FinishOutput(int status) {
  Writer& out = Stdout();
  out.Flush();
  if (!out.failed()) return status;
  if (out.error() == EPIPE) EndByBrokenPipe();
  std::fprintf(stderr, "%s\n", WriteErrorText(out.error()).c_str());
  return 1;
}

}  // namespace norve::cli
