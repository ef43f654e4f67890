#pragma once
// Decides when events and batches leave, for either build: the report strategy an event meets
// on its client's task queue (store it, upload it alone, test the batch size or the period, drop
// it), and the send loop that takes waiting rows from the store, hands their texts to the upload
// and settles the rows by the upload's answer. The store and the upload know nothing of each
// other: this is the one place where they meet.
//
// A scheduler is a small value (the build, the store, the upload): copies travel in the upload's
// completions, so it carries no state of its own and needs no owner to outlive its work.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/KwdBuild.h"
#include "analytics/KwdEvent.h"

class KwdStore;
struct KwdStoreEvent;

class KwdScheduler {
 public:
  using Upload = std::function<void(std::vector<std::string> texts, std::function<void(bool)> done)>;

  // The scheduler of `build` over `store`; `upload` in place of the build's own (tests).
  KwdScheduler(const KwdBuild& build, std::weak_ptr<KwdStore> store, Upload upload = nullptr);
  // The full client's: its process-wide store and upload.
  static KwdScheduler full();

  // The report step of one event, on the client's task queue: the build's strategy (1 when
  // `realTime`), with the network's state at this moment.
  void report(std::shared_ptr<KwdEventProtocol> event, bool realTime = false) const;

  // Uploads waiting rows in batches on the store's queue; `count` rows, -1 for all. A delivered
  // batch is deleted and the next follows; a refused one counts a failure on its rows.
  void sendCachedEvents(int32_t count) const;
  // Strategy 2: sends a batch once `minBatch` events are stored; false (nothing sent) before.
  bool batchSendTest(uint32_t minBatch) const;
  // Strategy 5: the first event only records the time (the build's sent-time default); once the
  // period has passed every stored event goes and the time is recorded again.
  void periodicSendTest(uint32_t periodMinutes) const;

 private:
  void sendNow(int32_t count) const;
  void followUp(int32_t count, int32_t batchSize) const;
  // Uploads the event alone. With `settle`, it is stored first, marked as being sent, and deleted
  // once delivered (the stored ones then follow); a refused one waits among the stored. Without,
  // it is not stored and the answer is let go.
  void sendAlone(std::shared_ptr<KwdEventProtocol> event, bool settle) const;
  void settleKept(const KwdStoreEvent& row, bool delivered) const;
  void settleUnkept(const std::shared_ptr<KwdEventProtocol>& event, bool settle, bool delivered) const;
  void sendInstantly(std::shared_ptr<KwdEventProtocol> event) const;
  void store(std::shared_ptr<KwdEventProtocol> event, std::function<void()> then) const;
  void upload(std::vector<std::string> texts, std::function<void(bool)> done) const;

  const KwdBuild* build_;
  std::weak_ptr<KwdStore> store_;
  Upload upload_;
};
