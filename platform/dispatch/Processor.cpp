#include "platform/dispatch/Processor.h"

#include <sched.h>

namespace platform {

int currentProcessor() { return sched_getcpu(); }

int leaveProcessor(int processor) {
  if (processor < 0 || processor >= CPU_SETSIZE) return -1;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || !CPU_ISSET(processor, &allowed)) return -1;
  cpu_set_t others = allowed;
  CPU_CLR(processor, &others);
  // Narrowing the set moves the thread at once; widening it again leaves it where it now is until
  // the scheduler next balances, so where it went is read while the set is narrow.
  if (CPU_COUNT(&others) == 0 || sched_setaffinity(0, sizeof others, &others) != 0) return -1;
  const int there = sched_getcpu();
  if (sched_setaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  return there;
}

}  // namespace platform
