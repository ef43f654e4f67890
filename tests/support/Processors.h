#pragma once
// The processors a test may use, for tests that load the machine with processes of their own: their
// processes at once follow what the test was given (taskset, CI's processors), not the machine.

#include <sched.h>

#include <algorithm>

namespace kuile::test {

// The processors this process may run on (its affinity, as `nproc` counts them); at least 1.
inline unsigned processorsAvailable() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
}

}  // namespace kuile::test
