#include "platform/dispatch/Processor.h"

#include <sched.h>

namespace platform {

int currentProcessor() { return sched_getcpu(); }

bool leaveProcessor(int processor) {
  if (processor < 0 || processor >= CPU_SETSIZE) return false;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || !CPU_ISSET(processor, &allowed)) return false;
  cpu_set_t others = allowed;
  CPU_CLR(processor, &others);
  // Narrowing the set moves the thread at once; widening it again keeps it where it now is.
  if (CPU_COUNT(&others) == 0 || sched_setaffinity(0, sizeof others, &others) != 0) return false;
  sched_setaffinity(0, sizeof allowed, &allowed);
  return true;
}

}  // namespace platform
