/*
 * Tests the lazily made singleton slot and the Locked value, both under several threads at once.
 * The slot makes its object on the first get, gives that same object to everyone until a reset,
 * and then starts over.
 */
#include "platform/sync/SingletonSlot.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/sync/Locked.h"

namespace {

struct Counted {
  // Shared by all instances and kept between tests, so it counts constructions whichever thread
  // makes them.
  static inline int made = 0;
  Counted() { ++made; }
};

TEST(SingletonSlot, MadeOnceOnFirstUseAndAfreshAfterAReset) {
  Counted::made = 0;  // a repeated run starts afresh
  platform::SingletonSlot<Counted> slot;
  EXPECT_EQ(slot.peek(), nullptr);  // looking makes nothing
  EXPECT_EQ(Counted::made, 0);
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(8);
  // The vector has its full size beforehand and each thread writes only its own element, so the
  // results need no lock.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &slot.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counted::made, 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(slot.peek(), seen[0]);
  slot.reset();
  EXPECT_EQ(slot.peek(), nullptr);
  slot.get();
  EXPECT_EQ(Counted::made, 2);
}

// A destructor may use the singleton again (it then makes a new one): the slot's lock is not held.
TEST(SingletonSlot, TheOldObjectIsDestroyedOutsideTheLock) {
  struct Reentrant {
    platform::SingletonSlot<Reentrant>* slot = nullptr;
    bool again = false;
    ~Reentrant() {
      if (again) slot->get([] { return std::make_unique<Reentrant>(); });
    }
  };
  platform::SingletonSlot<Reentrant> slot;
  auto& first = slot.get();
  first.slot = &slot;
  first.again = true;
  slot.reset();
  // The object in the slot now is the one the old destructor made. Its again is false, so its own
  // destruction makes no further one.
  EXPECT_FALSE(slot.get().again);
}

TEST(Locked, CheckThenSetIsOneStep) {
  platform::Locked<int> value(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // The read and the write happen in one locked call. Done as two, increments would be lost
      // and the sum would fall short of 4 x 1000.
      for (int n = 0; n < 1000; ++n) value.with([](int& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(value.get(), 4000);
}

}  // namespace
