#include "platform/notify/NotificationCenter.h"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: work of process-wide queues may still add and remove observers while the
  // exit handlers run.
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, Observer observer) {
  std::lock_guard lock(mutex_);
  const Token t = next_++;
  entries_.push_back({t, std::move(name), object, std::move(observer)});
  return t;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.token == token; });
}

void NotificationCenter::post(const Notification& n) {
  // Copy the matching observers first: an observer may add or remove observers.
  std::vector<Observer> targets;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.name == n.name && (e.object == nullptr || e.object == n.object)) targets.push_back(e.observer);
    }
  }
  for (auto& t : targets) t(n);
}

void NotificationCenter::post(std::string name, const void* object, std::any userInfo) {
  post(Notification{std::move(name), object, std::move(userInfo)});
}

void NotificationCenter::removeAllForTesting() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace platform
