/*
 * Combines two limits, the scheduler's affinity mask and the cgroup CPU quota, into one count that
 * is at least 1. The quota side reads the process's cgroup paths from /proc, then the limit files
 * of each group and its ancestors. Throughout, 0 means "no limit known", so a missing file or
 * unparsable text drops out instead of lowering the result.
 */
#include "cpus.hpp"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace halvecrest {
namespace {

// A file that cannot be opened yields an empty string, which the parsers then reject.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number must fill the whole text: "max", an empty string or a trailing newline fails, so
// callers strip line ends first.
bool ParseNumber(std::string_view text, long long* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

unsigned CpusOf(long long quota, long long period) {
  // A cgroup v1 quota of -1 means unlimited and ends here as 0.
  if (quota <= 0 || period <= 0) return 0;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2.
  return static_cast<unsigned>((quota + period - 1) / period);
}

// The tightest quota on the way from this process's cgroup up to the root.
unsigned CgroupQuotaCpus() {
  std::istringstream lines(ReadSmallFile("/proc/self/cgroup"));
  unsigned best = 0;
  auto take = [&best](unsigned cpus) {
    if (cpus != 0 && (best == 0 || cpus < best)) best = cpus;
  };
  for (std::string line; std::getline(lines, line);) {
    // "0::/path" (v2) or "N:cpu,cpuacct:/path" (v1)
    std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    bool v2 = controllers.empty();
    // Matches "cpu" as a whole list item, so "cpuset" or "cpuacct" alone is not taken for it.
    bool v1_cpu = controllers == "cpu" || controllers.starts_with("cpu,") ||
                  controllers.find(",cpu,") != std::string::npos || controllers.ends_with(",cpu");
    if (!v2 && !v1_cpu) continue;
    for (;;) {
      if (v2) {
        take(CpusOfQuota(ReadSmallFile("/sys/fs/cgroup" + path + "/cpu.max")));
      } else {
        std::string base = "/sys/fs/cgroup/" + controllers + path;
        long long quota = 0, period = 0;
        std::string q = ReadSmallFile(base + "/cpu.cfs_quota_us");
        std::string p = ReadSmallFile(base + "/cpu.cfs_period_us");
        while (!q.empty() && q.back() == '\n') q.pop_back();
        while (!p.empty() && p.back() == '\n') p.pop_back();
        if (ParseNumber(q, &quota) && ParseNumber(p, &period)) take(CpusOf(quota, period));
      }
      if (path.empty() || path == "/") break;
      std::size_t slash = path.rfind('/');
      // "/a/b" becomes "/a", then "/", which is still read before the loop ends.
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  return best;
}

}  // namespace

unsigned CpusOfQuota(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return 0;
  long long quota = 0, period = 0;
  if (!ParseNumber(cpu_max.substr(0, space), &quota) ||
      !ParseNumber(cpu_max.substr(space + 1), &period)) {
    return 0;  // also "max"
  }
  return CpusOf(quota, period);
}

unsigned UsableCpus() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  // This may also return 0, hence the fallback to 1 below.
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  unsigned quota = CgroupQuotaCpus();
  if (quota != 0 && quota < cpus) cpus = quota;
  return cpus == 0 ? 1 : cpus;
}

}  // namespace halvecrest
