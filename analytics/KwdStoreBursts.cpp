// Storing the events handed over: the hand-over from the callers' threads, a burst stored in one
// transaction on the store's queue (rows in groups of kRowsPerInsert), and the events a refused
// statement left, kept in memory for one later try. The rest of the store is in KwdStore.cpp.

#include "analytics/KwdStore.h"

#include "analytics/KwdLog.h"
#include "platform/dispatch/Processor.h"
#include "platform/sqlite/SharedDatabase.h"
#include "platform/sync/KeptPool.h"

#include <sqlite3.h>

#include <thread>

namespace {

constexpr const char* kInsertEvent =
    "insert into events(content, status, send_count,ts) values(@CONTENT, @STATUS, @SENDCOUNT, @TS)";

// Rows of a burst go in groups of this many per statement: one step for the group instead of a
// step, a reset and an update of the table's key counter per row.
constexpr size_t kRowsPerInsert = 64;
const std::string& insertRowsStatementText() {
  static const std::string text = [] {
    std::string sql = "insert into events(content, status, send_count,ts) values";
    for (size_t i = 0; i < kRowsPerInsert; ++i) sql += i == 0 ? "(?,1,0,?)" : ",(?,1,0,?)";
    return sql;
  }();
  return text;
}
constexpr size_t kMaxEventsPerTransaction = 50000;
// Times a drain that finds no event and no call under way gives the processor up before it
// commits: a few microseconds, against the commit's milliseconds.
constexpr int kLooksForTheNextCall = 8;
// A caller gives its processor up when this many events wait untaken (two groups' worth, which a
// drain that keeps up takes long before), and again at each doubling, because the store's thread
// has then most likely been woken onto the caller's own processor and cannot run, nor step off to
// an idle one, until the caller yields.
constexpr size_t kYieldWhenWaiting = 2 * kRowsPerInsert;
// Text buffers of handed-over events grown past this are not kept for the next burst.
constexpr size_t kKeptTextBytes = 1u << 20;

}  // namespace

void KwdStore::storeEvent(std::shared_ptr<KwdEventProtocol> event, std::function<void()> completion) {
  // Counts this call as an event on its way until it returns: a drain that finds nothing waiting
  // then waits for it rather than committing (each commit costs a journal sync). Serialising takes
  // no lock of the store and never waits on its queue, so that wait always ends.
  HandOver handOver(*this);
  // Done here, serialising runs beside the queue's inserts rather than before each of them. Into a
  // kept buffer: the hand-over copies the text, so none is made and freed per event. A storeEvent
  // made from inside an event's serialising takes another. Kept for the process, not thread_local:
  // a thread's own would be reachable only through that thread, which the leak checker may skip at
  // exit (platform/sync/KeptPool.h).
  static constinit platform::KeptPool<std::string> keptTexts;
  const auto kept = keptTexts.take();
  std::string text = std::move(*kept);
  text.clear();
  PendingEvent p;
  if (event) {
    event->appendJsonTo(text, false);
    p.length = text.size();
    p.ts = event->ts;
    p.hasText = true;
    p.isError = event->getType() == 3;
  }
  p.completion = std::move(completion);
  const bool post = handOver.add(std::move(p), text);
  if (text.capacity() <= kKeptTextBytes) *kept = std::move(text);
  if (post) queue_->async([self = shared_from_this()] { self->drainPendingEvents(); });
}

void KwdStore::storeEventBeingSent(std::string_view text, uint32_t ts, bool isError,
                                   std::function<void(const KwdStoreEvent&)> stored) {
  HandOver handOver(*this);
  auto sentRow = std::make_shared<KwdStoreEvent>();
  sentRow->ts = ts;
  PendingEvent p;
  p.length = text.size();
  p.ts = ts;
  p.hasText = true;
  p.isError = isError;
  p.sentRow = sentRow;
  if (stored) p.completion = [sentRow, stored = std::move(stored)] { stored(*sentRow); };
  const bool post = handOver.add(std::move(p), text);
  if (post) queue_->async([self = shared_from_this()] { self->drainPendingEvents(); });
}

