#pragma once
// The analytics event store: undelivered events, the user row and the server configuration rows
// in the shared SQLite file (platform::SharedDatabase::analysis(), which the push registration
// table shares). Every write runs on the store's serial queue "StatStore"; every statement runs
// under the file's named recursive lock, a multi-row change holds it for its whole transaction.
//
// Values from outside (event texts, device identifier, app version) are always bound; formatted
// statements carry integers only, checked at compile time.

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/KwdBuild.h"
#include "analytics/KwdEvent.h"
#include "analytics/KwdRecords.h"
#include "platform/dispatch/Dispatch.h"

struct sqlite3;
struct sqlite3_stmt;
namespace platform {
class SharedDatabase;
}

class KwdStore : public std::enable_shared_from_this<KwdStore> {
 public:
  static constexpr const char* kDbVersionKey = "KWD_SDK_DB_VER";

  // Made on first use: creates the queue and the tables.
  static KwdStore& getInstance();
  static std::shared_ptr<KwdStore> shared();
  // Drains the queue, drops the kept statements and forgets the store (tests).
  static void resetForTesting();

  // A store of `build`: its file, lock, queue and schema-version key (the full build's by default).
  explicit KwdStore(const KwdBuild& build = kKwdFullBuild);
  ~KwdStore();
  KwdStore(const KwdStore&) = delete;
  KwdStore& operator=(const KwdStore&) = delete;

  // Rows left in "sending" by a stopped run wait again; then the count is taken.
  void launch();
  void initDB();
  // The open connection (opened on first use), or nullptr. Use it under lock().
  sqlite3* getDB();
  // Drops every kept statement of the file and closes the connection.
  void closeDB();
  // The damaged file is moved aside; every client's tables come back in a fresh one.
  void deleteDB();
  std::recursive_mutex& lock();
  const std::filesystem::path& databasePath() const;

  // Runs a formatted statement (integers only); on a damaged file recovers it. The SQLite result,
  // -1 without a connection.
  template <std::integral... Args>
  int updateDatabase(const char* format, Args... args) {
    return updateDatabaseText(formatStatement(format, args...));
  }

  std::string getKwdStoredUDID();
  // Rows waiting to be sent; 0 when the file cannot be read.
  uint32_t getStoredEventsNum();
  // Changes of stored rows, on the queue. One the file refuses (a busy file, a full disk) is rolled
  // back whole, kept, and made again before the store's next work and at close(): a delivered row
  // is not left marked as being sent for the next start to send again.
  void deleteEvents(std::vector<KwdStoreEvent> events, std::function<void()> callback);
  void updateSendFailedEvents(std::vector<KwdStoreEvent> events);
  void updateEvents(std::vector<KwdStoreEvent> events, uint32_t status);
  void storeUser(const KwdUser& user);
  // The user row; `firstUser` is written and given when the table has none. Waits on the store's
  // queue; nullopt when called from it.
  std::optional<KwdUser> loadUser(const KwdUser& firstUser);
  // At the app's end: stores what was handed over (waiting for the queue), the events and row
  // changes a failed statement left included, then closeDB.
  void close();
  uint32_t storedEventCount() const { return numStoredEvents_.load(); }
  // Events a failed statement left, waiting in memory to be stored. Call it on the store's queue.
  size_t eventsWaitingToBeStored() const { return retry_.events.size(); }
  // Their times, in the order they wait. Call it on the store's queue.
  std::vector<uint32_t> timesOfEventsWaitingToBeStored() const {
    std::vector<uint32_t> times;
    for (const auto& e : retry_.events) times.push_back(e.ts);
    return times;
  }
  // Since the start: times a caller gave its processor up to the queue's thread, and times that
  // thread moved off its caller's processor.
  uint32_t callerYields() const { return callerYields_.load(); }
  uint32_t processorMoves() const { return processorMoves_.load(); }
  void loadCachedEvents(std::vector<KwdStoreEvent>& out);
  void storeConfig(KwdDataConfig config);
  void loadConfig(const std::function<void(KwdDataConfig)>& each);
  // Serialises the event on the calling thread (so its text holds the settings of the moment it
  // was stored), then stores it on the queue; `completion` runs there once it is stored or dropped.
  // Events handed over in a burst are stored by one task in one transaction, committed once none
  // waits and no storeEvent is under way. When the file refuses a statement of it (a full disk, a
  // commit that fails), the transaction ends and the whole burst waits in memory, reported, to be
  // stored with the next burst or at close(); the count is taken again from the rows.
  void storeEvent(std::shared_ptr<KwdEventProtocol> event, std::function<void()> completion);
  // Stores the text of an event an upload is about to send alone, marked as being sent: no batch
  // takes it, and an upload cut off (by the app's end, or the process's) leaves it for the next
  // start, whose launch takes it back. It goes the way storeEvent's events go (the caller has
  // serialised it), except that it evicts nothing and is not counted while marked. `stored` runs
  // on the queue once its transaction has ended, with the row (its id, time and file; no text): id
  // 0 when it was not stored.
  void storeEventBeingSent(std::string_view text, uint32_t ts, bool isError,
                           std::function<void(const KwdStoreEvent&)> stored);
  // Rows an upload of events sent alone did not deliver wait again, their failed send not counted
  // (as an event stored for want of an upload). On the queue, like deleteEvents.
  void putBackEventsBeingSent(std::vector<KwdStoreEvent> events);
  // The next batch of waiting rows (loadCachedEvents), marked as being sent in this same call so
  // a second send queued behind cannot take them again (all of them, or none and the batch is
  // empty); then the count is taken. Call it on the store's queue. The store uploads nothing
  // itself: KwdScheduler hands the batch on.
  std::vector<KwdStoreEvent> takeBatch();

  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

