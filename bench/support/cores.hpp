// Core lists for pinning a benchmark's threads: "2-5", "0,1", "2,4-6".
#pragma once

#include <sched.h>

#include <cstdlib>
#include <string>

namespace benchsupport {

/// The cores named by `list` (comma-separated numbers and ranges).
inline cpu_set_t Cores(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t comma = list.find(',', at);
    const std::string item =
        list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const std::size_t dash = item.find('-');
    const int from = std::atoi(item.c_str());
    const int to = dash == std::string::npos ? from : std::atoi(item.c_str() + dash + 1);
    for (int c = from; c <= to; ++c) CPU_SET(c, &set);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return set;
}

}  // namespace benchsupport
