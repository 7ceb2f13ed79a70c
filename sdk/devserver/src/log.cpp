#include "log.hpp"

#include <cstdio>
#include <cstdlib>

namespace norve::devserver {

std::string LogLine(std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += message;
  line += '\n';
  return line;
}

void Log(std::string_view message) {
  std::string line = LogLine(std::time(nullptr), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Fatal(std::string_view message) {
  Log(message);
  std::exit(1);
}

}  // namespace norve::devserver
