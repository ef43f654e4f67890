#pragma once
// Shared set-up of the chat bridge's tests: a fresh home and shared folder, the system version
// and screen scale chosen per test, and the bridge's process-wide state reset around each test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridges/chat/LmoApi.h"
#include "bridges/chat/LumoApiUtil.h"
#include "platform/app/AppResources.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/PropertyList.h"
#include "tests/support/TempHome.h"

namespace chat_test {

inline void useSystem(const std::string& version, double scale = 2.0) {
  platform::DeviceOverrides o;
  o.systemVersion = version;
  o.screen = platform::Screen{320, 568, scale};
  platform::Device::setOverridesForTesting(o);
  lumo::LumoApiUtil::resetForTesting();
}

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Bundle::resetForTesting();
    platform::AppResources::resetForTesting();
    lumo::LmoApi::resetForTesting();
    useSystem("9.0");
  }
  void TearDown() override {
    platform::Device::resetForTesting();
    lumo::LumoApiUtil::resetForTesting();
    lumo::LmoApi::resetForTesting();
    platform::Bundle::resetForTesting();
    platform::AppResources::resetForTesting();
  }

  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

  // The root dictionary of a pasteboard's "content", written by hand or by the bridge.
  static std::optional<platform::PlistValue::Dictionary> rootOf(const std::string& board) {
    auto pb = board == "-" ? platform::Pasteboard::generalPasteboard()
                           : platform::Pasteboard::pasteboardWithName(board, false);
    if (!pb) return std::nullopt;
    auto data = pb->dataForPasteboardType("content");
    if (!data) return std::nullopt;
    auto root = platform::readPropertyList(*data);
    if (!root || !root->dictionary()) return std::nullopt;
    return *root->dictionary();
  }
  static void putRoot(const std::string& board, const platform::PlistValue::Dictionary& root) {
    auto pb = board == "-" ? platform::Pasteboard::generalPasteboard()
                           : platform::Pasteboard::pasteboardWithName(board, true);
    ASSERT_TRUE(pb);
    EXPECT_TRUE(pb->setPersistent(true));
    auto data = platform::writePropertyList(platform::PlistValue(root), platform::PlistFormat::Binary);
    ASSERT_TRUE(data);
    ASSERT_TRUE(pb->setData(*data, "content"));
  }

  kuile::test::TempHome home_;
};

}  // namespace chat_test
