#include "app/AnalyticsHooks.h"

#include <algorithm>
#include <cstdlib>

#include "analytics/Kwd.h"
#include "analytics/Kwd4Ydz.h"
#include "analytics/Kwd4YdzConfig.h"
#include "analytics/KwdConfig.h"
#include "app/AppHooks.h"
#include "openplatform/OpenPlatformAnalytics.h"

namespace {

std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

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

}  // namespace

void installAnalyticsHooks(AppHooks& hooks) {
  if (auto url = setting("KUILE_ANALYTICS_OPENPLATFORM_REPORT_URL")) Kwd4YdzConfig::getInstance().setStatReportURL(url);
  openplatform::OpenPlatformAnalytics::install(std::make_shared<OpenPlatformKwd4Ydz>());
  hooks.startAnalytics = [](const std::string& appKey) {
    if (auto url = setting("KUILE_ANALYTICS_REPORT_URL")) KwdConfig::getInstance().setStatReportURL(url);
    Kwd::startWithAppkey(appKey);
  };
  hooks.reportAnalyticsAccount = [](const std::string& account) { Kwd::reportJy(account); };
}
