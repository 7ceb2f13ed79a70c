// The log line of the programs: "YYYY/MM/DD HH:MM:SS message" in local time and a line break.
//
//   std::string line = norve::common::LogLine(std::time(nullptr), "listening on 127.0.0.1:3000");
//   std::fwrite(line.data(), 1, line.size(), stderr);   // one write: lines never interleave
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace norve::common {

/// The line for `message` at time `when`, line break included.
inline std::string LogLine(std::time_t when, std::string_view message) {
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

}  // namespace norve::common
