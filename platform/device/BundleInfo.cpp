/*
 * Holds the process's one bundle description behind a lock and answers lookups on its URL types
 * and extra keys. Readers get a copy of what was installed, or freshly built defaults while
 * nothing is, so a later install does not alter a copy already taken.
 */
#include "platform/device/BundleInfo.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/sync/Locked.h"

namespace platform {
namespace {

Locked<std::optional<BundleInfo>> gMain;  // nullopt: the defaults

// The mask keeps 32 bits where unsigned long is wider, so there are exactly eight digits:
// "1101234567" gives "Jy41A38187".
std::string messengerId(std::string_view decimalAppId) {
  const unsigned long id = std::strtoul(std::string(decimalAppId).c_str(), nullptr, 10);
  char buf[16];
  std::snprintf(buf, sizeof buf, "Jy%08lX", id & 0xFFFFFFFFul);
  return buf;
}

}  // namespace

BundleInfo BundleInfo::defaults() {
  const std::string appId(kOpenPlatformAppId);
  BundleInfo b;
  b.identifier = "com.vornex.tolvadex";
  b.shortVersion = "1.0.0";
  b.version = "1.0.0.0";
  b.displayName = "掌上奎勒";
  b.name = "tolvadex";
  b.urlTypes = {
      {"vornex", {"vornex" + appId}},
      {"jy", {messengerId(appId)}},
      {"lumo", {std::string(kChatAppId)}},
      {"vornexApiIdentifier", {"vornexapi" + appId}},
  };
  b.iconFiles = std::vector<std::string>{"Icon.png", "Icon@2x.png"};
  return b;
}

std::optional<std::vector<std::string>> BundleInfo::schemesForURLType(std::string_view urlTypeName) const {
  for (const BundleURLType& t : urlTypes) {
    if (t.name && *t.name == urlTypeName) return t.schemes;
  }
  return std::nullopt;
}

bool BundleInfo::hasURLScheme(std::string_view scheme) const {
  for (const BundleURLType& t : urlTypes) {
    for (const std::string& s : t.schemes) {
      if (s == scheme) return true;
    }
  }
  return false;
}

// The pointer leads into this object's otherKeys, so keep the BundleInfo alive while using it; one
// taken from a temporary Bundle::main() dangles after that statement.
const PlistValue* BundleInfo::infoValue(std::string_view key) const {
  const auto it = otherKeys.find(key);
  return it == otherKeys.end() ? nullptr : &it->second;
}

BundleInfo Bundle::main() { return gMain.get().value_or(BundleInfo::defaults()); }

void Bundle::setMain(BundleInfo info) { gMain.set(std::move(info)); }

void Bundle::resetForTesting() { gMain.set(std::nullopt); }

}  // namespace platform
