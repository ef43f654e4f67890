#include "platform/urls/AppUrls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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
  namespace fs = std::filesystem;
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

  // A damaged message in an inbox is dropped; a file not named as a message is someone else's and
  // stays; good messages around them still arrive.
  ASSERT_TRUE(AppUrls::openURL(url("s://one"), "x"));
  const fs::path inbox = AppUrls::folder() / "Inbox" / "com.example.a";
  ASSERT_TRUE(writeFileAtomically(inbox / "00000000000000000001-0000000001-0000000001", std::string_view("junk")));
  for (const char* name : {"00000000000000000001-junk", "kept", "1-2-3-4", "1--2"}) {
    ASSERT_TRUE(writeFileAtomically(inbox / name, std::string_view("someone's"))) << name;
  }
  const auto got = AppUrls::takeInbox("com.example.a");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].url, "s://one");
  EXPECT_FALSE(fs::exists(inbox / "00000000000000000001-0000000001-0000000001"));
  for (const char* name : {"00000000000000000001-junk", "kept", "1-2-3-4", "1--2"}) {
    EXPECT_TRUE(fs::exists(inbox / name)) << name;
  }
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

// The errors each inotify call can answer, as its manual gives them.
std::vector<int> errorsOf(AppUrlReceiver::InotifyCall call) {
  if (call == AppUrlReceiver::InotifyCall::Init) return {EINVAL, EMFILE, ENFILE, ENOMEM};
  return {EACCES, EBADF, EEXIST, EFAULT, EINVAL, ENAMETOOLONG, ENOENT, ENOMEM, ENOSPC, ENOTDIR};
}

// The receiver's wake-ups over its next three looks: each one is a look when it idles. One that spins
// is seen by its thousand wake-ups first.
void expectIdles(const AppUrlReceiver& receiver) {
  const auto before = receiver.activityForTesting();
  AppUrlReceiver::Activity now;
  EXPECT_TRUE(MainQueue::runUntil(
      [&] {
        now = receiver.activityForTesting();
        return now.looks >= before.looks + 3 || now.wakeUps >= before.wakeUps + 1000;
      },
      20s));
  EXPECT_EQ(now.wakeUps - before.wakeUps, now.looks - before.looks) << "wake-ups that were no look";
}

std::string callName(const ::testing::TestParamInfo<AppUrlReceiver::InotifyCall>& info) {
  switch (info.param) {
    case AppUrlReceiver::InotifyCall::Init: return "Init";
    case AppUrlReceiver::InotifyCall::WatchInbox: return "WatchInbox";
    case AppUrlReceiver::InotifyCall::WatchInboxFolder: return "WatchInboxFolder";
    case AppUrlReceiver::InotifyCall::WatchAppUrlsFolder: return "WatchAppUrlsFolder";
  }
  return "?";
}

// A receiver's app, whose delegate records the URLs it hears.
class InotifyRefusedTest : public AppUrlsTest, public ::testing::WithParamInterface<AppUrlReceiver::InotifyCall> {
 protected:
  void SetUp() override {
    AppUrlsTest::SetUp();
    Application::resetForTesting();
    Application::shared().setDelegate(delegate_);
    ASSERT_TRUE(AppUrls::registerMainBundleSchemes());
  }
  void TearDown() override {
    Application::resetForTesting();
    MainQueue::resetForTesting();
    AppUrlsTest::TearDown();
  }
  // Another app opens `sent` in this one, which hears it.
  void hears(const std::string& sent) {
    ASSERT_TRUE(AppUrls::openURL(url(sent), "com.example.chat"));
    EXPECT_TRUE(MainQueue::runUntil([&] { return delegate_->opened.size() == opened_ + 1; }, 20s)) << sent;
    ASSERT_EQ(delegate_->opened.size(), ++opened_);
    EXPECT_EQ(delegate_->opened.back(), sent + " com.example.chat");
  }
  const std::string scheme_{BundleInfo::kChatAppId};
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  size_t opened_ = 0;
};

