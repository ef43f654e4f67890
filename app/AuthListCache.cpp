/*
 * Records share accounts in a property-list file: an update reads the whole list, changes or
 * appends one entry and writes everything back. Nothing is kept in memory between calls, so
 * updates must not overlap, or the later write drops the earlier change.
 */
#include "app/AuthListCache.h"

#include <cstdlib>

#include "platform/app/AppResources.h"
#include "platform/fs/AppFolders.h"
#include "platform/plist/PropertyList.h"

using platform::PlistValue;

namespace {

// An entry's "type" read as an integer, as a number or as decimal text.
std::optional<int64_t> typeOf(const PlistValue& entry) {
  const PlistValue* type = entry.find("type");
  if (!type) return std::nullopt;
  if (auto i = type->int64Value()) return i;
  // The file is outside input: a real beyond the integers (or not a number) matches no type.
  if (auto r = type->realValue()) {
    // Written as a negated range test so that NaN, which fails both comparisons, is turned away
    // too; the cast below is undefined outside the 64-bit range. Within it the fraction is
    // dropped: 6.9 reads as 6.
    if (!(*r > -9.2e18 && *r < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(*r);
  }
  if (const std::string* s = type->string()) {
    char* end = nullptr;
    const long long v = std::strtoll(s->c_str(), &end, 10);
    // No digits leaves `end` at the start; trailing text is ignored, so "6x" reads as 6.
    if (end != s->c_str()) return v;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path AuthListCache::path() { return platform::AppFolders::tmp() / "authListCache.plist"; }

std::string AuthListCache::titleForType(int type) {
  const char* key = "TEXT_UNKNOWN";
  switch (type) {
    case 1: key = "TEXT_SINA_WEIBO"; break;
    case 6: key = "TEXT_MORVI"; break;
    case 2: key = "TEXT_VORNEX_WEIBO"; break;
    default: break;
  }
  return platform::AppResources::localizedString(key, std::string());
}

void AuthListCache::update(int type, const platform::ShareUserInfo& user) {
  PlistValue::Array list;
  if (auto bytes = platform::readFile(path(), platform::kPlistMaxBytes)) {
    auto read = platform::readPropertyList(std::span<const uint8_t>(*bytes));
    if (read && read->array()) list = *read->array();
  }
  const std::string title = titleForType(type);
  bool matched = false;
  for (auto& entry : list) {
    PlistValue::Dictionary* d = entry.dictionary();
    // Entries that are not dictionaries or have no readable type are skipped, yet stay in the list
    // and are written back.
    if (!d || typeOf(entry) != type) continue;
    // Without a nickname the old one is erased, so the entry never shows a previous user's name.
    if (user.nickname) d->insert_or_assign("username", PlistValue(*user.nickname));
    else d->erase("username");
    matched = true;
    break;
  }
  if (!matched) {
    PlistValue::Dictionary entry{{"title", PlistValue(title)}, {"type", PlistValue(type)}};
    if (user.nickname) entry.emplace("username", PlistValue(*user.nickname));
    list.emplace_back(std::move(entry));
  }
  auto bytes = platform::writePropertyList(PlistValue(std::move(list)), platform::PlistFormat::Xml);
  if (!bytes) return;
  if (!platform::ensureDirectory(platform::AppFolders::tmp())) return;
  (void)platform::writeFileAtomically(path(), std::span<const uint8_t>(*bytes));
}
