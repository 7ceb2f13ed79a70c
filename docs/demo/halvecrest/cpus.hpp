// How many CPUs this process may actually use: the ones its affinity mask allows, fewer when a
// cgroup CPU quota (cgroup v2 "cpu.max", or v1 "cpu.cfs_quota_us") grants less time than that.
//
//   unsigned threads = UsableCpus();  // 2 under `taskset -c 4,5`, or in a 2-CPU container
#pragma once

#include <string_view>

namespace halvecrest {

unsigned UsableCpus();

// The CPUs a cgroup v2 "cpu.max" text ("150000 100000": quota and period in microseconds) grants,
// rounded up; 0 for "max" (no quota) or text that does not parse.
unsigned CpusOfQuota(std::string_view cpu_max);

}  // namespace halvecrest
