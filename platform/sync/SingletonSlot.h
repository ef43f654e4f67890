#pragma once
// The slot of a process-wide object that is made on first use and that tests can drop, so the next
// use makes a fresh one. The object is destroyed outside the slot's lock, so its destructor may use
// other singletons (or this one's accessor, which then makes a new object).

#include <memory>
#include <mutex>
#include <utility>

namespace platform {

template <class T>
class SingletonSlot {
 public:
  // The object, made by `make()` (default: T's default constructor) when the slot is empty. The
  // reference stays valid until reset().
  template <class Make>
  T& get(Make&& make) {
    std::lock_guard lock(mutex_);
    if (!object_) object_ = std::forward<Make>(make)();
    return *object_;
  }
  T& get() {
    return get([] { return std::make_unique<T>(); });
  }
  // The object when one has been made, else nullptr; makes nothing.
  T* peek() {
    std::lock_guard lock(mutex_);
    return object_.get();
  }
  // Empties the slot (for tests).
  void reset() {
    std::unique_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::move(object_);
    }
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<T> object_;
};

}  // namespace platform
