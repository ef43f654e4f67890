#include "app/AnalyticsHooks.h"

#include <cstdlib>

#include "analytics/Kwd.h"
#include "analytics/KwdConfig.h"
#include "app/AppHooks.h"

void installAnalyticsHooks(AppHooks& hooks) {
  hooks.startAnalytics = [](const std::string& appKey) {
    if (const char* url = std::getenv("KUILE_ANALYTICS_REPORT_URL"); url != nullptr && *url != '\0') {
      KwdConfig::getInstance().setStatReportURL(std::string(url));
    }
    Kwd::startWithAppkey(appKey);
  };
  hooks.reportAnalyticsAccount = [](const std::string& account) { Kwd::reportJy(account); };
}
