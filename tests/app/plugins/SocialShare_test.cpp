/*
 * Sends the page's showShare call through the engine and checks the sheet that ShareService then
 * shows, how the page's call is closed, and which alert a failed share raises. A test launches the
 * app, shares, then inspects, presses or cancels the current sheet. Sharing drains the main queue,
 * so work the call posted there is done before the checks. Sheets, share handlers and alerts are
 * reached through static functions and outlive a single step, so the fixture resets their services
 * around each test.
 */
#include "app/plugins/SocialShare.h"

#include "bridges/chat/LmoApi.h"
#include "platform/share/ShareSheet.h"
#include "platform/ui/AlertView.h"
#include "tests/app/AppFixture.h"

namespace {
using namespace platform;

class SocialShareTest : public kuile::test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ShareService::resetForTesting();
    AlertView::resetForTesting();
    lumo::LmoApi::resetForTesting();
  }
  // A test's share handler may hold its locals by reference, as the one filling `got` does, so it
  // must not be called once the test body has ended.
  void TearDown() override {
    ShareService::resetForTesting();
    AlertView::resetForTesting();
    AppFixture::TearDown();
  }
  // Null when no "Share" command exists or it is of another class. The lookup goes through the
  // delegate's view controller, so it comes after launch().
  std::shared_ptr<SocialShare> plugin() {
    return std::dynamic_pointer_cast<SocialShare>(delegate->viewController->getCommandInstance("Share"));
  }
  // The callback ID is fixed to "Share1". A test that needs a second call to be told apart must
  // call the engine itself with another ID.
  void share(Json::Array args) {
    engine()->pageCall("Share1", "Share", "showShare", std::move(args));
    MainQueue::runUntilIdle();
  }
};

TEST_F(SocialShareTest, ShowShareListsTheFourTargetsWithTheContentAndAnswersNothing) {
  launch();
  // Drops what the launch recorded, so the check for no results below concerns this call alone.
  engine()->clearRecords();
  share((Json::Array{Json("Title"), Json("Message"), Json("https://kuile.example/p"),
                     Json("https://kuile.example/i.png")}));

  const auto& sheet = ShareService::shared().currentSheet();
  ASSERT_TRUE(sheet);
  EXPECT_FALSE(sheet->inContainer);  // a phone
  struct Row {
    int type;
    const char* icon;
  };
  // In the order of the sheet, which pressSheetItem's index follows: 0 is type 24, 1 is 6, 2 is 23
  // and 3 is 22.
  const Row rows[] = {{24, "logo_jy.png"}, {6, "logo_morvi.png"}, {23, "logo_lumomoments.png"}, {22, "logo_lumo.png"}};
  ASSERT_EQ(sheet->items.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sheet->items[i].title, ShareService::nameForType(rows[i].type)) << i;
    // The title is compared with the service's own name for the type, so two empty strings would
    // pass that check; this one rules them out.
    EXPECT_FALSE(sheet->items[i].title.empty());
    EXPECT_EQ(sheet->items[i].icon, rows[i].icon) << i;
  }
  const ShareContent& c = *sheet->content;
  EXPECT_EQ(c.title, "Title");
  EXPECT_EQ(c.text, "Message");
  EXPECT_EQ(c.url, "https://kuile.example/p");
  EXPECT_EQ(c.image->url(), "https://kuile.example/i.png");
  // The default text and the description are fixed by the plugin; none of the four arguments
  // supplies them.
  EXPECT_EQ(c.defaultText, "一起奎勒王国吧！");
  EXPECT_EQ(c.description, "--来自掌上奎勒");
  EXPECT_EQ(c.mediaType, ShareMediaTypeNews);
  EXPECT_EQ(sheet->authOptions.authViewStyle, 2);
  EXPECT_TRUE(sheet->authOptions.authManagerViewDelegate);
  EXPECT_FALSE(sheet->authOptions.viewDelegate);
  EXPECT_TRUE(sheet->shareOptions.shareViewDelegate);
  EXPECT_EQ(sheet->shareOptions.oneKeyShareList, ShareService::defaultOneKeyShareList());
  EXPECT_TRUE(engine()->results().empty());  // not even the call's closing while the sheet is up
  EXPECT_EQ(plugin()->shareList().size(), 4u);
}

