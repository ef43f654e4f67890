#include "analytics/KwdSession.h"

#include <ctime>
#include <mutex>
#include <random>

#include "analytics/Kwd.h"
#include "analytics/KwdConfig.h"
#include "analytics/KwdDispatcher.h"
#include "analytics/KwdLog.h"
#include "analytics/KwdStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/Reachability.h"

namespace {

struct SessionState {
  std::mutex mutex;
  uint32_t current = 0;
  uint32_t lastActivity = 0;
  uint32_t nextMidnight = 0;
  int32_t eventCount = 0;
  bool additionSent = false;
  std::mt19937 generator;
};

SessionState& state() {
  static auto* s = new SessionState();
  return *s;
}

uint32_t nowSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count());
}

// Under the state's mutex.
uint32_t newIdLocked(SessionState& s) {
  s.eventCount = 0;
  const uint32_t now = nowSeconds();
  s.generator.seed(now);
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  uint32_t intoDay = 0;
  if (::localtime_r(&t, &local) != nullptr) {
    intoDay = static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  }
  s.nextMidnight = now - intoDay + 86400;
  return static_cast<uint32_t>(s.generator() >> 1);  // 0 .. 2^31-1
}

void newSessionActions(uint32_t id, const std::optional<std::string>& appkey, bool isRealTime) {
  if (id != 0 && KwdConfig::getInstance().reportStrategy() == 3) KwdStore::getInstance().sendCachedEvents(-1);
  auto env = std::make_shared<KwdSessionEnv>();
  env->sid = id;
  env->appkey = appkey;
  env->isRealTime = isRealTime;
  reportEvent(std::move(env));
  tryReportAdditionInfo(true, appkey, false);
}

void sendInstantly(std::shared_ptr<KwdEvent> event) {
  KwdStore& store = KwdStore::getInstance();
  if (store.storedEventCount() > 0) {
    // Behind the stored ones, so the order of events holds.
    store.storeEvent(std::move(event), [] { KwdStore::getInstance().sendCachedEvents(-1); });
    return;
  }
  KwdDispatcher::getInstance().sendEvent(event, [event](bool ok) {
    if (ok) {
      KwdStore::getInstance().sendCachedEvents(-1);
    } else {
      KwdStore::getInstance().storeEvent(event, nullptr);
    }
  });
}

void batchTest() {
  KwdStore& store = KwdStore::getInstance();
  const uint32_t count = store.storedEventCount();
  const uint32_t batch = KwdConfig::getInstance().minBatchReportCount();
  if (count >= batch) {
    store.sendCachedEvents(static_cast<int32_t>(batch));
  } else {
    kwd::debugLog("Stored event count:%u", count);
  }
}

void periodicTest() {
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  const uint32_t now = nowSeconds();
  const auto last = static_cast<uint32_t>(defaults.integerForKey(kKwdDataSentTsKey));
  if (last != 0) {
    if (now - last < KwdConfig::getInstance().sendPeriodMinutes() * 60u) return;
    KwdStore::getInstance().sendCachedEvents(-1);
  }
  defaults.setInteger(now, kKwdDataSentTsKey);
  defaults.synchronize();
}

}  // namespace

uint32_t generateSessionID() {
  SessionState& s = state();
  std::lock_guard guard(s.mutex);
  return newIdLocked(s);
}

uint32_t getSessionIDIsRealTime(bool testIdle, const std::optional<std::string>& appkey, bool isRealTime) {
  SessionState& s = state();
  const uint32_t now = nowSeconds();
  bool renew = false;
  uint32_t id = 0;
  {
    std::lock_guard guard(s.mutex);
    if (testIdle && now - s.lastActivity >= KwdConfig::getInstance().sessionTimeoutSecs()) renew = true;
    if (now >= s.nextMidnight) renew = true;
    s.lastActivity = now;
    if (!renew && s.current == 0) {
      kwd::log("session == 0");
      renew = true;
    }
    if (renew) s.current = newIdLocked(s);
    id = s.current;
  }
  // The new session's events go out without the lock: they pass the report path, which counts.
  if (renew) newSessionActions(id, appkey, isRealTime);
  return id;
}

void tryReportAdditionInfo(bool force, const std::optional<std::string>& appkey, bool isRealTime) {
  if (!KwdConfig::getInstance().statEnable()) return;
  SessionState& s = state();
  uint32_t sid = 0;
  {
    std::lock_guard guard(s.mutex);
    if (!force && s.additionSent) return;
    s.additionSent = true;
    sid = s.current;
  }
  if (!KwdConfig::getInstance().jy()) return;
  auto event = std::make_shared<KwdAdditionEvent>();
  event->sid = sid;
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  reportEvent(std::move(event));
}

void reportOneEvent(std::shared_ptr<KwdEvent> event) {
  if (!event) {
    kwd::debugLog("[WARN]NULL event to report.");
    return;
  }
  {
    SessionState& s = state();
    std::lock_guard guard(s.mutex);
    const int32_t cap = KwdConfig::getInstance().maxSessionStatReportCount();
    if (cap > 0 && s.eventCount >= cap) return;
    ++s.eventCount;
  }
  Kwd::getInstance().getTaskQueue()->async([event = std::move(event)]() mutable {
    KwdApplyReportStrategy(std::move(event));
  });
}

void KwdApplyReportStrategy(std::shared_ptr<KwdEvent> event) {
  const KwdConfig& config = KwdConfig::getInstance();
  if (!config.statEnable()) return;
  const std::string text = event->toJsonString();
  kwd::debugLog("Report event :%s", text.c_str());
  int32_t strategy = event->isRealTime ? 1 : config.reportStrategy();
  const auto status = platform::Reachability::forInternetConnection()->currentReachabilityStatus();
  const bool wifi = status == platform::NetworkStatus::ReachableViaWiFi;
  if (strategy == 7) {
    if (!wifi) {
      kwd::debugLog("Disard event since no active wifi network.");
      return;
    }
    // Sent alone and let go whatever the upload's result: this strategy never stores.
    KwdDispatcher::getInstance().sendEvent(event, [event](bool) {});
    return;
  }
  KwdStore& store = KwdStore::getInstance();
  if (status == platform::NetworkStatus::NotReachable) {
    kwd::log("Store event since no active network.");
    store.storeEvent(std::move(event), nullptr);
    return;
  }
  if (config.smartReporting() && wifi) strategy = 1;
  switch (strategy) {
    case 1:
      sendInstantly(std::move(event));
      break;
    case 2:
      store.storeEvent(std::move(event), batchTest);
      break;
    case 3:
    case 6:
      store.storeEvent(std::move(event), nullptr);
      break;
    case 4:
      if (wifi) {
        sendInstantly(std::move(event));
      } else {
        store.storeEvent(std::move(event), nullptr);
      }
      break;
    case 5:
      store.storeEvent(std::move(event), periodicTest);
      break;
    default:
      kwd::log("Not supported report strategy:%d", strategy);
      break;
  }
}

void KwdResetLastActivity() {
  SessionState& s = state();
  std::lock_guard guard(s.mutex);
  s.lastActivity = 0;
}

uint32_t KwdCurrentSessionID() {
  SessionState& s = state();
  std::lock_guard guard(s.mutex);
  return s.current;
}

void KwdResetSessionsForTesting() {
  SessionState& s = state();
  std::lock_guard guard(s.mutex);
  s.current = s.lastActivity = s.nextMidnight = 0;
  s.eventCount = 0;
  s.additionSent = false;
}
