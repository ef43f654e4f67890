#include "platform/net/HostLookup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

TEST(HostLookup, AnswersWithinTheLimitAndDropsALateAnswer) {
  // The late lookup's thread outlives this test: what it waits on is shared with it, not borrowed.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  platform::setHostResolverForTesting([gate](const std::string& host) -> std::optional<uint32_t> {
    if (host == "quick") return 0x0100007f;
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->release; });
    return 0x0200007f;
  });
  EXPECT_EQ(platform::lookupIPv4("quick", std::chrono::seconds(10)), 0x0100007fu);
  EXPECT_EQ(platform::lookupIPv4("slow", std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_EQ(platform::lookupIPv4("", std::chrono::seconds(1)), std::nullopt);
  {
    std::lock_guard guard(gate->m);
    gate->release = true;
  }
  gate->cv.notify_all();
  platform::setHostResolverForTesting(std::nullopt);
}

TEST(HostLookup, SystemResolverReadsNumericAddresses) {
  EXPECT_EQ(platform::lookupIPv4("127.0.0.1", std::chrono::seconds(10)), 0x0100007fu);
  EXPECT_EQ(platform::lookupIPv4("name.invalid", std::chrono::seconds(10)), std::nullopt);
}

}  // namespace