TEST_F(SocialShareTest, ArgumentsThatAreNotTextsReadAsNoValue) {
  launch();
  // A number, a null and two absent arguments: both kinds give no value, and the sheet is still
  // shown. The image object exists too, only with neither URL nor bytes.
  share((Json::Array{Json(7.0), Json(nullptr)}));
  const auto& sheet = ShareService::shared().currentSheet();
  ASSERT_TRUE(sheet);
  EXPECT_FALSE(sheet->content->title);
  EXPECT_FALSE(sheet->content->text);
  EXPECT_FALSE(sheet->content->url);
  EXPECT_FALSE(sheet->content->image->url());
  EXPECT_FALSE(sheet->content->image->data());
}

TEST_F(SocialShareTest, TabletShowsInTheContainerAnchoredUnderTheWindowTop) {
  DeviceOverrides o;
  o.idiom = UserInterfaceIdiom::Pad;
  // Set before launch(), so that the app already starts as a tablet.
  Device::setOverridesForTesting(o);
  launch();
  share((Json::Array{Json("t")}));
  auto p = plugin();
  ASSERT_TRUE(p);
  ASSERT_TRUE(ShareService::shared().currentSheet());
  EXPECT_TRUE(ShareService::shared().currentSheet()->inContainer);
  // The container holds its anchor weakly, so a null here would mean that nothing else keeps the
  // view alive.
  auto anchor = p->container()->anchorView.lock();
  ASSERT_TRUE(anchor);
  EXPECT_TRUE(anchor->isHidden());
  const double w = delegate->window->bounds().size.width;
  // The anchor starts at 12% of the window's width: 768 wide would give 92.16. The product is a
  // double, narrowed because the macro compares floats.
  EXPECT_FLOAT_EQ(anchor->frame().origin.x, static_cast<float>(0.12 * w));
  EXPECT_EQ(p->container()->arrowDirection, kShareArrowDirectionUp);
}

// The page's callbacks are never called, but its call is closed (one NO_RESULT, nothing kept) once
// the sheet is gone, however it goes; until then nothing is sent.
class SocialShareClosingTest : public SocialShareTest {
 protected:
  // Records are cleared between launch and share, so expectClosedOnce can count results from zero.
  void shareOn(UserInterfaceIdiom idiom) {
    DeviceOverrides o;
    o.idiom = idiom;
    Device::setOverridesForTesting(o);
    launch();
    engine()->clearRecords();
    share((Json::Array{Json("t")}));
  }
  // Drains the queue first, since the closing may be posted to it. The exact count lets a test
  // call this twice to prove that nothing was added in between. A failed ASSERT leaves only this
  // helper, not the test.
  void expectClosedOnce() {
    MainQueue::runUntilIdle();
    const auto results = engine()->results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].callbackId, "Share1");
    EXPECT_EQ(results[0].status, "NO_RESULT");
    EXPECT_FALSE(results[0].keepCallback);
  }
  void expectSheetUpAndNothingSent() {
    ASSERT_TRUE(ShareService::shared().currentSheet());
    EXPECT_TRUE(engine()->results().empty());
  }
};

TEST_F(SocialShareClosingTest, ATargetPressed) {
  shareOn(UserInterfaceIdiom::Phone);
  expectSheetUpAndNothingSent();
  ASSERT_TRUE(ShareService::shared().pressSheetItem(2));
  expectClosedOnce();
}

TEST_F(SocialShareClosingTest, TheSheetCancelledOnATablet) {
  shareOn(UserInterfaceIdiom::Pad);
  expectSheetUpAndNothingSent();
  ShareService::shared().cancelSheet();
  expectClosedOnce();
  ShareService::shared().cancelSheet();  // no sheet: nothing more
  expectClosedOnce();
}

