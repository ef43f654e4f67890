/*
 * Turns each action report into one GET whose reply nobody waits for, and hands usage events to
 * the current analytics object. The four report entry points all end in send(), which builds the
 * parameters without asking the report switch. The start, API and account calls read the switch
 * anew each time, so a changed policy takes effect from the next call.
 */
#include "openplatform/VkpDataReport.h"

#include <cmath>
#include <limits>

#include "openplatform/ConfigManager.h"
#include "openplatform/OpenPlatformAnalytics.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "openplatform/net/VornexRequest.h"

namespace openplatform {
namespace {

constexpr const char* kDefaultVersion = "ios.SDK.1.8";

// "%d" of the time: truncated toward zero, held to the integer range.
std::string wholeSeconds(double t) {
  // NaN fails both range tests below and would reach the cast, which is undefined for a value an
  // int cannot hold. So 12.9 gives "12", -0.5 gives "0" and 3e9 gives "2147483647".
  if (std::isnan(t)) return "0";
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) return std::to_string(std::numeric_limits<int>::max());
  if (t <= static_cast<double>(std::numeric_limits<int>::min())) return std::to_string(std::numeric_limits<int>::min());
  return std::to_string(static_cast<int>(t));
}

bool send(const std::optional<std::string>& action, const std::optional<std::string>& appid,
          const std::optional<double>& time, const std::optional<std::string>& ver) {
  // Only a missing action fails; an empty string counts as present. A true result says that
  // connect() was called, not that the report arrived.
  if (!action) return false;
  Params params;
  // The list of values ends at the first missing one: without an app id nothing is sent.
  if (appid) {
    params.set("strValue", *appid);
    params.set("nValue", *action);
    params.set("qver", ver ? *ver : std::string(kDefaultVersion));
    // Without a time the key is left out altogether, so an untimed report differs from one that
    // took 0.4 seconds, which carries "0".
    if (time) params.set("elt", wholeSeconds(*time));
    params.set("tag", "0");
  }
  auto request = VornexRequest::getRequestWithParams(params, "GET", {},
                                                     OpenPlatformSettings::current().reportHost + "/report/report");
  // Sent once and forgotten: the exchange runs on without anyone holding the request.
  request->connect();
  return true;
}

bool reportEnabled() { return ConfigManager::GetInstance().isDataReportEnable(); }

}  // namespace

bool VkpDataReport::reportData(int flag, const std::optional<std::string>& action,
                               const std::optional<std::string>& appid, const std::optional<std::string>& ver) {
  // A non-zero flag also returns true, so callers cannot read true as "sent".
  if (flag != 0) return true;
  return reportBonuliData(action, appid, ver);
}

bool VkpDataReport::reportDataWithTime(int flag, const std::optional<std::string>& action,
                                       const std::optional<std::string>& appid, double timeInterval,
                                       const std::optional<std::string>& ver) {
  if (flag != 0) return true;
  return reportBonuliDataWithTime(action, appid, timeInterval, ver);
}

bool VkpDataReport::reportBonuliData(const std::optional<std::string>& action, const std::optional<std::string>& appid,
                                     const std::optional<std::string>& ver) {
  return send(action, appid, std::nullopt, ver);
}

bool VkpDataReport::reportBonuliDataWithTime(const std::optional<std::string>& action,
                                             const std::optional<std::string>& appid, double timeInterval,
                                             const std::optional<std::string>& ver) {
  return send(action, appid, timeInterval, ver);
}

void VkpDataReport::kwdStart(const std::string& appid) {
  if (reportEnabled()) start4ReZevudiv(appid);
}

// Does not check the switch itself; kwdStart does that. The settings go in before the start call
// so that they are in place when it runs. A period of 1440 minutes is one day, and app id "123"
// gives the key "Iydz123".
void VkpDataReport::start4ReZevudiv(const std::string& appid) {
  auto a = OpenPlatformAnalytics::current();
  a->setSendPeriodMinutes(1440);
  a->setReportStrategy(5);
  a->setChannel("ReZevudiv");
  a->startWithAppkey("Iydz" + appid);
}

// Not tied to the policy's switch: the caller's choice is passed on either way.
void VkpDataReport::kwdSetEnable(bool enable) { OpenPlatformAnalytics::current()->setStatEnable(enable); }

void VkpDataReport::kwdReportApi(const std::string& apiName) {
  // Asked for before the switch is read and whatever it says, so reporting that is off does not
  // stop configuration updates from here.
  ConfigManager::GetInstance().updateConfig();
  if (reportEnabled()) OpenPlatformAnalytics::current()->trackCustomEvent("requireApi", {apiName});
}

void VkpDataReport::kwdSetAccount(const std::string& openid) {
  if (reportEnabled()) OpenPlatformAnalytics::current()->reportJy(openid);
}

}  // namespace openplatform
