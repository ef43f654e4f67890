/*
 * Checks the process-wide registry of share targets: connecting by type, handing an opened URL to
 * the targets' handlers, and posting user information to observers. The registry outlives a test,
 * so it is reset at the start and again at the end.
 */
#include "platform/share/SharePackage.h"

#include <gtest/gtest.h>

namespace {
using namespace platform;

TEST(SharePackage, TargetsUrlHandOffAndUserInformation) {
  SharePackage::resetForTesting();
  SharePackage& p = SharePackage::shared();
  p.registerApp("0123456789ab");
  p.connectTarget(ShareTypeMessenger, {"1", std::nullopt, std::nullopt, {"A"}});
  p.connectTarget(ShareTypeSocialSpace, {"1", "k", std::nullopt, {}});
  p.connectTarget(ShareTypeMessenger, {"2", std::nullopt, std::nullopt, {"B"}});  // replaces
  ASSERT_EQ(p.connectedTargets().size(), 2u);
  EXPECT_EQ(p.target(ShareTypeMessenger)->settings.appKey, "2");
  EXPECT_EQ(p.target(ShareTypeChatTimeline), nullptr);

  const Url url = *Url::parse("jy123://answer");
  // Two targets are connected, but no handler is set yet, so nobody takes the URL.
  EXPECT_FALSE(p.handleOpenURL(url, std::nullopt, {}, {}));
  std::vector<int> asked;
  p.setUrlHandler(ShareTypeSocialSpace, [&](const Url&, auto&, auto&, auto&) {
    asked.push_back(6);
    return true;
  });
  // This type was never connected. Its handler would add 23 if it were asked, so the exact {6}
  // below shows it is passed over.
  p.setUrlHandler(ShareTypeChatTimeline, [&](const Url&, auto&, auto&, auto&) {
    asked.push_back(23);
    return true;
  });
  EXPECT_TRUE(p.handleOpenURL(url, "com.other", {}, {}));
  EXPECT_EQ(asked, std::vector<int>{6});  // only connected targets, first taker wins

  int owner = 0;
  std::vector<int> types;
  p.addNotificationObserver(kShareUserInfoUpdateNotification, &owner, [&](const Notification& n) {
    types.push_back(std::any_cast<ShareUserInfoUpdate>(n.userInfo).type);
  });
  p.postUserInfoUpdate(ShareTypeMicroblog, {"u1", "nick"});
  // Removal goes by the owner's address. The second post then finds no observer, and types keeps
  // its single entry.
  p.removeNotificationObservers(&owner);
  p.postUserInfoUpdate(ShareTypeMicroblog, {"u1", "nick"});
  EXPECT_EQ(types, std::vector<int>{1});
  SharePackage::resetForTesting();
}

}  // namespace
