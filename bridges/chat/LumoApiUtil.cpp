/*
 * Supplies the bridge with its URL texts, property-list conversions and questions about the device
 * and the chat app. The URL builders pass a missing app id on as a missing URL, so callers test
 * only the end result. System version and screen scale are looked up once and kept in two
 * unguarded globals, which suits the single calling thread the bridge expects.
 */
#include "bridges/chat/LumoApiUtil.h"

#include <cstdlib>

#include "platform/app/Application.h"
#include "platform/device/DeviceProfile.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/PropertyList.h"
#include "platform/urls/AppUrls.h"

namespace lumo {
namespace {

// Anything below 0.1 means the version has not been read yet.
double gSystemVersion = 0;
// -1 means not measured yet; afterwards it is 1 or 2.
int gScreenScale = -1;

bool present(const Text& t) { return t && !t->empty(); }

}  // namespace

// A text that does not parse as a URL is answered with false, the same as one nobody can open.
bool canOpenUrlText(const std::string& url) {
  auto u = platform::Url::parse(url);
  return u && platform::AppUrls::canOpenURL(*u);
}

bool openUrlText(const std::string& url) {
  auto u = platform::Url::parse(url);
  return u && platform::AppUrls::openURL(*u);
}

bool LumoApiUtil::isiOS7plus() {
  if (gSystemVersion < 0.1) {
    const std::string text = platform::Device::systemVersion();
    // strtod stops at the second dot, so "7.1.2" becomes 7.1. Text without a leading number gives
    // 0, which leaves the cache unset and asks again next time.
    gSystemVersion = std::strtod(text.c_str(), nullptr);
  }
  // Comparing with 6.9 lets 7.0 pass without an exact floating-point test.
  return gSystemVersion > 6.9;
}

bool LumoApiUtil::is2xScreen() {
  // Only a scale of exactly 2.0 counts as double.
  if (gScreenScale == -1) gScreenScale = platform::MainScreen::scale() == 2.0 ? 2 : 1;
  return gScreenScale == 2;
}

std::optional<platform::PlistValue> LumoApiUtil::propertyListFromData(const Bytes& data) {
  if (!data) return std::nullopt;
  return propertyListFromData(std::span<const uint8_t>(*data));
}

std::optional<platform::PlistValue> LumoApiUtil::propertyListFromData(std::span<const uint8_t> data) {
  // Empty data is turned away here and never reaches the parser.
  if (data.empty()) return std::nullopt;
  return platform::readPropertyList(data).value;
}

Bytes LumoApiUtil::dataFromPropertyList(const std::optional<platform::PlistValue>& plist) {
  if (!plist) return std::nullopt;
  return platform::writePropertyList(*plist, platform::PlistFormat::Binary).value;
}

Text LumoApiUtil::getLumoUrl(const Text& appId) {
  if (!appId) return std::nullopt;
  return "lumova://app/" + *appId + "/";
}

Text LumoApiUtil::getLumoUrl(const Text& appId, const Text& extraUrl) {
  auto base = getLumoUrl(appId);
  if (base && present(extraUrl)) *base += *extraUrl;
  return base;
}

Text LumoApiUtil::getAppUrl(const Text& appId) {
  if (!appId) return std::nullopt;
  return *appId + "://";
}

bool LumoApiUtil::isAppOpenUrl(std::string_view url, const Text& appId) {
  if (!appId) return false;
  const std::string prefix = *appId + "://";
  // substr stops at the end of a short url, so one shorter than the prefix just compares unequal.
  return url.substr(0, prefix.size()) == prefix;
}

bool LumoApiUtil::isAppInstalledWithCatchException(const Text& appId) {
  return appId && canOpenUrlText(*appId + "://");
}

bool LumoApiUtil::isAppInstalledWithoutCatchException(const Text& appId) {
  return appId && canOpenUrlText(*appId + "://");
}

bool LumoApiUtil::launchApp(const Text& appId) {
  auto url = getAppUrl(appId);
  return url && openUrlText(*url);
}

Text LumoApiUtil::getAppUrlWithPlatformId(const Text& appId) {
  if (!appId) return std::nullopt;
  return *appId + "://platformId=lumo";
}

Text LumoApiUtil::getAppUrlWithPlatformId(const Text& appId, const Text& otherArgs) {
  auto url = getAppUrlWithPlatformId(appId);
  if (url && present(otherArgs)) *url += "/" + *otherArgs;
  return url;
}

bool LumoApiUtil::isLmoAppSupportApi() { return canOpenUrlText("lumo://"); }

Text LumoApiUtil::_internal_getSDKVersion() {
  auto board = platform::Pasteboard::pasteboardWithName("lumo_sdk_infomation", false);
  if (!board) return std::nullopt;
  auto root = propertyListFromData(board->dataForPasteboardType("content"));
  // Each step of the lookup may come up empty, and all of them end in the same missing version.
  if (!root || !root->dictionary()) return std::nullopt;
  const platform::PlistValue* version = root->find("version");
  if (!version || !version->string()) return std::nullopt;
  return *version->string();
}

std::string LumoApiUtil::getSDKVersion() {
  if (auto v = _internal_getSDKVersion()) return *v;
  // With no published version, a chat app that answers its scheme is taken as "1.0"; an empty text
  // means it cannot be opened either.
  return isLmoAppSupportApi() ? "1.0" : "";
}

// Both cached values otherwise last as long as the process, so a test that changes the device must
// call this first.
void LumoApiUtil::resetForTesting() {
  gSystemVersion = 0;
  gScreenScale = -1;
}

}  // namespace lumo
