#include "log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace halvecrest {

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // One write per line so that lines from concurrent callers never interleave.
  std::string line;
  line.reserve(message.size() + 22);
  line.append(stamp).append(" ").append(message).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LogFatal(std::string_view message) {
  LogLine(message);
  std::exit(1);
}

}  // namespace halvecrest