KwdStore::HandOver::HandOver(KwdStore& store) : store_(store) { store_.onTheirWay_.fetch_add(1); }

KwdStore::HandOver::~HandOver() {
  // Sequentially consistent with the drain's flag: either it sees the count fall, or this sees it
  // waiting and wakes it (the mutex makes sure it is inside its wait by then).
  store_.onTheirWay_.fetch_sub(1);
  if (store_.drainWaiting_.load()) {
    { std::lock_guard guard(store_.pendingMutex_); }
    store_.pendingChanged_.notify_one();
  }
}

bool KwdStore::HandOver::add(PendingEvent event, std::string_view text) {
  bool post = false;
  bool wake = false;
  size_t waiting = 0;
  const int processor = platform::currentProcessor();
  {
    std::lock_guard guard(store_.pendingMutex_);
    event.offset = store_.pending_.texts.size();
    store_.pending_.texts += text;
    store_.pending_.events.push_back(std::move(event));
    post = !store_.drainQueued_;
    store_.drainQueued_ = true;
    wake = store_.drainWaiting_.load();
    waiting = store_.pending_.events.size();
    store_.callerProcessor_.store(processor, std::memory_order_relaxed);
  }
  if (wake) store_.pendingChanged_.notify_one();
  // Why the caller yields here: see kYieldWhenWaiting.
  if (waiting >= kYieldWhenWaiting && (waiting & (waiting - 1)) == 0) {
    store_.callerYields_.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::yield();
  }
  return post;
}

bool KwdStore::takePendingEvents(PendingBatch& into, size_t room, bool waitForEventsOnTheirWay) {
  std::unique_lock guard(pendingMutex_);
  auto& waiting = pending_.events;
  int looks = 0;
  while (waiting.empty() && waitForEventsOnTheirWay) {
    if (onTheirWay_.load() > 0) {
      // A storeEvent is under way: its event belongs to this transaction.
      drainWaiting_.store(true);
      pendingChanged_.wait(guard, [&] { return !waiting.empty() || onTheirWay_.load() == 0; });
      drainWaiting_.store(false);
      continue;
    }
    // No call under way: a caller in the middle of a burst may be between two calls, or still in
    // the system call that woke this thread as its last one returned, or held off this very
    // processor by it. Giving the processor up a few times lets it get back into storeEvent
    // before this is taken as the burst's end (a commit: its journal syncs).
    if (looks++ == kLooksForTheNextCall) break;
    guard.unlock();
    std::this_thread::yield();
    guard.lock();
  }
  if (into.events.empty() && waiting.size() <= room) {
    // The usual case: the whole batch changes hands, and the emptied buffers take its place.
    into.texts.clear();
    std::swap(into, pending_);
  } else {
    const size_t n = std::min(room, waiting.size());
    const size_t textEnd = n == waiting.size() ? pending_.texts.size() : waiting[n].offset;
    const size_t shift = into.texts.size();
    into.texts.append(pending_.texts, 0, textEnd);
    for (size_t i = 0; i < n; ++i) {
      waiting[i].offset += shift;
      into.events.push_back(std::move(waiting[i]));
    }
    eraseFront(pending_, n);
  }
  return !waiting.empty() || onTheirWay_.load() > 0;
}

void KwdStore::eraseFront(PendingBatch& batch, size_t n) {
  auto& events = batch.events;
  n = std::min(n, events.size());
  const size_t textEnd = n == events.size() ? batch.texts.size() : events[n].offset;
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
  batch.texts.erase(0, textEnd);
  for (auto& e : events) e.offset -= textEnd;
}

