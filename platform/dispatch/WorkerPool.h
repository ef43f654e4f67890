#pragma once
// The threads serial queues run on. A queue's thread is a worker: once its queue is gone it waits a
// while for the next queue made (at most 4 wait, 10 s unless set otherwise) and ends after that
// idle time. Starting and ending a thread cost far more than a short-lived queue's work (a
// connection's queue made for one exchange): the stack is mapped and touched again, and unmapping it
// stops every processor the process runs on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace platform {

// Runs `job` on a parked worker, or on a new thread when none is parked; false, with a line in the
// system log and nothing run, when no thread can be started.
bool runOnWorker(std::function<void()> job);

// How many workers wait for a queue now, and their threads (the kernel's ids).
std::size_t parkedWorkersForTesting();
std::vector<int> parkedWorkerThreadsForTesting();
void setWorkerIdleTimeForTesting(std::chrono::milliseconds idle);
// While on, no thread can be had, as when the system's limit is reached and no worker waits.
void setThreadStartFailureForTesting(bool fail);

}  // namespace platform
