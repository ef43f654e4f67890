/*
 * Implements the push client's state over three kinds of storage: memory for the settings, the
 * standard user defaults for loose key and value pairs, and the keychain for what must outlive the
 * process. gSingletons guards only the making and replacing of the YrkConfig and YrkSetting
 * objects, while each object's own mutex guards its strings. Getters return copies, so a caller
 * never holds a reference into a string that another thread may replace. Keychain texts all pass
 * through loadText and saveText, which wrap each in a small dictionary.
 */
#include "push/YrkState.h"

#include <cstdlib>

#include "platform/defaults/UserDefaults.h"
#include "push/YrkHelper.h"
#include "push/YrkKeyChain.h"
#include "push/YrkLog.h"

namespace yrk {

namespace {
std::mutex gSingletons;

std::unique_ptr<YrkConfig>& configSlot() {
  static std::unique_ptr<YrkConfig> config;
  return config;
}
std::unique_ptr<YrkSetting>& settingSlot() {
  static std::unique_ptr<YrkSetting> setting;
  return setting;
}

// Gives nullopt when the item is missing, is not a dictionary or lacks the key. An integer value
// is accepted too and turned into decimal text, so a stored number 3 reads as "3".
std::optional<std::string> loadText(const char* item, const char* key) {
  auto object = YrkKeyChain::load(item);
  if (!object || !object->dictionary()) return std::nullopt;
  auto it = object->dictionary()->find(key);
  if (it == object->dictionary()->end()) return std::nullopt;
  if (const auto* text = it->second.string()) return *text;
  if (auto number = it->second.int64Value()) return std::to_string(*number);
  return std::nullopt;
}

// The dictionary saved holds just this one key, so the item carries a single text.
void saveText(const char* item, const char* key, const std::string& value) {
  platform::ArchivedObject::Dictionary dictionary;
  dictionary.emplace(key, platform::ArchivedObject(value));
  YrkKeyChain::save(item, platform::ArchivedObject(std::move(dictionary)));
}
}  // namespace

YrkConfig& YrkConfig::getInstance() {
  std::lock_guard guard(gSingletons);
  auto& s = configSlot();
  if (!s) s = std::make_unique<YrkConfig>();
  return *s;
}

// The old object is destroyed here, so references from an earlier getInstance() must not be used
// afterwards.
void YrkConfig::resetForTesting() {
  std::lock_guard guard(gSingletons);
  configSlot() = std::make_unique<YrkConfig>();
}

std::optional<std::string> YrkConfig::appkey() const {
  std::lock_guard guard(mutex_);
  return appkey_;
}
void YrkConfig::setAppkey(std::optional<std::string> key) {
  std::lock_guard guard(mutex_);
  appkey_ = std::move(key);
}
std::optional<std::string> YrkConfig::account() const {
  std::lock_guard guard(mutex_);
  return account_;
}
void YrkConfig::setAccount(std::optional<std::string> account) {
  std::lock_guard guard(mutex_);
  account_ = std::move(account);
}
std::optional<std::string> YrkConfig::deviceToken() const {
  std::lock_guard guard(mutex_);
  return deviceToken_;
}
void YrkConfig::setDeviceToken(std::optional<std::string> token) {
  std::lock_guard guard(mutex_);
  deviceToken_ = std::move(token);
}
std::string YrkConfig::channel() const {
  std::lock_guard guard(mutex_);
  return channel_;
}
void YrkConfig::setChannel(std::string channel) {
  std::lock_guard guard(mutex_);
  channel_ = std::move(channel);
}

// Takes no lock itself, because appkey() locks mutex_ and a std::mutex cannot be locked twice by
// one thread. An empty key counts as present; a missing one gives false without a log line.
bool YrkConfig::isStarted() const {
  if (appId() == 0) {
    log(" appID is not inited");
    return false;
  }
  return appkey().has_value();
}

void YrkConfig::saveKeyValue(const std::string& key, const std::string& value) {
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  defaults.setObject(platform::PlistValue(value), key);
  defaults.synchronize();
}

std::optional<std::string> YrkConfig::loadValueByKey(const std::string& key) {
  return platform::UserDefaults::standardUserDefaults().stringForKey(key);
}

YrkSetting& YrkSetting::getInstance() {
  std::lock_guard guard(gSingletons);
  auto& s = settingSlot();
  if (!s) s = std::make_unique<YrkSetting>();
  return *s;
}

// As with YrkConfig, this ends the life of references handed out before.
void YrkSetting::resetForTesting() {
  std::lock_guard guard(gSingletons);
  settingSlot() = std::make_unique<YrkSetting>();
}

std::optional<std::string> YrkSetting::Channel() const {
  std::lock_guard guard(mutex_);
  return channel_;
}
void YrkSetting::setChannel(std::optional<std::string> channel) {
  std::lock_guard guard(mutex_);
  channel_ = std::move(channel);
}
std::optional<std::string> YrkSetting::GameServer() const {
  std::lock_guard guard(mutex_);
  return gameServer_;
}
void YrkSetting::setGameServer(std::optional<std::string> gameServer) {
  std::lock_guard guard(mutex_);
  gameServer_ = std::move(gameServer);
}

YrkStore& YrkStore::getInstance() {
  static YrkStore store;
  return store;
}

// On a simulator the fixed token is returned without looking in the keychain, so a saved token has
// no effect there.
std::optional<std::string> YrkStore::getLocalToken() {
  if (YrkHelper::IsSimulatorDevice()) return std::string(kSimulatorToken);
  return loadText(kTokenItem, kTokenKey);
}

// A missing or empty token leaves the stored one as it is; delToken is the way to remove it.
void YrkStore::saveToken(const std::optional<std::string>& token) {
  if (!token || token->empty()) return;
  saveText(kTokenItem, kTokenKey, *token);
}

// Only the token item goes; the registered mark and the retry count stay.
void YrkStore::delToken() { YrkKeyChain::deleteItem(kTokenItem); }

std::optional<std::string> YrkStore::getLocalAppKey() { return loadText(kAppKeyItem, kAppKeyKey); }

void YrkStore::saveAppKey(const std::optional<std::string>& key) {
  if (!key || key->empty()) return;
  saveText(kAppKeyItem, kAppKeyKey, *key);
}

// Only the presence of a value counts: a stored "0" would also mean registered.
bool YrkStore::ifDeviceTokenRegistered() { return loadText(kRegisteredItem, kRegisteredKey).has_value(); }

void YrkStore::saveDeviceTokenRegistered() { saveText(kRegisteredItem, kRegisteredKey, "1"); }

// Text without a leading number gives 0, the same as a missing item.
int64_t YrkStore::getDeviceTokenRetryNum() {
  auto text = loadText(kRetryItem, kRetryKey);
  return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

void YrkStore::saveDeviceTokenRetryNum(int64_t number) { saveText(kRetryItem, kRetryKey, std::to_string(number)); }

}  // namespace yrk
