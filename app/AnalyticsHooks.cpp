#include "app/AnalyticsHooks.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "analytics/Kwd.h"
#include "analytics/Kwd4Ydz.h"
#include "analytics/Kwd4YdzConfig.h"
#include "analytics/KwdConfig.h"
#include "app/AppHooks.h"
#include "openplatform/OpenPlatformAnalytics.h"
#include "platform/app/Application.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/settings/Settings.h"
#include "platform/web/WebContainerViewController.h"

namespace {

// The open-platform client's action reports, on the open-platform analytics build.
class OpenPlatformKwd4Ydz final : public openplatform::OpenPlatformAnalytics {
 public:
  void setSendPeriodMinutes(int minutes) override {
    Kwd4YdzConfig::getInstance().setSendPeriodMinutes(static_cast<uint32_t>(std::max(minutes, 0)));
  }
  void setReportStrategy(int strategy) override { Kwd4YdzConfig::getInstance().setReportStrategy(strategy); }
  void setChannel(const std::string& channel) override { Kwd4YdzConfig::getInstance().setChannel(channel); }
  void setStatEnable(bool enable) override { Kwd4YdzConfig::getInstance().setStatEnable(enable); }
  void startWithAppkey(const std::string& appKey) override { Kwd4Ydz::startWithAppkey(appKey); }
  void trackCustomEvent(const std::string& eventId, const std::vector<std::string>& args) override {
    platform::Json::Array array(args.begin(), args.end());
    Kwd4Ydz::trackCustomEvent(eventId, array);
  }
  void reportJy(const std::string& account) override { Kwd4Ydz::reportJy(account); }
};

void releaseStoreOnFirstPageOrBackground() {
  auto& center = platform::NotificationCenter::defaultCenter();
  using Token = platform::NotificationCenter::Token;
  // Main thread: pages load and the app's state changes there.
  auto tokens = std::make_shared<std::vector<Token>>();
  auto release = [tokens](const platform::Notification&) {
    Kwd::releaseStore();
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const Token token : std::exchange(*tokens, {})) center.removeObserver(token);
  };
  tokens->push_back(center.addObserver(platform::kWebContainerPageDidLoadNotification, nullptr, release));
  tokens->push_back(center.addObserver(platform::kApplicationDidEnterBackgroundNotification, nullptr, release));
}

}  // namespace

void installAnalyticsHooks(AppHooks& hooks) {
  if (auto url = platform::setting("KUILE_ANALYTICS_OPENPLATFORM_REPORT_URL"))
    Kwd4YdzConfig::getInstance().setStatReportURL(url);
  openplatform::OpenPlatformAnalytics::install(std::make_shared<OpenPlatformKwd4Ydz>());
  hooks.startAnalytics = [](const std::string& appKey) {
    if (auto url = platform::setting("KUILE_ANALYTICS_REPORT_URL")) KwdConfig::getInstance().setStatReportURL(url);
    // The client starts now (its key, the launch's session and its time); its store work (opening
    // the database, the launch's events committed with their flushes, the upload of stored
    // events) waits until the first page has loaded, so none of it stands in that page's way. A
    // page that fails ends in the error page, which loads; leaving for the background, where the
    // system may end the app without notice, and the app's end (Kwd) let it go as well.
    releaseStoreOnFirstPageOrBackground();
    Kwd::holdStoreUntilReleased();
    Kwd::startWithAppkey(appKey);
  };
  hooks.reportAnalyticsAccount = [](const std::string& account) { Kwd::reportJy(account); };
}
