#include "platform/urls/AppUrls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/Application.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "tests/support/Bounded.h"
#include "tests/support/FileStamps.h"
#include "tests/support/TempHome.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

Url url(const std::string& text) { return *Url::parse(text); }

class AppUrlsTest : public ::testing::Test {
 protected:
  void SetUp() override { Bundle::resetForTesting(); }
  void TearDown() override {
    AppUrlReceiver::refuseWatchForTesting(std::nullopt);
    Bundle::resetForTesting();
  }
  kuile::test::TempHome home_;
};

TEST_F(AppUrlsTest, RegisteredSchemesOpenInTheirAppCaseInsensitively) {
  EXPECT_FALSE(AppUrls::canOpenURL(url("lumova://app/x/")));
  ASSERT_TRUE(AppUrls::registerSchemes("com.example.chat", {"lumova", "Lumo"}));
  EXPECT_TRUE(AppUrls::canOpenURL(url("LUMOVA://app/x/")));
  EXPECT_TRUE(AppUrls::canOpenURL(url("lumo://")));
  EXPECT_EQ(AppUrls::appForScheme("LUMO"), "com.example.chat");
  EXPECT_FALSE(AppUrls::canOpenURL(url("other://x")));

  ASSERT_TRUE(AppUrls::openURL(url("lumova://app/x/sendreq/?"), "com.example.me"));
  ASSERT_TRUE(AppUrls::openURL(url("lumo://second")));
  EXPECT_FALSE(AppUrls::openURL(url("other://x")));
  const auto got = AppUrls::takeInbox("com.example.chat");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].url, "lumova://app/x/sendreq/?");
  EXPECT_EQ(got[0].sourceApplication, "com.example.me");
  EXPECT_EQ(got[1].url, "lumo://second");
  EXPECT_EQ(got[1].sourceApplication, Bundle::main().identifier);  // the running app is the source
  EXPECT_TRUE(AppUrls::takeInbox("com.example.chat").empty());

  // A later app takes a scheme over; removing an app drops its schemes.
  ASSERT_TRUE(AppUrls::registerSchemes("com.example.other", {"lumo"}));
  EXPECT_EQ(AppUrls::appForScheme("lumo"), "com.example.other");
  ASSERT_TRUE(AppUrls::unregisterApp("com.example.chat"));
  EXPECT_FALSE(AppUrls::canOpenURL(url("lumova://")));
  EXPECT_TRUE(AppUrls::canOpenURL(url("lumo://")));
}

TEST_F(AppUrlsTest, BadNamesAndDamagedFilesAreRefusedNotFatal) {
  for (const char* id : {"", ".", "..", "a/b", "../x", "a b"}) {
    EXPECT_FALSE(AppUrls::isValidBundleIdentifier(id)) << id;
    EXPECT_FALSE(AppUrls::registerSchemes(id, {"s"})) << id;
    EXPECT_TRUE(AppUrls::takeInbox(id).empty()) << id;
  }
  EXPECT_FALSE(AppUrls::registerSchemes("com.example.a", {"1bad"}));
  EXPECT_FALSE(AppUrls::registerSchemes("com.example.a", {"ba d"}));

  // A damaged scheme table reads as empty, and registration rewrites it.
  ASSERT_TRUE(ensureDirectory(AppUrls::folder()));
  ASSERT_TRUE(writeFileAtomically(AppUrls::folder() / "Schemes", std::string_view("not a plist")));
  EXPECT_FALSE(AppUrls::canOpenURL(url("s://")));
  ASSERT_TRUE(AppUrls::registerSchemes("com.example.a", {"s"}));
  EXPECT_TRUE(AppUrls::canOpenURL(url("s://")));

  // Junk in an inbox is dropped; good messages around it still arrive.
  ASSERT_TRUE(AppUrls::openURL(url("s://one"), "x"));
  ASSERT_TRUE(writeFileAtomically(AppUrls::folder() / "Inbox" / "com.example.a" / "00000000000000000001-junk",
                                  std::string_view("junk")));
  const auto got = AppUrls::takeInbox("com.example.a");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].url, "s://one");
}

class RecordingDelegate : public ApplicationDelegate {
 public:
  bool openURL(Application&, const std::optional<Url>& url, const std::optional<std::string>& source,
               const std::any&) override {
    opened.push_back((url ? url->absoluteString() : "?") + " " + source.value_or("-"));
    return true;
  }
  std::vector<std::string> opened;
};

