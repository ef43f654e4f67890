#pragma once
// The threads serial queues run on (DispatchQueue.cpp). A queue's thread is a worker: once the
// queue is gone it waits a while for the next queue made (at most a few wait) and ends after that
// idle time, 10 s unless set otherwise. For tests.

#include <chrono>
#include <cstddef>

namespace platform {

// How many workers wait for a queue now.
std::size_t parkedWorkersForTesting();
void setWorkerIdleTimeForTesting(std::chrono::milliseconds idle);

}  // namespace platform