  // `format` is always one of the store's own statements (integers only are put in), never outside text.
  template <std::integral... Args>
  static std::string formatStatement(const char* format, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, args...);
#pragma GCC diagnostic pop
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  // The status column of an event's row.
  static constexpr uint32_t kStatusStored = 1;   // waiting to be sent
  static constexpr uint32_t kStatusSending = 2;  // in a batch taken, or being sent alone
  using Row = std::vector<std::string>;
  using RowChange = std::function<int(KwdStore&, const KwdStoreEvent&)>;
  int updateDatabaseText(const std::string& sql);
  // Runs a statement; a damage it finds is noted, not recovered (see noteResult).
  int executeUpdate(const std::string& sql);
  // Runs a query; a damage it finds is recovered (no caller holds the connection across it).
  int executeQuery(std::vector<Row>& rows, const std::string& sql);
  void createTables(sqlite3* db);
  void dropStatements();
  // Changes each row, several in one transaction; true when every change is committed, and
  // otherwise none is.
  bool changeRows(const std::vector<KwdStoreEvent>& events, const RowChange& change);
  // changeRows, first making the changes kept before; one that does not commit is kept in turn.
  void changeOrKeep(std::vector<KwdStoreEvent> events, RowChange change);
  // Before the store's next work: takes the count again if it is stale (recountIfStale), then makes
  // the kept changes, oldest first, up to the first the file still refuses.
  void retryKeptChanges();
  // Commits the transaction begun: true once committed. A commit that fails is reported and rolled
  // back, so no later statement of any client of the file lands in a transaction never committed.
  bool endTransaction(sqlite3* db);
  // Ends the transaction begun after a failed statement, unless SQLite has rolled it back already.
  void rollBack(sqlite3* db);
  // The rows waiting to be sent, as the file has them; nullopt when it cannot be read.
  std::optional<uint32_t> countWaitingRows();
  // The count taken again from the rows (kept as it is when the file cannot be read, and then
  // taken again by retryKeptChanges, before the store's next work). A read that finds the file
  // damaged sets it aside, and the fresh file is counted.
  void recount();
  // Takes the count again unless it was taken from the file the path holds now: a file set aside
  // by any client (a new generation) is a new file, whose rows are counted before any eviction.
  void recountIfStale();
  // The queue's own: the generation of the file the count was taken from; none when the last
  // recount could not read the file.
  std::optional<uint64_t> countedIn_;
  // A result of the file's that tells it is damaged marks the file it came from (its generation).
  // Call it under lock(): the burst's statements and executeUpdate note, since their callers still
  // hold the connection, and the work that made them recovers once it no longer does.
  void noteResult(int rc);
  // Sets the file noted damaged aside and makes every client's tables in a fresh one, unless it was
  // set aside already (by another client, or earlier work). True when it did: the connection is a
  // new one, taken again by the caller.
  bool recoverFoundDamage();
  std::optional<uint64_t> damagedIn_;  // guarded by the file's lock
  void drainPendingEvents();
  // Stores waiting events in one transaction (up to kMaxEventsPerTransaction) and collects their
  // completions; `batch` lends its buffers. True when it found the file damaged and set it aside.
  struct PendingBatch;
  bool storePendingEvents(PendingBatch& batch, std::vector<std::function<void()>>& completions);

  const KwdBuild& build_;
  std::shared_ptr<platform::SharedDatabase> database_;
  uint64_t clientId_ = 0;  // the file's client id
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::atomic<uint32_t> numStoredEvents_{0};
  sqlite3_stmt* insertStatement_ = nullptr;      // kept; guarded by the file's lock
  sqlite3_stmt* insertRowsStatement_ = nullptr;  // kept; guarded by the file's lock
  sqlite3_stmt* replaceStatement_ = nullptr;     // kept; guarded by the file's lock