TEST_F(AppUrlsTest, TheReceiverReplaysWaitingAndArrivingUrlsThroughTheApplication) {
  Application::resetForTesting();
  auto delegate = std::make_shared<RecordingDelegate>();
  Application::shared().setDelegate(delegate);
  ASSERT_TRUE(AppUrls::registerMainBundleSchemes());
  ASSERT_TRUE(AppUrls::canOpenURL(url(std::string(BundleInfo::kChatAppId) + "://oauth?code=1")));
  ASSERT_TRUE(AppUrls::openURL(url(std::string(BundleInfo::kChatAppId) + "://early"), "com.example.chat"));

  auto receiver = AppUrlReceiver::start();
  ASSERT_NE(receiver, nullptr);
  EXPECT_TRUE(MainQueue::runUntil([&] { return delegate->opened.size() == 1; }, 20s));
  ASSERT_TRUE(AppUrls::openURL(url(std::string(BundleInfo::kChatAppId) + "://late"), "com.example.chat"));
  EXPECT_TRUE(MainQueue::runUntil([&] { return delegate->opened.size() == 2; }, 20s));
  receiver.reset();
  ASSERT_EQ(delegate->opened.size(), 2u);
  EXPECT_EQ(delegate->opened[0], std::string(BundleInfo::kChatAppId) + "://early com.example.chat");
  EXPECT_EQ(delegate->opened[1], std::string(BundleInfo::kChatAppId) + "://late com.example.chat");
  Application::resetForTesting();
  MainQueue::resetForTesting();
}

// At the user's limit of inotify instances the receiver cannot watch: the start says so, and the
// inbox is still read, by looking into it every second.
TEST_F(AppUrlsTest, WithoutAWatchTheReceiverSaysSoAndStillHearsArrivingUrls) {
  Application::resetForTesting();
  auto delegate = std::make_shared<RecordingDelegate>();
  Application::shared().setDelegate(delegate);
  ASSERT_TRUE(AppUrls::registerMainBundleSchemes());
  const std::string scheme(BundleInfo::kChatAppId);
  ASSERT_TRUE(AppUrls::openURL(url(scheme + "://early"), "com.example.chat"));

  SystemLogCapture log;
  AppUrlReceiver::refuseWatchForTesting(AppUrlReceiver::kLookEvery);
  auto receiver = AppUrlReceiver::start();
  AppUrlReceiver::refuseWatchForTesting(std::nullopt);
  ASSERT_NE(receiver, nullptr);
  EXPECT_FALSE(receiver->watching());
  EXPECT_NE(log.text().find("app URLs: cannot watch the inbox " +
                            (AppUrls::folder() / "Inbox" / receiver->bundleIdentifier()).string() +
                            " (inotify: Too many open files); looking into it every 1000 ms instead\n"),
            std::string::npos)
      << log.text();

  EXPECT_TRUE(MainQueue::runUntil([&] { return delegate->opened.size() == 1; }, 20s));
  // Opened while the receiver runs: only a look finds it.
  ASSERT_TRUE(AppUrls::openURL(url(scheme + "://late"), "com.example.chat"));
  EXPECT_TRUE(MainQueue::runUntil([&] { return delegate->opened.size() == 2; }, 20s));
  receiver.reset();
  ASSERT_EQ(delegate->opened.size(), 2u);
  EXPECT_EQ(delegate->opened[0], scheme + "://early com.example.chat");
  EXPECT_EQ(delegate->opened[1], scheme + "://late com.example.chat");
  Application::resetForTesting();
  MainQueue::resetForTesting();
}

// The receiver that looks ends at once when destroyed, not at its next look (an hour away here).
TEST_F(AppUrlsTest, AReceiverThatLooksEndsWithoutWaitingForItsNextLook) {
  AppUrlReceiver::refuseWatchForTesting(std::chrono::hours(1));
  auto receiver = AppUrlReceiver::start();
  AppUrlReceiver::refuseWatchForTesting(std::nullopt);
  ASSERT_NE(receiver, nullptr);
  ASSERT_FALSE(receiver->watching());
  EXPECT_EQ(receiver->lookEvery(), std::chrono::hours(1));
  EXPECT_TRUE(kuile::test::goesWithin(std::shared_ptr<AppUrlReceiver>(std::move(receiver)), 60s));
  MainQueue::resetForTesting();
}

// How many times `line` (a whole line) is in `text`.
size_t linesOf(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') ++n;
  }
  return n;
}

