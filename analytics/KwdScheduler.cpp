#include "analytics/KwdScheduler.h"

#include "analytics/KwdLog.h"
#include "analytics/KwdSessionState.h"
#include "analytics/KwdStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/Reachability.h"

KwdScheduler::KwdScheduler(const KwdBuild& build, std::weak_ptr<KwdStore> store, Upload upload)
    : build_(&build), store_(std::move(store)), upload_(std::move(upload)) {}

KwdScheduler KwdScheduler::full() { return KwdScheduler(kKwdFullBuild, KwdStore::shared()); }

void KwdScheduler::upload(std::vector<std::string> texts, std::function<void(bool)> done) const {
  if (upload_) {
    upload_(std::move(texts), std::move(done));
  } else {
    build_->upload(std::move(texts), std::move(done));
  }
}

void KwdScheduler::store(std::shared_ptr<KwdEventProtocol> event, std::function<void()> then) const {
  if (auto store = store_.lock()) store->storeEvent(std::move(event), std::move(then));
}

void KwdScheduler::report(std::shared_ptr<KwdEventProtocol> event, bool realTime) const {
  const KwdReportSettings settings = build_->reportSettings();
  if (!event || !settings.statEnable) return;
  int32_t strategy = realTime ? 1 : settings.reportStrategy;
  const auto status = platform::Reachability::forInternetConnection()->currentReachabilityStatus();
  const bool wifi = status == platform::NetworkStatus::ReachableViaWiFi;
  if (strategy == 7 && build_->strategy7OnWifi) {
    if (!wifi) {
      kwd::debugLog("Disard event since no active wifi network.");
      return;
    }
    sendAlone(std::move(event), false);  // let go whatever the answer: this strategy never stores
    return;
  }
  if (status == platform::NetworkStatus::NotReachable) {
    if (build_->logs) kwd::log("Store event since no active network.");
    store(std::move(event), nullptr);
    return;
  }
  if (settings.smartReporting && wifi) strategy = 1;
  const KwdScheduler self = *this;
  switch (strategy) {
    case 1: sendInstantly(std::move(event)); break;
    case 2:
      store(std::move(event), [self] {
        const auto kept = self.store_.lock();
        const uint32_t count = kept ? kept->storedEventCount() : 0;
        const bool sent = self.batchSendTest(self.build_->reportSettings().minBatchReportCount);
        if (!sent && self.build_->logs) kwd::debugLog("Stored event count:%u", count);
      });
      break;
    case 3:
    case 6: store(std::move(event), nullptr); break;
    case 4:
      if (wifi) {
        sendInstantly(std::move(event));
      } else {
        store(std::move(event), nullptr);
      }
      break;
    case 5:
      store(std::move(event), [self] { self.periodicSendTest(self.build_->reportSettings().sendPeriodMinutes); });
      break;
    default:
      if (build_->logs) kwd::log("Not supported report strategy:%d", strategy);
      break;
  }
}

void KwdScheduler::sendInstantly(std::shared_ptr<KwdEventProtocol> event) const {
  const auto kept = store_.lock();
  if (build_->instantBehindStored && kept && kept->storedEventCount() > 0) {
    // Behind the stored ones, so the order of events holds.
    const KwdScheduler self = *this;
    kept->storeEvent(std::move(event), [self] { self.sendCachedEvents(-1); });
    return;
  }
  sendAlone(std::move(event), true);
}

