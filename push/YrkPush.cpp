/*
 * Carries the app's push calls to the service and its local-notification calls to the platform.
 * Registration turns the token into text, compares the saved registration, account and access id
 * with the current ones, and opens an exchange only if one is absent, has changed or is too old.
 * The public service calls share a pattern: check that the client is started and the network
 * reachable, create an exchange, set its callbacks and fields, connect, then send. A call stopped
 * by those checks runs neither callback. The access id and key are read back from YrkConfig, so
 * startApp comes first.
 */
#include "push/YrkPush.h"

#include <cstdlib>

#include "platform/app/AppResources.h"
#include "platform/app/Application.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/Reachability.h"
#include "platform/ui/AlertView.h"
#include "push/YrkHelper.h"
#include "push/YrkLog.h"
#include "push/YrkQrwo.h"
#include "push/YrkSqlite.h"
#include "push/YrkState.h"

namespace yrk {

namespace {

// No reachability object, or one without flags, counts as offline; otherwise only the Reachable
// bit decides.
bool reachable() {
  auto r = platform::Reachability::forInternetConnection();
  auto flags = r ? r->flags() : std::nullopt;
  return flags && (*flags & platform::kReachabilityFlagsReachable) != 0;
}

std::string hexText(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first, and two digits even for small bytes: 0x0A gives "0a", so the text is
    // exactly twice as long as the data.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// An absent key or a value that is neither number nor text gives 0. Text is read up to its first
// non-digit, so "12ab" gives 12.
uint32_t integerOf(const platform::Json::Object& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) return 0;
  // Going through int64_t makes a negative number wrap (-1 becomes 4294967295); converting a
  // negative double straight to uint32_t would be undefined.
  if (const double* n = it->second.asNumber()) return static_cast<uint32_t>(static_cast<int64_t>(*n));
  if (const std::string* s = it->second.asString()) return static_cast<uint32_t>(std::strtoll(s->c_str(), nullptr, 10));
  return 0;
}

// The "yrk" map inside a payload; points into `payload`.
const platform::Json::Object* yrkMap(const platform::Json* payload) {
  if (!payload || !payload->asObject()) return nullptr;
  auto it = payload->asObject()->find("yrk");
  if (it == payload->asObject()->end()) return nullptr;
  return it->second.asObject();
}

}  // namespace

YrkDevice& YrkDevice::getInstance() {
  static YrkDevice device;
  return device;
}

std::optional<std::string> YrkDevice::getDeviceToken(const std::optional<std::vector<uint8_t>>& token) {
  if (!token) return std::nullopt;
  const std::string text = hexText(*token);
  auto& store = YrkStore::getInstance();
  if (auto stored = store.getLocalToken()) {
    // An unchanged token ends here, with no store write and no exchange.
    if (*stored == text) return text;
    // Only a started client talks to the service: unstarted, it has no access id or key to send.
    if (YrkConfig::getInstance().isStarted()) {
      auto unregister = YrkQrwoUnregister::create();
      // The exchange keeps its own copy of the old token for its second message, so replacing the
      // stored token below does not disturb it.
      if (unregister->connect()) unregister->send(*stored);
    }
  }
  store.saveToken(text);
  return text;
}

std::optional<std::string> YrkDevice::getLocalDeviceToken() { return YrkStore::getInstance().getLocalToken(); }

void YrkPush::startApp(uint32_t accessId, const std::string& appKey) {
  auto& config = YrkConfig::getInstance();
  config.setAppId(accessId);
  config.setAppkey(appKey);
}

// Adds the offset of the range that holds the id, both bounds included. The ranges do not overlap,
// so their order does not matter. Example: 100200000 lies in the third range and gives 100200000 +
// 2190000000 = 2290200000.
std::optional<uint32_t> YrkPush::mapGameAppId(uint32_t g) {
  struct Range {
    uint64_t low, high, add;
  };
  static constexpr Range kRanges[] = {
      {1, 199999, 2290000000},
      {99000000, 99999999, 2200000000},
      {100200000, 100599999, 2190000000},
      {101000000, 101399999, 2189600000},
      {900000000, 900099999, 1391000000},
      {1000000000, 1000099999, 1291100000},
      {1101000000, 1104499999, 1190200000},
      {1150000000, 1150099999, 1144700000},
      {100600000, 100999999, 2194200000},
  };
  for (const auto& r : kRanges) {
    if (g >= r.low && g <= r.high) {
      // Every range's sum fits in 32 unsigned bits (the largest is 2299999999) but not in a signed
      // int, hence the long long in the log line.
      const uint64_t id = g + r.add;
      log("resultAppId is %lld", static_cast<long long>(id));
      return static_cast<uint32_t>(id);
    }
  }
  return std::nullopt;
}

bool YrkPush::startAppForZVDK(uint32_t gameAppId, const std::string& appKey) {
  auto id = mapGameAppId(gameAppId);
  // Returning before startApp leaves an access id and key given earlier as they were.
  if (!id) {
    log("[yrkpush error]appId is not valid");
    return false;
  }
  startApp(*id, appKey);
  return true;
}

void YrkPush::setAccount(const std::optional<std::string>& account) { YrkConfig::getInstance().setAccount(account); }

std::optional<std::string> YrkPush::getDeviceToken(const std::optional<std::vector<uint8_t>>& token) {
  return YrkDevice::getInstance().getDeviceToken(token);
}

// Decides whether the service has to hear about this token, and returns the token at once; the
// outcome arrives later through the callbacks. When no exchange is needed, neither callback runs.
std::optional<std::string> YrkPush::registerToken(const std::string& token, const std::optional<std::string>& stored,
                                                  bool fromText, YrkCallback success, YrkCallback error) {
  (void)stored;
  auto& config = YrkConfig::getInstance();
  const uint32_t accessId = config.appId();
  const std::string appKey = config.appkey().value_or("");
  const auto account = config.account();
  const auto model = YrkSqlite::getInstance().loadRegisterModel();

  int64_t hours = 0;
  std::optional<YrkHelper::Time> updated;
  if (model && model->UpdateTime) updated = YrkHelper::strToTime(*model->UpdateTime);
  // Whole hours, rounded down, so "hours > 14" below first holds at 15 full hours: 53999 seconds
  // give 14 and send nothing, 54000 give 15 and register again.
  if (updated) hours = YrkHelper::secondsBetweenTimes(*updated, platform::wallClockNow()) / 3600;

  bool changed = false;
  // With no saved id there is nothing to compare, and changed stays false. The comparison is in 64
  // bits because access ids can exceed the signed 32-bit range.
  if (auto last = YrkConfig::loadValueByKey(kLastAccessIdKey)) {
    if (std::strtoll(last->c_str(), nullptr, 10) != static_cast<int64_t>(accessId)) {
      log(fromText ? "accessID Changed" : "startChanged");
      changed = true;
    }
  }
  // The account counts only while one is set: going from an account to none does not by itself
  // register again. An absent or unreadable update time does, since the age is then unknown.
  const bool needed = !model || model->IsRegistered == 0 || (account && model->Account != account) ||
                      !model->UpdateTime || !updated || hours > 14 || changed;
  if (needed) {
    auto exchange = YrkQrwoRegister::create();
    // Kept on the exchange so that the reply handler can save it with the registration, where the
    // next call compares it.
    exchange->Account = account;
    if (!fromText) {
      exchange->registersuccessCallback = std::move(success);
      exchange->registerErrorCallback = std::move(error);
    }
    if (exchange->connect()) exchange->send(token, accessId, appKey, account);
  }
  // Must follow the comparison above, or the saved id would always equal the current one. It is
  // saved whether or not an exchange was opened.
  YrkConfig::saveKeyValue(kLastAccessIdKey, std::to_string(accessId));
  return token;
}

std::optional<std::string> YrkPush::registerDevice(const std::optional<std::vector<uint8_t>>& token,
                                                   YrkCallback success, YrkCallback error) {
  auto& config = YrkConfig::getInstance();
  // Read before YrkDevice::getDeviceToken can replace it; this is the answer when the client is
  // unstarted or offline.
  const auto stored = YrkStore::getInstance().getLocalToken();
  if (!config.isStarted()) return stored;
  if (!reachable()) {
    log("no network");
    return stored;
  }
  // May open an unregister exchange for a former token before the registration below. With no
  // token data the configured token is set to nullopt and nothing is registered.
  const auto text = YrkDevice::getInstance().getDeviceToken(token);
  config.setDeviceToken(text);
  if (!text) return text;
  return registerToken(*text, stored, false, std::move(success), std::move(error));
}

// Takes the token text as given. It does not pass through YrkDevice, so no unregister exchange is
// opened for a former token, and there are no callbacks to report to.
std::optional<std::string> YrkPush::registerDeviceStr(const std::string& token) {
  auto& config = YrkConfig::getInstance();
  const auto stored = YrkStore::getInstance().getLocalToken();
  if (!config.isStarted()) return stored;
  if (!reachable()) {
    log("no network");
    return stored;
  }
  config.setDeviceToken(token);
  return registerToken(token, stored, true, nullptr, nullptr);
}

void YrkPush::unRegisterDevice(YrkCallback success, YrkCallback error) {
  if (!YrkConfig::getInstance().isStarted()) return;
  platform::LocalNotifications::unregisterForRemoteNotifications();
  auto& table = YrkSqlite::getInstance();
  // Both local statuses are written before the network check, so they change even when the service
  // cannot be told.
  table.storeUnRegisterStatus(1, nullptr);
  table.updateRegisterStatus(0);
  if (!reachable()) {
    log("no network");
    return;
  }
  auto exchange = YrkQrwoUnregister::create();
  exchange->unRegistersuccessCallback = std::move(success);
  exchange->unRegisterErrorCallback = std::move(error);
  if (exchange->connect()) exchange->send(YrkStore::getInstance().getLocalToken().value_or(""));
}

namespace {
// Common path of setTag and delTag, which differ only in the flag they pass.
void tagExchange(const std::string& tag, uint8_t flag, YrkCallback success, YrkCallback error) {
  if (!YrkConfig::getInstance().isStarted()) return;
  if (!reachable()) {
    log("no network");
    return;
  }
  // The local pointer may go out of scope after send: a successful connect makes the exchange hold
  // itself until it finishes.
  auto exchange = YrkQrwoTokenTag::create();
  exchange->tagsuccessCallback = std::move(success);
  exchange->tagErrorCallback = std::move(error);
  if (exchange->connect()) exchange->send(tag, flag);
}
}  // namespace

void YrkPush::setTag(const std::string& tag, YrkCallback success, YrkCallback error) {
  tagExchange(tag, YrkQrwoTokenTag::kSet, std::move(success), std::move(error));
}

void YrkPush::delTag(const std::string& tag, YrkCallback success, YrkCallback error) {
  tagExchange(tag, YrkQrwoTokenTag::kDelete, std::move(success), std::move(error));
}

// The value must be a map, because asObject() is dereferenced unchecked; both callers build it
// from the map yrkMap returned.
void YrkPush::startClick(const platform::Json& yrk, uint32_t type, YrkCallback success, YrkCallback error) {
  const auto& map = *yrk.asObject();
  auto exchange = YrkQrwoPushClick::create();
  exchange->clicksuccessCallback = std::move(success);
  exchange->clickErrorCallback = std::move(error);
  // Set before send, because the report that carries them is built only after the first reply. An
  // absent value is reported as 0.
  exchange->bid = integerOf(map, "bid");
  exchange->ts = integerOf(map, "ts");
  if (exchange->connect()) exchange->send(type);
}

void YrkPush::handleReceiveNotification(const std::optional<platform::Json>& payload, YrkCallback success,
                                        YrkCallback error, YrkCallback completion) {
  if (!YrkConfig::getInstance().isStarted()) return;
  if (!reachable()) {
    log("no network");
    return;
  }
  if (!payload) return;
  const auto* map = yrkMap(payload ? &*payload : nullptr);
  if (!map) {
    log("msgid is not found!");
    return;
  }
  // The report type depends on the app's state when the payload arrives: 2 while active, 1
  // otherwise.
  const bool active = platform::Application::shared().state() == platform::ApplicationState::Active;
  startClick(platform::Json(*map), active ? 2 : 1, std::move(success), std::move(error));
  log(active ? "[yrkpush success]receive message, but not alarm" : "[yrkpush success]clicked message");
  // Runs as soon as the report has been started, without waiting for the service; the earlier
  // returns skip it.
  if (completion) completion();
}

void YrkPush::handleLaunching(const std::optional<platform::Json>& options, YrkCallback success, YrkCallback error) {
  if (!YrkConfig::getInstance().isStarted()) return;
  if (!reachable()) {
    log("no network");
    return;
  }
  if (!options || !options->asObject()) return;
  auto it = options->asObject()->find(kLaunchRemoteNotificationKey);
  if (it == options->asObject()->end()) return;
  const auto* map = yrkMap(&it->second);
  if (!map) {
    log("msgid is not found!");
    return;
  }
  // A launch from a notification is reported as type 1, whatever the app's state.
  startClick(platform::Json(*map), 1, std::move(success), std::move(error));
  log("[yrkpush success]clicked message on launching");
}

// Works without a started client or a network. The fallback is the text "0", not a number, so
// callers must be ready for either kind of value.
platform::Json YrkPush::getBid(const std::optional<platform::Json>& payload) {
  if (!payload) return "0";
  const auto* map = yrkMap(payload ? &*payload : nullptr);
  if (!map) {
    log("msgid is not found!");
    return "0";
  }
  auto it = map->find("bid");
  if (it == map->end()) {
    log("bid is not found!");
    return "0";
  }
  return it->second;
}

void YrkPush::initForReregister(YrkCallback callback) {
  YrkSqlite::getInstance().storeUnRegisterStatus(0, std::move(callback));
}

// 1 is the value unRegisterDevice stores; initForReregister puts it back to 0.
bool YrkPush::isUnRegisterStatus() { return YrkSqlite::getInstance().loadUnRegisterStatus() == 1; }

std::string YrkPush::registerError(const std::string& localizedDescription) {
  return YrkDevice::getInstance().getDeviceTokenErrorInfo(localizedDescription);
}

uint32_t YrkPush::getAccessID() { return YrkConfig::getInstance().appId(); }

void YrkPush::localNotification(std::chrono::system_clock::time_point fireDate, const std::string& alertBody,
                                int64_t badge, const std::string& alertAction,
                                const std::map<std::string, std::string>& userInfo) {
  platform::ScheduledNotification n;
  n.fireDate = fireDate;
  n.timeZone = platform::LocalNotifications::defaultTimeZone();
  n.alertBody = alertBody;
  n.alertAction = platform::AppResources::localizedString(alertAction, alertAction);
  n.soundName = platform::kDefaultNotificationSound;
  // Only -1 leaves the field unset; 0 is passed on as a real badge number.
  if (badge != -1) n.applicationIconBadgeNumber = badge;
  n.userInfo = userInfo;
  platform::LocalNotifications::schedule(std::move(n));
}

void YrkPush::localNotificationAtFrontEnd(const std::optional<platform::LocalNotification>& notification,
                                          const std::string& key, const std::string& value) {
  if (!notification) return;
  if (platform::Application::shared().state() != platform::ApplicationState::Active) return;
  auto it = notification->userInfo.find(key);
  // The value must match exactly; an absent key shows nothing.
  if (it == notification->userInfo.end() || it->second != value) return;
  const auto bundle = platform::Bundle::main();
  platform::AlertView::create(bundle.displayName, notification->alertBody, {}, std::string("关闭"))->show();
}

void YrkPush::delLocalNotification(const std::string& key, const std::string& value) {
  // Goes through the whole list, so every notification with this pair is cancelled, not just the
  // first.
  for (const auto& n : platform::LocalNotifications::scheduled()) {
    auto it = n.userInfo.find(key);
    if (it != n.userInfo.end() && it->second == value) platform::LocalNotifications::cancel(n.id);
  }
}

void YrkPush::delLocalNotification(uint64_t notificationId) { platform::LocalNotifications::cancel(notificationId); }

void YrkPush::clearLocalNotifications() { platform::LocalNotifications::cancelAll(); }

}  // namespace yrk
