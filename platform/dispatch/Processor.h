#pragma once
// Where the calling thread runs. A queue fed by a busy thread can be woken on that thread's
// processor and wait there behind it while others idle: the kernel wakes a thread where its waker
// runs, and looks for an idle processor only among those it knows share a cache, which on some
// virtual machines is none. leaveProcessor lets such a thread step off.

namespace platform {

// The processor the calling thread runs on now; -1 when unknown.
int currentProcessor();

// Moves the calling thread off `processor` onto another of those it may run on, and leaves the set
// it may run on as it was. Returns the processor it moved onto; -1 when there is no other or the
// move failed.
int leaveProcessor(int processor);

}  // namespace platform