KwdStore::Insert KwdStore::insertEvent(sqlite3* db, const RowText& row, const KwdStoreLimits& limits) {
  // An event being sent is deleted once delivered: it makes no room for itself, and is counted
  // only should it come to wait.
  const bool sending = row.sentRow != nullptr;
  if (!sending && numStoredEvents_ >= limits.maxStoreEventCount) {
    kwd::log("Too many events stored in db, erase oldest event");
    // A refused delete is a failed statement of the transaction, as a refused insert is.
    if (executeUpdate("delete from events where ts in (select min(ts) from events)") != SQLITE_OK) {
      return Insert::Failed;
    }
    const int removed = sqlite3_changes(db);
    const uint32_t n = numStoredEvents_;
    numStoredEvents_ = n > static_cast<uint32_t>(removed) ? n - static_cast<uint32_t>(removed) : 0;
  }
  // A text of at most the limit in bytes is within it in UTF-16 units too.
  if (row.text.size() > limits.maxReportEventLength && !row.isError) {
    const size_t length = KwdUtf16Length(row.text);
    if (length > limits.maxReportEventLength) {
      kwd::log("[ERROR]Too large event content length to report:%lu", static_cast<unsigned long>(length));
      return Insert::Dropped;
    }
  }
  if (insertStatement_ == nullptr) {
    const int rc = sqlite3_prepare_v2(db, kInsertEvent, -1, &insertStatement_, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(insertStatement_);
      insertStatement_ = nullptr;
      kwd::log("Failed to prepare insert events");
      noteResult(rc);
      return Insert::Failed;
    }
  }
  sqlite3_stmt* s = insertStatement_;
  // Every parameter is bound again for each row; the text outlives the step, so no copy.
  sqlite3_bind_text(s, 1, row.text.data(), static_cast<int>(row.text.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, sending ? kStatusSending : kStatusStored);
  sqlite3_bind_int64(s, 3, 0);
  sqlite3_bind_int64(s, 4, row.ts);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    sqlite3_finalize(s);
    insertStatement_ = nullptr;
    kwd::log("Failed to exec satement to insert events.");
    noteResult(rc);
    return Insert::Failed;
  }
  if (sending) {
    row.sentRow->eventId = static_cast<uint32_t>(sqlite3_last_insert_rowid(db));
    row.sentRow->fileGeneration = database_->generation();
  } else {
    ++numStoredEvents_;
  }
  return Insert::Stored;
}

void KwdStore::appendRow(PendingBatch& batch, const RowText& row) {
  batch.events.push_back({batch.texts.size(), row.text.size(), row.ts, row.hasText, row.isError, {}, nullptr});
  batch.texts += row.text;
}

KwdStore::RowText KwdStore::rowOf(const PendingBatch& batch, const PendingEvent& p) {
  return {std::string_view(batch.texts).substr(p.offset, p.length), p.ts, p.hasText, p.isError, p.sentRow.get()};
}

void KwdStore::keepForRetry(const RowText& row, const KwdStoreLimits& limits) {
  appendRow(retry_, row);
  if (retry_.events.size() > limits.maxStoreEventCount) {
    eraseFront(retry_, retry_.events.size() - limits.maxStoreEventCount);
    kwd::log("Too many events wait to be stored again, drop oldest event");
  }
}

void KwdStore::keepTransactionForRetry(const KwdStoreLimits& limits, uint32_t countAtBegin) {
  numStoredEvents_ = countAtBegin;
  for (const auto& row : sentInTransaction_) row->eventId = 0;
  sentInTransaction_.clear();
  for (const PendingEvent& p : inTransaction_.events) keepForRetry(rowOf(inTransaction_, p), limits);
  inTransaction_.events.clear();
  inTransaction_.texts.clear();
}

