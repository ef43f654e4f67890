/*
 * Holds the scheduled notifications, the id counter and the remote-registration flag in one State
 * per process, made on first use and not written to disk. Everything except defaultTimeZone locks
 * its mutex for the whole body, so calls from several threads take turns.
 */
#include "platform/app/LocalNotifications.h"

#include "platform/fs/AppFolders.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {
struct State {
  std::mutex mutex;
  std::vector<ScheduledNotification> list;
  uint64_t nextId = 1;
  bool remote = false;
};
State& state() {
  static State s;
  return s;
}
}  // namespace

uint64_t LocalNotifications::schedule(ScheduledNotification notification) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  // Overwrites an id the caller filled in. Ids count up from 1 and are not reused after a cancel;
  // only resetForTesting starts over.
  notification.id = s.nextId++;
  s.list.push_back(std::move(notification));
  return s.list.back().id;
}

std::vector<ScheduledNotification> LocalNotifications::scheduled() {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  // A copy made under the lock, so the caller can walk it while others schedule or cancel.
  return s.list;
}

void LocalNotifications::cancel(uint64_t id) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  std::erase_if(s.list, [id](const ScheduledNotification& n) { return n.id == id; });
}

void LocalNotifications::cancelAll() {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  s.list.clear();
}

std::string LocalNotifications::defaultTimeZone() {
  // An empty TZ counts as unset. A leading colon is dropped: ":Europe/Paris" gives "Europe/Paris".
  if (const char* tz = std::getenv("TZ"); tz && *tz) return *tz == ':' ? tz + 1 : tz;
  if (const auto bytes = readFile("/etc/timezone", 256)) {
    const std::string text(bytes->begin(), bytes->end());
    const std::string name = text.substr(0, text.find('\n'));
    if (!name.empty()) return name;
  }
  return "UTC";
}

bool LocalNotifications::isRegisteredForRemoteNotifications() {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  return s.remote;
}

void LocalNotifications::registerForRemoteNotifications() {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  s.remote = true;
}

void LocalNotifications::unregisterForRemoteNotifications() {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  s.remote = false;
}

void LocalNotifications::resetForTesting() {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  s.list.clear();
  s.nextId = 1;
  s.remote = false;
}

}  // namespace platform