// The inbox goes while the receiver runs, in each way a person or another program can take it:
// removed, moved away, or with the folder above it removed or moved away. The receiver, watching
// or looking, makes it again owner-only (watched anew when it was watching), says so, and a URL
// another app opens afterwards is heard.
TEST_F(AppUrlsTest, AnInboxThatGoesWhileTheReceiverRunsIsMadeAgainAndAUrlOpenedAfterIsHeard) {
  namespace fs = std::filesystem;
  Application::resetForTesting();
  auto delegate = std::make_shared<RecordingDelegate>();
  Application::shared().setDelegate(delegate);
  ASSERT_TRUE(AppUrls::registerMainBundleSchemes());
  const std::string scheme(BundleInfo::kChatAppId);
  const fs::path aside = home_.root() / "aside";
  ASSERT_TRUE(ensureDirectory(aside));
  size_t opened = 0;
  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watching" : "looking");
    SystemLogCapture log;
    if (!watch) AppUrlReceiver::refuseWatchForTesting(100ms);
    auto receiver = AppUrlReceiver::start();
    AppUrlReceiver::refuseWatchForTesting(std::nullopt);
    ASSERT_NE(receiver, nullptr);
    ASSERT_EQ(receiver->watching(), watch);
    const fs::path inbox = AppUrls::folder() / "Inbox" / receiver->bundleIdentifier();
    const std::string madeAgain =
        "app URLs: the inbox " + inbox.string() + " went away; made it again" + (watch ? " and watching it" : "");
    const std::string tag = watch ? "w" : "l";
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"removed", [&] { fs::remove_all(inbox); }},
        {"moved away", [&] { fs::rename(inbox, aside / (tag + "-inbox")); }},
        {"its folder removed",
         [&] {
           // Moved aside first, so that nothing the receiver makes meanwhile stands in the removal's way.
           fs::rename(inbox.parent_path(), aside / (tag + "-removed"));
           fs::remove_all(aside / (tag + "-removed"));
         }},
        {"its folder moved away", [&] { fs::rename(inbox.parent_path(), aside / (tag + "-kept")); }},
    };
    for (size_t i = 0; i < ways.size(); ++i) {
      SCOPED_TRACE(ways[i].first);
      ways[i].second();
      EXPECT_TRUE(MainQueue::runUntil([&] { return linesOf(log.text(), madeAgain) == i + 1; }, 20s)) << log.text();
      EXPECT_EQ(receiver->watching(), watch);
      for (const fs::path& made : {inbox, inbox.parent_path()}) EXPECT_EQ(kuile::test::modeOf(made), 0700u) << made;
      const std::string sent = scheme + "://after-" + tag + std::to_string(i);
      ASSERT_TRUE(AppUrls::openURL(url(sent), "com.example.chat"));
      EXPECT_TRUE(MainQueue::runUntil([&] { return delegate->opened.size() == opened + 1; }, 20s));
      ASSERT_EQ(delegate->opened.size(), ++opened);
      EXPECT_EQ(delegate->opened.back(), sent + " com.example.chat");
    }
    receiver.reset();
    EXPECT_EQ(linesOf(log.text(), madeAgain), ways.size()) << log.text();
  }
  Application::resetForTesting();
  MainQueue::resetForTesting();
}