KwdStore::Insert KwdStore::insertRows(sqlite3* db, std::span<const RowText> rows, const KwdStoreLimits& limits) {
  static_assert(kStatusStored == 1, "the grouped insert writes status 1");
  if (rows.size() != kRowsPerInsert || numStoredEvents_.load() + kRowsPerInsert > limits.maxStoreEventCount) {
    return Insert::OneByOne;
  }
  for (const RowText& row : rows) {
    if (!row.hasText || row.sentRow != nullptr || (row.text.size() > limits.maxReportEventLength && !row.isError)) {
      return Insert::OneByOne;
    }
  }
  if (insertRowsStatement_ == nullptr) {
    const std::string& sql = insertRowsStatementText();
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &insertRowsStatement_, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(insertRowsStatement_);
      insertRowsStatement_ = nullptr;
      noteResult(rc);
      return Insert::OneByOne;
    }
  }
  sqlite3_stmt* s = insertRowsStatement_;
  int index = 1;
  for (const RowText& row : rows) {
    // The texts outlive the step: bound without a copy.
    sqlite3_bind_text(s, index++, row.text.data(), static_cast<int>(row.text.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, index++, row.ts);
  }
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    kwd::log("Failed to exec satement to insert events.");
    sqlite3_finalize(s);
    insertRowsStatement_ = nullptr;
    noteResult(rc);
    return Insert::Failed;
  }
  numStoredEvents_ += static_cast<uint32_t>(kRowsPerInsert);
  return Insert::Stored;
}

void KwdStore::drainPendingEvents() {
  // Runs until no event waits, so an event handed over while it runs is stored by this task: a
  // sync on the queue made after storeEvent returned finds the event stored.
  PendingBatch batch = std::move(spare_);
  std::vector<std::function<void()>> completions;
  bool triedTheFreshFile = false;
  for (;;) {
    const bool setAside = storePendingEvents(batch, completions);
    for (auto& completion : completions) completion();
    completions.clear();
    // The burst found the file damaged and set it aside: what it left goes into the fresh file now,
    // once, rather than wait in memory for a later burst that may never come.
    if (setAside && !retry_.events.empty() && !triedTheFreshFile) {
      triedTheFreshFile = true;
      continue;
    }
    std::lock_guard guard(pendingMutex_);
    if (pending_.events.empty()) {
      drainQueued_ = false;
      break;
    }
  }
  // The buffers are kept for the next burst, unless a large one grew them.
  batch.events.clear();
  batch.texts.clear();
  if (batch.texts.capacity() <= kKeptTextBytes) spare_ = std::move(batch);
}

