#pragma once
// Objects a hot path reuses from call to call (a compression state, a scratch buffer, a cache), kept
// for the whole process in a list that a global holds, where a thread_local would keep one per thread.
// A call takes an idle object, or makes one when every object is in use (a nested or concurrent call),
// and gives it back when its lease ends. Objects are never freed: there are as many as calls ever ran
// at once.
//
// Why not thread_local: what a thread keeps is reachable only through that thread, and the leak
// checker at exit does not always scan every live thread. The `ci` build's runtime (clang 14) keeps the
// record of each finished thread made joinable (every std::thread) with its kernel id; once the ids
// wrap (32,768 of them, shared by every process on the machine), a live thread that gets the id of one
// of the process's finished threads is looked up as that finished one and skipped, its stack and TLS
// unscanned. A parked dispatch worker that once compressed was then reported as leaking its zlib
// state. Held here, the objects are reachable from a global at any exit, whichever threads are alive.
//
// The list only grows and is never destroyed (the pool is a constant-initialised global with no
// destructor), so taking walks it without a lock: a busy flag per object.

#include <atomic>
#include <utility>

namespace platform {

template <class T>
class KeptPool {
  struct Slot {
    T value;
    std::atomic<bool> busy{true};  // made for the call that made it
    Slot* next = nullptr;
  };

 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (slot_) slot_->busy.store(false, std::memory_order_release);
    }
    T& operator*() const { return slot_->value; }
    T* operator->() const { return &slot_->value; }

   private:
    friend class KeptPool;
    explicit Lease(Slot* slot) : slot_(slot) {}
    Slot* slot_;
  };

  constexpr KeptPool() = default;
  KeptPool(const KeptPool&) = delete;
  KeptPool& operator=(const KeptPool&) = delete;

  // An idle object (as its last lease left it), or a new one, default-constructed.
  [[nodiscard]] Lease take() {
    for (Slot* s = head_.load(std::memory_order_acquire); s; s = s->next) {
      bool idle = false;
      if (s->busy.compare_exchange_strong(idle, true, std::memory_order_acquire, std::memory_order_relaxed)) {
        return Lease(s);
      }
    }
    auto* made = new Slot;
    made->next = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(made->next, made, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return Lease(made);
  }

 private:
  std::atomic<Slot*> head_{nullptr};
};

}  // namespace platform