// Inotify refuses one of its calls, with each error it can answer, at the start or when the inbox is
// watched again after it went (the user's watch limit reached meanwhile, a folder above it that cannot
// be read): the receiver says so, a URL another app puts in the inbox is still heard, and between its
// looks the receiver sleeps. Once inotify takes the watch again, the receiver watches again.
TEST_P(InotifyRefusedTest, AUrlPutInTheInboxIsHeardAndTheReceiverIdlesBetweenLooks) {
  namespace fs = std::filesystem;
  using Call = AppUrlReceiver::InotifyCall;
  const Call call = GetParam();
  for (const bool atStart : {true, false}) {
    if (call == Call::Init && !atStart) continue;  // made once, at the start
    for (const int error : errorsOf(call)) {
      const std::string reason = std::strerror(error);
      SCOPED_TRACE(std::string(atStart ? "at the start: " : "when watched again: ") + reason);
      SystemLogCapture log;
      AppUrlReceiver::refuseInotifyForTesting(AppUrlReceiver::InotifyRefusal{call, error, atStart ? 0 : 1, 20ms});
      auto receiver = AppUrlReceiver::start();
      ASSERT_NE(receiver, nullptr);
      const fs::path inbox = AppUrls::folder() / "Inbox" / receiver->bundleIdentifier();
      const std::string said = atStart ? "app URLs: cannot watch the inbox " + inbox.string() + " (inotify: " + reason +
                                             "); looking into it every 20 ms instead"
                                       : "app URLs: the inbox " + inbox.string() +
                                             " cannot be watched again (inotify: " + reason +
                                             "); looking into it every 20 ms until it can be";
      if (!atStart) {
        ASSERT_TRUE(receiver->watching());
        fs::remove_all(inbox);
      }
      EXPECT_TRUE(MainQueue::runUntil([&] { return linesOf(log.text(), said) == 1; }, 20s)) << log.text();
      EXPECT_FALSE(receiver->watching());
      hears(scheme_ + "://looked-" + std::to_string(opened_));
      expectIdles(*receiver);
      if (!atStart) {
        AppUrlReceiver::refuseInotifyForTesting(std::nullopt);
        const std::string again = "app URLs: the inbox " + inbox.string() + " is watched again";
        EXPECT_TRUE(MainQueue::runUntil([&] { return linesOf(log.text(), again) == 1; }, 20s)) << log.text();
        EXPECT_TRUE(receiver->watching());
        hears(scheme_ + "://heard-" + std::to_string(opened_));
      }
      receiver.reset();
      AppUrlReceiver::refuseInotifyForTesting(std::nullopt);
      EXPECT_EQ(linesOf(log.text(), said), 1u) << log.text();
      // One case's fault says enough: the others would each wait out their bounds.
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachCall, InotifyRefusedTest,
                         ::testing::Values(AppUrlReceiver::InotifyCall::Init, AppUrlReceiver::InotifyCall::WatchInbox,
                                           AppUrlReceiver::InotifyCall::WatchInboxFolder,
                                           AppUrlReceiver::InotifyCall::WatchAppUrlsFolder),
                         callName);

// Something other than a folder of ours where the inbox should be made: the start names the inbox
// and the system's reason, and no receiver runs.
TEST_F(AppUrlsTest, AnInboxThatCannotBeMadeIsNamedWithTheReason) {
  namespace fs = std::filesystem;
  const fs::path inboxes = AppUrls::folder() / "Inbox";
  struct Case {
    const char* what;
    std::function<void(const fs::path& inbox)> make;
    std::string reason;
    std::string said = "cannot make the inbox";
  } cases[] = {
      {"a file", [](const fs::path& at) { ASSERT_TRUE(writeFileAtomically(at, std::string_view("x"))); },
       "it is not a folder"},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << std::strerror(errno); },
       "it is not a folder"},
      {"a link loop", [](const fs::path& at) { fs::create_symlink(at.filename(), at); }, std::strerror(ELOOP)},
      {"under a file",
       [&](const fs::path&) {
         fs::remove_all(inboxes);
         ASSERT_TRUE(writeFileAtomically(inboxes, std::string_view("x")));
       },
       std::strerror(ENOTDIR)},
      // Permission bits do not stop root: a read-only mount does (MachineBoundaryE2E.EachFolderReadOnly).
      {"in a folder it cannot write into",
       [&](const fs::path&) { fs::permissions(inboxes, fs::perms::owner_read | fs::perms::owner_exec); },
       std::strerror(EACCES)},
      {"a folder it cannot write into",
       [&](const fs::path& at) {
         ASSERT_TRUE(ensureDirectory(at));
         fs::permissions(at, fs::perms::owner_read | fs::perms::owner_exec);
       },
       std::strerror(EACCES), "cannot write into the inbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool byPermissions = std::string(c.what).find("cannot write") != std::string::npos;
    if (byPermissions && ::geteuid() == 0) continue;
    std::error_code ec;
    fs::remove_all(inboxes, ec);
    ASSERT_TRUE(ensureDirectory(inboxes));
    const std::string id = "com.example.obstacle";
    c.make(inboxes / id);
    SystemLogCapture log;
    EXPECT_EQ(AppUrlReceiver::start(id), nullptr);
    EXPECT_NE(log.text().find("app URLs: " + c.said + " " + (inboxes / id).string() + " (" + c.reason +
                              "); other apps cannot open this one\n"),
              std::string::npos)
        << log.text();
    fs::permissions(inboxes, fs::perms::owner_all, ec);
    fs::permissions(inboxes / id, fs::perms::owner_all, ec);
  }
  std::error_code ec;
  fs::remove_all(inboxes, ec);
}

// A wait longer than the clock can count (a caller's "for ever") or shorter than nothing: what waits
// is taken, and an empty inbox ends the short one at once.
TEST_F(AppUrlsTest, AWaitOfAnyLengthTakesWhatWaits) {
  ASSERT_TRUE(AppUrls::registerSchemes("com.example.me", {"mine"}));
  for (const auto timeout : {std::chrono::milliseconds(10'000'000'000'000), std::chrono::milliseconds::max(),
                             std::chrono::milliseconds::min(), std::chrono::milliseconds(-1)}) {
    SCOPED_TRACE(timeout.count());
    ASSERT_TRUE(AppUrls::openURL(url("mine://waiting"), "com.example.peer"));
    const auto got = AppUrls::waitForInbox("com.example.me", timeout);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].url, "mine://waiting");
  }
  for (const auto timeout : {std::chrono::milliseconds::min(), std::chrono::milliseconds(0)}) {
    EXPECT_TRUE(AppUrls::waitForInbox("com.example.me", timeout).empty());
  }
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

  // A wait for longer than its clock counts takes what waits; a timeout that is no number is refused.
  for (const char* timeout : {"10000000000000", "9223372036854775807"}) {
    ASSERT_TRUE(AppUrls::openURL(url("peer://again"), "com.example.me"));
    out.clear();
    EXPECT_EQ(home_.runSecondApp({"url-wait", "com.example.peer", timeout}, &out), 0) << timeout;
    EXPECT_EQ(out, "peer://again com.example.me\n") << timeout;
  }
  for (const char* timeout : {"soon", "-1", "99999999999999999999"}) {
    EXPECT_EQ(home_.runSecondApp({"url-wait", "com.example.peer", timeout}), 2) << timeout;
  }
  // The other commands that wait for a URL read their timeouts alike, before they do anything.
  const std::vector<std::vector<std::string>> waiting = {
      {"space-request", "mine", "plain", "soon"},
      {"opsso-serve", "1", "-", "soon", "2"},
      {"opbrowser-serve", "1", "example.com", "soon"},
      {"opspace-serve", "1", "soon", "3", "none"},
      {"quicklogin-provide", "com.example.peer", "127.0.0.1", "1", "00", "1", "x", "soon"},
  };
  for (const auto& command : waiting) {
    EXPECT_EQ(home_.runSecondApp(command, &out), 2) << command[0];
  }
  EXPECT_TRUE(AppUrls::takeInbox("com.example.me").empty());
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