  // Events handed over and not yet stored: stored together, in one transaction, by one task.
  // Their texts sit end to end in one buffer: once the buffers have grown, handing an event over
  // allocates nothing, and no text is freed by another thread than the one that made it.
  struct PendingEvent {
    size_t offset = 0;  // of the text in the batch's `texts`
    size_t length = 0;
    uint32_t ts = 0;
    bool hasText = false;  // false without an event
    bool isError = false;  // error events are kept whatever their length
    std::function<void()> completion;
    // Set for an event being sent alone: stored marked as being sent, its row's id and file written here.
    std::shared_ptr<KwdStoreEvent> sentRow;
  };
  struct PendingBatch {
    std::vector<PendingEvent> events;
    std::string texts;
  };
  // One storeEvent from its start to its return: counted in onTheirWay_ all along, so a drain
  // knows an event is coming and waits for it instead of committing.
  class HandOver {
   public:
    explicit HandOver(KwdStore& store);
    ~HandOver();
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
    // Queues the event; true when the caller must post a drain.
    bool add(PendingEvent event, std::string_view text);

   private:
    KwdStore& store_;
  };
  std::mutex pendingMutex_;
  std::condition_variable pendingChanged_;  // an event handed over, or a storeEvent returned
  PendingBatch pending_;                    // guarded by pendingMutex_
  bool drainQueued_ = false;                // guarded by pendingMutex_
  std::atomic<bool> drainWaiting_{false};   // set under pendingMutex_
  std::atomic<size_t> onTheirWay_{0};       // storeEvent calls under way
  std::atomic<int> callerProcessor_{-1};    // where the last event was handed over
  std::atomic<uint32_t> callerYields_{0};
  std::atomic<uint32_t> processorMoves_{0};
  PendingBatch spare_;  // the queue's own: the last batch's buffers, emptied, kept for the next
  // The queue's own: events a failed commit (a full disk, a file turned read-only) did not store.
  // They wait, oldest first, and go first into the next drain's transaction, or the end's.
  PendingBatch retry_;
  // The queue's own: the events stored in the transaction under way, should its commit fail, and
  // the row ids of events being sent alone that it stored.
  PendingBatch inTransaction_;
  std::vector<std::shared_ptr<KwdStoreEvent>> sentInTransaction_;
  // The queue's own: row changes (a delivered batch's delete, a failed one's put back) the file
  // refused, made again before the store's next work and at close().
  struct KeptChange {
    std::vector<KwdStoreEvent> events;
    RowChange change;
  };
  std::vector<KeptChange> keptChanges_;
  // Moves waiting events (at most `room`) to the end of `into`. With `waitForEventsOnTheirWay`,
  // when none waits but a storeEvent is under way, first waits for its event (or its return).
  // True when more events wait or are on their way as it returns.
  bool takePendingEvents(PendingBatch& into, size_t room, bool waitForEventsOnTheirWay);
  // A row to insert; its text lives in a batch's buffer.
  struct RowText {
    std::string_view text;
    uint32_t ts = 0;
    bool hasText = false;
    bool isError = false;
    KwdStoreEvent* sentRow = nullptr;  // an event being sent alone (PendingEvent::sentRow)
  };
  // The queue's own scratch: the rows of a batch, and those short of a group kept for the next.
  std::vector<RowText> rows_;
  PendingBatch carry_;
  PendingBatch carryNext_;
  enum class Insert {
    Stored,
    Dropped,   // too long: never stored
    Failed,    // the file refused it: tried again later
    OneByOne,  // not as a group (insertRows): nothing stored, the rows go one by one
  };
  // Evicts when full, checks the length, inserts; Failed when the file refused the eviction or the insert.
  Insert insertEvent(sqlite3* db, const RowText& row, const KwdStoreLimits& limits);
  // Drops the first `n` events of the batch and their texts.
  static void eraseFront(PendingBatch& batch, size_t n);
  // Appends the row to the batch, its text copied, as an event with no completion and no row id.
  static void appendRow(PendingBatch& batch, const RowText& row);
  // The row of one of the batch's events, its text in the batch's buffer.
  static RowText rowOf(const PendingBatch& batch, const PendingEvent& p);
  // Keeps the row (an event stored alone) to be stored again: the oldest beyond the store's limit go.
  void keepForRetry(const RowText& row, const KwdStoreLimits& limits);
  // The transaction under way will not commit, so it stored nothing: its events wait to be stored
  // again, those being sent alone go as they are (their row ids back to 0), and the count is again
  // `countAtBegin`, what it was as the transaction began.
  void keepTransactionForRetry(const KwdStoreLimits& limits, uint32_t countAtBegin);
  // Stores the rows (kRowsPerInsert of them) with one statement when that is the same as storing
  // them one by one (all within the limits, no eviction due): Stored, OneByOne when it is not, or
  // Failed when the file refused the statement. None of them is stored but with Stored.
  Insert insertRows(sqlite3* db, std::span<const RowText> rows, const KwdStoreLimits& limits);
};