// A file takes the inbox's name while the receiver runs (swapped in, in one step): the receiver
// cannot make the inbox again and says so once, looks for it until the file is gone, says it is
// back (watched again when it was watching), and a URL another app opens then is heard.
TEST_F(AppUrlsTest, AnInboxAFileTookTheNameOfIsSaidOnceAndHeardAgainOnceTheFileGoes) {
  namespace fs = std::filesystem;
  Application::resetForTesting();
  auto delegate = std::make_shared<RecordingDelegate>();
  Application::shared().setDelegate(delegate);
  ASSERT_TRUE(AppUrls::registerMainBundleSchemes());
  const std::string scheme(BundleInfo::kChatAppId);
  size_t opened = 0;
  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watching" : "looking");
    SystemLogCapture log;
    if (!watch) AppUrlReceiver::refuseWatchForTesting(100ms);
    auto receiver = AppUrlReceiver::start();
    AppUrlReceiver::refuseWatchForTesting(std::nullopt);
    ASSERT_NE(receiver, nullptr);
    const fs::path inbox = AppUrls::folder() / "Inbox" / receiver->bundleIdentifier();
    const fs::path file = home_.root() / (watch ? "w-file" : "l-file");
    ASSERT_TRUE(writeFileAtomically(file, std::string_view("not a folder")));
    ASSERT_EQ(::renameat2(AT_FDCWD, inbox.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
    const std::string every = watch ? "1000" : "100";
    const std::string gone = "app URLs: the inbox " + inbox.string() +
                             " went away and cannot be made again (it is not a folder); looking for it every " + every +
                             " ms until it can be";
    EXPECT_TRUE(MainQueue::runUntil([&] { return linesOf(log.text(), gone) == 1; }, 20s)) << log.text();
    EXPECT_FALSE(receiver->watching());
    // Meanwhile no app can open this one: the inbox is no folder.
    EXPECT_FALSE(AppUrls::openURL(url(scheme + "://meanwhile"), "com.example.chat"));

    ASSERT_TRUE(fs::remove(inbox));
    const std::string back =
        "app URLs: the inbox " + inbox.string() + " is back" + (watch ? "; watching it again" : "");
    EXPECT_TRUE(MainQueue::runUntil([&] { return linesOf(log.text(), back) == 1; }, 20s)) << log.text();
    EXPECT_EQ(receiver->watching(), watch);
    EXPECT_EQ(kuile::test::modeOf(inbox), 0700u);
    const std::string sent = scheme + "://after-the-file-" + every;
    ASSERT_TRUE(AppUrls::openURL(url(sent), "com.example.chat"));
    EXPECT_TRUE(MainQueue::runUntil([&] { return delegate->opened.size() == opened + 1; }, 20s));
    ASSERT_EQ(delegate->opened.size(), ++opened);
    EXPECT_EQ(delegate->opened.back(), sent + " com.example.chat");
    receiver.reset();
    EXPECT_EQ(linesOf(log.text(), gone), 1u) << log.text();
  }
  Application::resetForTesting();
  MainQueue::resetForTesting();
}

TEST_F(AppUrlsTest, CrossProcessAnotherAppOpensOursAndWaitsForOurAnswer) {
  ASSERT_TRUE(AppUrls::registerSchemes("com.example.me", {"mine"}));
  // The other app registers, and we see its scheme.
  ASSERT_EQ(home_.runSecondApp({"url-register", "com.example.peer", "peer"}), 0);
  EXPECT_TRUE(AppUrls::canOpenURL(url("peer://x")));
  EXPECT_EQ(home_.runSecondApp({"url-can-open", "mine://x"}), 0);
  EXPECT_EQ(home_.runSecondApp({"url-can-open", "nobody://x"}), 1);

  ASSERT_EQ(home_.runSecondApp({"url-open", "com.example.peer", "mine://answer?code=a%3D"}), 0);
  const auto got = AppUrls::waitForInbox("com.example.me", 20s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].url, "mine://answer?code=a%3D");
  EXPECT_EQ(got[0].sourceApplication, "com.example.peer");

  // It waits while we open; what it printed names us as the source.
  const pid_t waiter = home_.startSecondApp({"url-wait", "com.example.peer", "20000"});
  ASSERT_GT(waiter, 0);
  ASSERT_TRUE(AppUrls::openURL(url("peer://hello"), "com.example.me"));
  EXPECT_EQ(kuile::test::waitProcess(waiter), 0);
  std::string out;
  EXPECT_EQ(home_.runSecondApp({"url-wait", "com.example.peer", "0"}, &out), 1);  // taken once
}

TEST_F(AppUrlsTest, CrossProcessARegistrationTheTableHoldsWritesNothingAndAChangeReachesTheOtherApp) {
  ASSERT_TRUE(AppUrls::registerSchemes("com.example.me", {"mine", "also"}));
  const auto schemes = AppUrls::folder() / "Schemes";
  const auto written = kuile::test::fileStamp(schemes);
  ASSERT_TRUE(written);
  const uint64_t flushes = diskFlushCount();

  // Every start registers again what the table holds; the other app does the same for its own.
  ASSERT_TRUE(AppUrls::registerSchemes("com.example.me", {"MINE", "also"}));
  ASSERT_TRUE(AppUrls::registerSchemes("com.example.me", {"also"}));
  ASSERT_TRUE(AppUrls::unregisterApp("com.example.nobody"));
  EXPECT_EQ(home_.runSecondApp({"url-register", "com.example.me", "mine"}), 0);
  EXPECT_EQ(kuile::test::fileStamp(schemes), written);
  EXPECT_EQ(diskFlushCount(), flushes);

  // A change is written, durably, and the other app reads it.
  ASSERT_TRUE(AppUrls::registerSchemes("com.example.me", {"third"}));
  EXPECT_NE(kuile::test::fileStamp(schemes), written);
  EXPECT_EQ(diskFlushCount(), flushes + 2);
  EXPECT_EQ(home_.runSecondApp({"url-can-open", "third://x"}), 0);
  ASSERT_EQ(home_.runSecondApp({"url-register", "com.example.peer", "also"}), 0);
  EXPECT_EQ(AppUrls::appForScheme("also"), "com.example.peer");
  EXPECT_EQ(AppUrls::appForScheme("mine"), "com.example.me");
  ASSERT_TRUE(AppUrls::unregisterApp("com.example.me"));
  EXPECT_EQ(home_.runSecondApp({"url-can-open", "third://x"}), 1);
  EXPECT_EQ(home_.runSecondApp({"url-can-open", "also://x"}), 0);
}

}  // namespace
