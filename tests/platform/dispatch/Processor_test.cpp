#include "platform/dispatch/Processor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace kuile::test {
namespace {

bool sameSet(const cpu_set_t& a, const cpu_set_t& b) { return CPU_EQUAL(&a, &b); }

// Run on a thread of its own: the move must not leave the test runner's thread narrowed.
TEST(Processor, LeavingMovesTheThreadOffAndKeepsTheSetItMayRunOn) {
  std::thread([] {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const int here = platform::currentProcessor();
    ASSERT_GE(here, 0);
    if (CPU_COUNT(&before) < 2) {
      EXPECT_EQ(platform::leaveProcessor(here), -1);
      GTEST_SKIP() << "one processor only";
    }
    // Where the thread runs after the call is the scheduler's to change again at once on a busy
    // machine; where it went is what the call itself saw.
    const int there = platform::leaveProcessor(here);
    ASSERT_GE(there, 0);
    EXPECT_NE(there, here);
    EXPECT_TRUE(CPU_ISSET(there, &before));
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(sameSet(before, after));
  }).join();
}

TEST(Processor, AProcessorTheThreadMayNotRunOnIsNotLeft) {
  std::thread([] {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int outside = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && outside < 0; ++cpu) {
      if (!CPU_ISSET(cpu, &before)) outside = cpu;
    }
    EXPECT_EQ(platform::leaveProcessor(outside), -1);
    EXPECT_EQ(platform::leaveProcessor(-1), -1);
    EXPECT_EQ(platform::leaveProcessor(CPU_SETSIZE), -1);
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(sameSet(before, after));
  }).join();
}

}  // namespace
}  // namespace kuile::test