bool KwdStore::storePendingEvents(PendingBatch& batch, std::vector<std::function<void()>>& completions) {
  // Events handed over while this runs join its transaction: a burst costs one commit rather than
  // one each. It commits once no event waits and none is on its way; no time is waited for.
  const KwdStoreLimits limits = build_.storeLimits();
  std::lock_guard guard(lock());
  if (database_->connection() != nullptr) {
    retryKeptChanges();
    // Counted in the file the rows go to, before anything is evicted: a count whose read found the
    // file damaged (and set it aside) in the kept changes is taken again from the fresh file.
    recountIfStale();
  }
  // Taken after the kept changes and the count: one that finds the file damaged recovers it, and the
  // connection it was made on is closed, a new one open on the fresh file.
  sqlite3* db = database_->connection();
  bool transaction = false;
  uint32_t countBefore = 0;  // as the transaction began: the count again should it not commit
  bool failed = false;       // an event was not stored for the file's sake: they wait in retry_
  size_t taken = 0;
  // Rows short of a group, their texts copied, wait for the next batch while more are coming. Those
  // a failed commit left go first.
  carry_.events.clear();
  carry_.texts.clear();
  if (db != nullptr) std::swap(carry_, retry_);
  inTransaction_.events.clear();
  inTransaction_.texts.clear();
  sentInTransaction_.clear();
  for (;;) {
    batch.events.clear();
    batch.texts.clear();
    // Without a connection there is no commit to share: the events only complete.
    const bool room = taken < kMaxEventsPerTransaction;
    const bool more = room && takePendingEvents(batch, kMaxEventsPerTransaction - taken, db != nullptr);
    // More is coming from a caller on this same processor: the two would take turns on it while
    // others idle, and its hand-over would hold the inserts off. This thread moves.
    if (more) {
      const int processor = platform::currentProcessor();
      if (processor >= 0 && processor == callerProcessor_.load(std::memory_order_relaxed) &&
          platform::leaveProcessor(processor) >= 0) {
        processorMoves_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    taken += batch.events.size();
    for (auto& p : batch.events) {
      if (p.completion) completions.push_back(std::move(p.completion));
    }
    // Only an empty take ends the transaction: events handed over while a batch was stored are
    // taken next.
    const bool last = batch.events.empty() || taken >= kMaxEventsPerTransaction;
    if (db == nullptr) {
      if (last) break;
      continue;
    }
    if (!transaction && (taken + carry_.events.size() >= 2 || more)) {
      countBefore = numStoredEvents_;
      transaction = executeUpdate("BEGIN TRANSACTION") == SQLITE_OK;
    }
    rows_.clear();
    bool beingSent = false;
    for (const PendingBatch* from : {&carry_, &batch}) {
      for (const PendingEvent& p : from->events) {
        rows_.push_back(rowOf(*from, p));
        beingSent = beingSent || p.sentRow != nullptr;
        if (transaction && p.sentRow) sentInTransaction_.push_back(p.sentRow);
      }
    }
    // Rows short of a group wait for the next batch only while this store is behind its callers;
    // caught up, they go one by one rather than wait for more. A batch with an event being sent
    // keeps none back: its row's id is read once the batch is stored.
    const bool behind = rows_.size() >= kRowsPerInsert && !beingSent;
    // What the transaction stored, should its commit fail.
    auto storedInTransaction = [&](std::span<const RowText> rows) {
      if (!transaction) return;
      for (const RowText& row : rows) {
        if (row.sentRow == nullptr) appendRow(inTransaction_, row);  // else in sentInTransaction_
      }
    };
    size_t i = 0;
    while (i < rows_.size()) {
      const size_t left = rows_.size() - i;
      if (transaction && left >= kRowsPerInsert) {
        const auto group = std::span<const RowText>(rows_).subspan(i, kRowsPerInsert);
        const Insert grouped = insertRows(db, group, limits);
        if (grouped == Insert::Failed) {
          failed = true;
          break;
        }
        if (grouped == Insert::Stored) {
          storedInTransaction(group);
          i += kRowsPerInsert;
          continue;
        }
      }
      if (transaction && left < kRowsPerInsert && !last && behind) break;
      const RowText& row = rows_[i];
      // Failures are logged there.
      const Insert one = row.hasText ? insertEvent(db, row, limits) : Insert::Dropped;
      if (one == Insert::Failed) {
        failed = true;
        break;
      }
      if (one == Insert::Stored) storedInTransaction(std::span(&row, 1));
      ++i;
    }
    if (failed) {
      // A statement the file refused (a full disk, an I/O error, a lock held too long): the rest of
      // the burst is not stored one by one, each committing alone, beside a transaction that may
      // have gone. The transaction ends, and the whole burst waits for one later try.
      if (transaction) {
        rollBack(db);
        transaction = false;
        keepTransactionForRetry(limits, countBefore);
      }
      for (; i < rows_.size(); ++i) {
        // An event being sent alone is sent as it is (its id stays 0), and stored should that fail.
        if (rows_[i].hasText && rows_[i].sentRow == nullptr) keepForRetry(rows_[i], limits);
      }
      break;
    }
    // What is left waits for the next batch, in its own buffer: this batch's go back to the hand-over.
    carryNext_.events.clear();
    carryNext_.texts.clear();
    for (; i < rows_.size(); ++i) appendRow(carryNext_, rows_[i]);
    std::swap(carry_, carryNext_);
    if (last) break;
  }
  if (transaction && !endTransaction(db)) {
    failed = true;
    keepTransactionForRetry(limits, countBefore);
  }
  sentInTransaction_.clear();
  if (inTransaction_.texts.capacity() > kKeptTextBytes) inTransaction_ = {};
  // A statement that found the file damaged: the transaction has ended, so the connection can go.
  const bool setAside = recoverFoundDamage();
  if (failed) {
    recount();
    kwd::log("%zu events wait to be stored again", retry_.events.size());
  }
  return setAside;
}
