/*
 * Guards a serial queue with a flag that, once set, turns new work away.
 */
#include "platform/dispatch/QueueDoor.h"

#include <utility>

namespace platform {

QueueDoor::QueueDoor(std::string label) : queue_(DispatchQueue::create(std::move(label))) {}

bool QueueDoor::async(DispatchQueue::Work work) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_->async(std::move(work));
  return true;
}

SyncResult QueueDoor::closeAndDrain() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // The lock is released first: queued work calling async() would otherwise block on it while this
  // waits.
  return queue_->sync([] {});
}

bool QueueDoor::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace platform