void KwdScheduler::sendAlone(std::shared_ptr<KwdEventProtocol> event, bool settle) const {
  std::string text = event->toJsonString(true);
  const uint32_t limit = build_->storeLimits().maxReportEventLength;
  // A text of at most the limit in bytes is within it in UTF-16 units too. A too long event that
  // is not an error counts as delivered: it is dropped.
  if (text.size() > limit && event->getType() != 3) {
    const size_t length = KwdUtf16Length(text);
    if (length > limit) {
      if (build_->logs) kwd::log("[ERROR]Too large event content length to report:%u", static_cast<unsigned>(length));
      if (settle) sendCachedEvents(-1);
      return;
    }
  }
  const KwdScheduler self = *this;
  const auto kept = settle ? store_.lock() : nullptr;
  if (!kept) {
    upload({std::move(text)},
           [self, event = std::move(event), settle](bool delivered) { self.settleUnkept(event, settle, delivered); });
    return;
  }
  // Kept until its upload is acknowledged, as a stored batch is: stored first, marked as being
  // sent, and uploaded once that is committed. An upload the app's end (or the process's) cuts off
  // leaves the row, and the next start sends it.
  const uint32_t ts = event->ts;
  const bool isError = event->getType() == 3;
  auto stored = [self, event = std::move(event), text](const KwdStoreEvent& row) mutable {
    if (row.eventId == 0) {
      // Not stored (no file): sent as it is, stored should the upload fail.
      self.upload({std::move(text)},
                  [self, event = std::move(event)](bool delivered) { self.settleUnkept(event, true, delivered); });
      return;
    }
    self.upload({std::move(text)}, [self, row](bool delivered) { self.settleKept(row, delivered); });
  };
  kept->storeEventBeingSent(text, ts, isError, std::move(stored));
}

void KwdScheduler::settleUnkept(const std::shared_ptr<KwdEventProtocol>& event, bool settle, bool delivered) const {
  if (!settle) return;
  if (delivered) {
    sendCachedEvents(-1);
  } else {
    store(event, nullptr);
  }
}

void KwdScheduler::settleKept(const KwdStoreEvent& row, bool delivered) const {
  const auto kept = store_.lock();
  if (!kept) return;
  if (delivered) {
    const KwdScheduler self = *this;
    kept->deleteEvents({row}, [self] { self.sendCachedEvents(-1); });
    return;
  }
  // Ended by the app's end rather than refused: the row stays marked as on its way, and the next
  // start takes it back.
  if (build_->uploadsEnded()) return;
  kept->putBackEventsBeingSent({row});
}

void KwdScheduler::sendCachedEvents(int32_t count) const {
  const auto kept = store_.lock();
  if (!kept) return;
  kept->queue()->async([self = *this, count] { self.sendNow(count); });
}

void KwdScheduler::sendNow(int32_t count) const {
  const auto kept = store_.lock();
  if (!kept || !build_->storeLimits().statEnable || kept->storedEventCount() == 0) return;
  std::vector<KwdStoreEvent> rows = kept->takeBatch();
  if (rows.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const auto& r : rows) texts.push_back(r.content);
  const KwdScheduler self = *this;
  upload(std::move(texts), [self, rows = std::move(rows), count](bool delivered) {
    const auto store = self.store_.lock();
    if (!store) return;
    if (!delivered) {
      // Ended by the app's end rather than refused: the rows stay marked as on their way, and the
      // next start takes them back without counting a failed send.
      if (self.build_->uploadsEnded()) return;
      store->updateSendFailedEvents(rows);
      return;
    }
    const auto batchSize = static_cast<int32_t>(rows.size());
    store->deleteEvents(rows, [self, count, batchSize] { self.followUp(count, batchSize); });
  });
}

void KwdScheduler::followUp(int32_t count, int32_t batchSize) const {
  const auto kept = store_.lock();
  if (!kept) return;
  if (count < 0) sendCachedEvents(-1);
  if (count > 0 && batchSize < count) sendCachedEvents(count - batchSize);
  if (count >= 1 && kept->storedEventCount() >= static_cast<uint32_t>(count)) sendCachedEvents(count);
}

bool KwdScheduler::batchSendTest(uint32_t minBatch) const {
  const auto kept = store_.lock();
  if (!kept || kept->storedEventCount() < minBatch) return false;
  sendCachedEvents(static_cast<int32_t>(minBatch));
  return true;
}

void KwdScheduler::periodicSendTest(uint32_t periodMinutes) const {
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  const uint32_t now = KwdNowSeconds();
  const auto last = static_cast<uint32_t>(defaults.integerForKey(build_->sentTimeKey));
  if (last != 0) {
    if (now - last < periodMinutes * 60u) return;
    sendCachedEvents(-1);
  }
  defaults.setInteger(now, build_->sentTimeKey);
  defaults.synchronize();
}