// Neither phone nor tablet: no sheet comes up whose end could close the call later, so it has to
// be closed at once.
TEST_F(SocialShareClosingTest, NoSheetOnThisDevice) {
  shareOn(UserInterfaceIdiom::Unspecified);
  EXPECT_FALSE(ShareService::shared().currentSheet());
  expectClosedOnce();
}

TEST_F(SocialShareTest, AShareSheetReplacedByTheNextClosesTheFirstCallOnly) {
  launch();
  engine()->clearRecords();
  share((Json::Array{Json("first")}));
  // Sent directly rather than through share(), because the two calls need different callback IDs.
  engine()->pageCall("Share2", "Share", "showShare", {Json("second")});
  MainQueue::runUntilIdle();
  ASSERT_EQ(ShareService::shared().currentSheet()->content->title, "second");
  auto results = engine()->results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].callbackId, "Share1");
  EXPECT_EQ(results[0].status, "NO_RESULT");
  // The first sheet's items went with it; pressing the second's closes the second call, once.
  ASSERT_TRUE(ShareService::shared().pressSheetItem(0));
  MainQueue::runUntilIdle();
  results = engine()->results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].callbackId, "Share2");
  EXPECT_EQ(results[1].status, "NO_RESULT");
}

// Pressing a target whose share fails raises the alert: always for 24 and 6, for the chat targets
// only without the chat app (none is registered here).
TEST_F(SocialShareTest, FailedSharesRaiseTheAlertOfTheirTarget) {
  launch();
  // The order here does not matter, as handlers are set by type; the messages below follow the
  // order of the sheet instead.
  for (int type : {24, 6, 22, 23}) {
    ShareService::shared().setShareHandler(type, [](const ShareContent&, ShareDone done) {
      done(ShareResponseStateFail, ShareError{-1, "refused"});
    });
  }
  const char* expected[] = {"请确认是否安装Jy应用。", "请确认是否安装Jy应用。", "请确认是否安装路莫应用。",
                            "请确认是否安装路莫应用。"};
  for (std::size_t i = 0; i < 4; ++i) {
    // Each press takes its sheet down, so every turn shares again, and old alerts are dropped so
    // that exactly one can be expected.
    AlertView::resetForTesting();
    share((Json::Array{Json("t")}));
    ASSERT_TRUE(ShareService::shared().pressSheetItem(i));
    EXPECT_FALSE(ShareService::shared().currentSheet());
    auto shown = AlertView::shownAlerts();
    ASSERT_EQ(shown.size(), 1u) << i;
    EXPECT_EQ(shown[0]->title(), "分享失败：");
    EXPECT_EQ(shown[0]->message(), expected[i]);
    EXPECT_EQ(shown[0]->buttonTitles(), std::vector<std::string>{"知道了"});
  }
  AlertView::resetForTesting();
  // Called directly, since the sheet has no item of these types. The -24 checks that a type's sign
  // is not ignored.
  for (int other : {0, 1, 2, 5, 25, -24}) plugin()->showAlertMsg(other);
  EXPECT_TRUE(AlertView::shownAlerts().empty());
}

TEST_F(SocialShareTest, SuccessfulShareRaisesNoAlertAndHandlerGetsTheContent) {
  launch();
  std::optional<ShareContent> got;
  // `got` is read right after the press without draining the queue, so the handler has to run
  // within pressSheetItem.
  ShareService::shared().setShareHandler(24, [&](const ShareContent& c, ShareDone done) {
    got = c;
    done(ShareResponseStateSuccess, std::nullopt);
  });
  share((Json::Array{Json("T"), Json("M"), Json("https://kuile.example/")}));
  ASSERT_TRUE(ShareService::shared().pressSheetItem(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "T");
  EXPECT_TRUE(AlertView::shownAlerts().empty());
  EXPECT_FALSE(ShareService::shared().pressSheetItem(0));  // the sheet is gone
}

}  // namespace
