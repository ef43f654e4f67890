#pragma once
// In-process notification centre: observers subscribe to a name (optionally only from one
// sender object) and are called synchronously, on the posting thread, in subscription order.

#include <any>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, or null
  std::any userInfo;             // empty when the sender gives none
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = uint64_t;

  static NotificationCenter& defaultCenter();

  // `object` null: every sender. Returns a token for removeObserver.
  Token addObserver(std::string name, const void* object, Observer observer);
  void removeObserver(Token token);
  void post(const Notification& notification);
  void post(std::string name, const void* object = nullptr, std::any userInfo = {});

  void removeAllForTesting();

 private:
  struct Entry {
    Token token;
    std::string name;
    const void* object;
    Observer observer;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  Token next_ = 1;
};

// Names the platform posts.
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";

}  // namespace platform
