#include "analytics/KwdSession.h"

#include "analytics/Kwd.h"
#include "analytics/KwdConfig.h"
#include "analytics/KwdDispatcher.h"
#include "analytics/KwdLog.h"
#include "analytics/KwdStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/Reachability.h"

namespace {

KwdSessionState& state() {
  static auto* s = new KwdSessionState();
  return *s;
}

uint32_t nowSeconds() { return KwdNowSeconds(); }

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
  const uint32_t count = KwdStore::getInstance().storedEventCount();
  if (!KwdBatchSendTest(KwdStore::getInstance(), KwdConfig::getInstance().minBatchReportCount())) {
    kwd::debugLog("Stored event count:%u", count);
  }
}

void periodicTest() {
  KwdPeriodicSendTest(kKwdFullBuild, KwdStore::getInstance(), KwdConfig::getInstance().sendPeriodMinutes());
}

}  // namespace

bool KwdBatchSendTest(KwdStore& store, uint32_t minBatch) {
  const uint32_t count = store.storedEventCount();
  if (count < minBatch) return false;
  store.sendCachedEvents(static_cast<int32_t>(minBatch));
  return true;
}

void KwdPeriodicSendTest(const KwdBuild& build, KwdStore& store, uint32_t periodMinutes) {
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  const uint32_t now = KwdNowSeconds();
  const auto last = static_cast<uint32_t>(defaults.integerForKey(build.sentTimeKey));
  if (last != 0) {
    if (now - last < periodMinutes * 60u) return;
    store.sendCachedEvents(-1);
  }
  defaults.setInteger(now, build.sentTimeKey);
  defaults.synchronize();
}

uint32_t generateSessionID() { return state().generate(nowSeconds()); }

uint32_t getSessionIDIsRealTime(bool testIdle, const std::optional<std::string>& appkey, bool isRealTime) {
  const auto c = state().check(testIdle, KwdConfig::getInstance().sessionTimeoutSecs(), nowSeconds());
  if (c.hadNoSession) kwd::log("session == 0");
  // The new session's events go out without the lock: they pass the report path, which counts.
  if (c.renewed) newSessionActions(c.id, appkey, isRealTime);
  return c.id;
}

void tryReportAdditionInfo(bool force, const std::optional<std::string>& appkey, bool isRealTime) {
  if (!KwdConfig::getInstance().statEnable()) return;
  const auto sid = state().takeAdditionMark(force);
  if (!sid) return;
  if (!KwdConfig::getInstance().jy()) return;
  auto event = std::make_shared<KwdAdditionEvent>();
  event->sid = *sid;
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  reportEvent(std::move(event));
}

void reportOneEvent(std::shared_ptr<KwdEvent> event) {
  if (!event) {
    kwd::debugLog("[WARN]NULL event to report.");
    return;
  }
  if (!state().countEvent(KwdConfig::getInstance().maxSessionStatReportCount())) return;
  Kwd::getInstance().getTaskQueue()->async([event = std::move(event)]() mutable {
    KwdApplyReportStrategy(std::move(event));
  });
}

void KwdApplyReportStrategy(std::shared_ptr<KwdEvent> event) {
  const KwdConfig& config = KwdConfig::getInstance();
  if (!config.statEnable()) return;
  // The debug line serialises the event with an advance of its own: only when it is written.
  if (config.debugEnable()) kwd::debugLog("Report event :%s", event->toJsonString().c_str());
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

void KwdResetLastActivity() { state().resetLastActivity(); }

uint32_t KwdCurrentSessionID() { return state().current(); }

void KwdResetSessionsForTesting() { state().reset(); }
