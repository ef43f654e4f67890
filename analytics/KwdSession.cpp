#include "analytics/KwdSession.h"

#include "analytics/KwdClientState.h"
#include "analytics/KwdConfig.h"
#include "analytics/KwdLog.h"
#include "analytics/KwdScheduler.h"

namespace {

KwdSessionState& state() { return KwdFullClientState().sessions; }

// The per-session cap, then the strategy on the task queue.
void reportOneEvent(platform::DispatchQueue& queue, std::shared_ptr<KwdEvent> event) {
  if (!event) {
    kwd::debugLog("[WARN]NULL event to report.");
    return;
  }
  if (!state().countEvent(KwdConfig::getInstance().maxSessionStatReportCount())) return;
  queue.async([event = std::move(event)]() mutable { KwdApplyReportStrategy(std::move(event)); });
}

uint32_t nowSeconds() { return KwdNowSeconds(); }

void sendCachedEvents() {
  if (KwdConfig::getInstance().reportStrategy() == 3) KwdScheduler::full().sendCachedEvents(-1);
}

void newSessionActions(uint32_t id, const std::optional<std::string>& appkey, bool isRealTime) {
  if (id != 0) {
    // Once the client exists, through its task queue, as the session's events go: the store's
    // queue gets the send ahead of them as before, and a start whose store work is held (Kwd.h)
    // makes no store before that work has run.
    std::shared_ptr<platform::DispatchQueue> queue;
    {
      KwdClientState& p = KwdFullClientState();
      std::lock_guard guard(p.pathMutex);
      queue = p.taskQueue;
    }
    if (queue) {
      queue->async(sendCachedEvents);
    } else {
      sendCachedEvents();
    }
  }
  auto env = std::make_shared<KwdSessionEnv>();
  env->sid = id;
  env->appkey = appkey;
  env->isRealTime = isRealTime;
  reportEvent(std::move(env));
  tryReportAdditionInfo(true, appkey, false);
}

}  // namespace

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

void reportEvent(std::shared_ptr<KwdEvent> event) {
  KwdClientState& p = KwdFullClientState();
  std::lock_guard guard(p.pathMutex);
  if (!p.taskQueue) {
    kwd::log("%s", kKwdNotInvoked);
    if (p.waiting.size() < kKwdMaxPendingEvents) {
      p.waiting.push_back(std::move(event));
    } else {
      kwd::log("[ERROR]Too many cached sending events befor Kwd started.");
    }
    return;
  }
  while (!p.waiting.empty()) {
    reportOneEvent(*p.taskQueue, std::move(p.waiting.front()));
    p.waiting.pop_front();
  }
  reportOneEvent(*p.taskQueue, std::move(event));
}

void KwdAttachTaskQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  KwdClientState& p = KwdFullClientState();
  std::lock_guard guard(p.pathMutex);
  p.taskQueue = std::move(queue);
}

size_t KwdPendingEventCount() {
  KwdClientState& p = KwdFullClientState();
  std::lock_guard guard(p.pathMutex);
  return p.waiting.size();
}

void KwdApplyReportStrategy(std::shared_ptr<KwdEvent> event) {
  const KwdConfig& config = KwdConfig::getInstance();
  if (!config.statEnable()) return;
  // The debug line serialises the event with an advance of its own: only when it is written.
  if (config.debugEnable()) kwd::debugLog("Report event :%s", event->toJsonString().c_str());
  const bool realTime = event->isRealTime;
  KwdScheduler::full().report(std::move(event), realTime);
}

void KwdResetLastActivity() { state().resetLastActivity(); }

uint32_t KwdCurrentSessionID() { return state().current(); }

void KwdResetSessionsForTesting() { KwdFullClientState().reset(); }
