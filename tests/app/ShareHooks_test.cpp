#include "app/ShareHooks.h"

#include "bridges/chat/LmoApi.h"
#include "bridges/messenger/JyApi.h"
#include "platform/share/ShareSheet.h"
#include "platform/ui/AlertView.h"
#include "tests/app/AppFixture.h"

namespace {
using namespace platform;

class ShareHooksTest : public kuile::test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ShareService::resetForTesting();
    AlertView::resetForTesting();
    lumo::LmoApi::resetForTesting();
    jyapi::JyApi::resetForTesting();
    installShareHooks(AppHooks::shared());
  }
  void TearDown() override {
    ShareService::resetForTesting();
    AlertView::resetForTesting();
    lumo::LmoApi::resetForTesting();
    jyapi::JyApi::resetForTesting();
    AppFixture::TearDown();
  }
};

// Without the other apps on the device every bound target fails its share, and the microblog
// target (no client package) answers "not installed".
TEST_F(ShareHooksTest, LaunchBindsTheTargetsToTheBridges) {
  launch();
  EXPECT_EQ(lumo::LmoApi::registeredAppId(), AppSettings::defaults().chatAppId);
  for (int type : {24, 6, 23, 22, 1}) {
    std::optional<ShareResponseState> state;
    std::optional<ShareError> error;
    ShareContent content;
    content.title = "t";
    content.url = "https://kuile.example/";
    ShareService::shared().shareContent(type, content, true,
                                        [&](int, ShareResponseState s, const std::optional<ShareError>& e, bool) {
                                          state = s;
                                          error = e;
                                        });
    ASSERT_TRUE(state) << type;
    EXPECT_EQ(*state, ShareResponseStateFail) << type;
    if (type == 1 || type == 22 || type == 23) {
      EXPECT_EQ(error->code, kShareErrorNotInstalled) << type;
    }
  }
}

TEST_F(ShareHooksTest, UrlsNoTargetKnowsAreNotTaken) {
  launch();
  for (const char* text : {"https://kuile.example/x", "kuile://anything", "lumo0000://oauth?code=1"}) {
    EXPECT_FALSE(delegate->openURL(Application::shared(), Url::parse(text), std::string("other.app"), {})) << text;
  }
}

}  // namespace
