#pragma once
// The way into an owner's serial queue for work that uses the owner (work that captures `this`).
// Dropping a queue never waits (rule 7), so such an owner waits for that work in its destructor;
// work handed to it during that wait would land behind it and run on the freed owner. So the
// destructor calls closeAndDrain() first: it shuts the door, then waits for what came through
// before. What is handed in from then on is refused, unrun.

#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/Dispatch.h"

namespace platform {

class QueueDoor {
 public:
  // Makes the serial queue behind the door.
  explicit QueueDoor(std::string label);
  QueueDoor(const QueueDoor&) = delete;
  QueueDoor& operator=(const QueueDoor&) = delete;

  // Posts `work` on the queue; false, the work dropped unrun, once the door is shut.
  bool async(DispatchQueue::Work work);
  // Shuts the door, then returns once the work that came through before has run (a sync onto the
  // queue, whose result it returns: Refused from the queue's own work, which cannot wait for it).
  SyncResult closeAndDrain();
  bool isClosed() const;

  // The queue itself, for work that does not use the owner and for waiting on it.
  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<DispatchQueue> queue_;
  // Held across the check and the post, so that nothing is posted once closeAndDrain has shut it.
  mutable std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace platform
