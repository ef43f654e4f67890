#include "platform/net/HostLookup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

TEST(HostLookup, AnswersWithinTheLimitAndDropsALateAnswer) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  platform::setHostResolverForTesting([&](const std::string& host) -> std::optional<uint32_t> {
    if (host == "quick") return 0x0100007f;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return 0x0200007f;
  });
  EXPECT_EQ(platform::lookupIPv4("quick", std::chrono::seconds(10)), 0x0100007fu);
  EXPECT_EQ(platform::lookupIPv4("slow", std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_EQ(platform::lookupIPv4("", std::chrono::seconds(1)), std::nullopt);
  {
    std::lock_guard guard(m);
    release = true;
  }
  cv.notify_all();
  platform::setHostResolverForTesting(std::nullopt);
}

TEST(HostLookup, SystemResolverReadsNumericAddresses) {
  EXPECT_EQ(platform::lookupIPv4("127.0.0.1", std::chrono::seconds(10)), 0x0100007fu);
  EXPECT_EQ(platform::lookupIPv4("name.invalid", std::chrono::seconds(10)), std::nullopt);
}

}  // namespace
