#include "analytics/KwdStore.h"

#include "analytics/KwdLog.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/sqlite/SharedDatabase.h"
#include "platform/sync/SingletonSlot.h"

#include <sqlite3.h>

#include <utility>

namespace {

constexpr const char* kCreateEvents =
    "create table if not exists events(event_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, content TEXT, status "
    "INTEGER, send_count INTEGER, ts INTEGER)";
constexpr const char* kCreateUser =
    "create table if not exists user(uid TEXT, user_type INTEGER, app_ver TEXT, ts INTEGER, PRIMARY KEY(uid))";
constexpr const char* kCreateConfig =
    "create table if not exists config(type INTEGER, content TEXT, md5sum TEXT, version INTEGER, PRIMARY KEY(type))";
constexpr const char* kReplaceConfig =
    "replace into config(type, content, md5sum, version) values(@TYPE, @CONTENT, @MD5, @VER)";
// The user statements carry outside text (device identifier, app version): bound, never formatted.
constexpr const char* kUpdateUser = "update user set user_type=?1, app_ver=?2, ts=?3 where uid=?4";
constexpr const char* kInsertUser = "insert into user values(?1, ?2, ?3, ?4)";

// A shared_ptr in the slot: the store's own tasks keep it alive with shared_from_this.
platform::SingletonSlot<std::shared_ptr<KwdStore>> gStore;

void bindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

KwdStore& KwdStore::getInstance() { return *shared(); }

std::shared_ptr<KwdStore> KwdStore::shared() {
  return gStore.get([] { return std::make_unique<std::shared_ptr<KwdStore>>(std::make_shared<KwdStore>()); });
}

void KwdStore::resetForTesting() {
  std::shared_ptr<KwdStore> old;
  if (auto* held = gStore.peek()) old = *held;
  gStore.reset();
  if (old) old->queue_->sync([] {});
}

KwdStore::KwdStore(const KwdBuild& build)
    : build_(build), database_(build.database()), queue_(platform::DispatchQueue::create(build.storeQueue)) {
  initDB();
}

KwdStore::~KwdStore() {
  // Work posted holds the store: none is left by now.
  queue_.reset();
  database_->removeClient(clientId_);
}

void KwdStore::createTables(sqlite3* db) {
  for (const char* sql : {kCreateEvents, kCreateUser, kCreateConfig}) {
    char* message = nullptr;
    if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message); rc != SQLITE_OK) {
      kwd::log("Failed to execute sql:%s for reason:%s", sql, message ? message : "");
      database_->sayFailure(rc);
    }
    sqlite3_free(message);
  }
}

void KwdStore::dropStatements() {
  sqlite3_finalize(insertStatement_);
  sqlite3_finalize(insertRowsStatement_);
  sqlite3_finalize(replaceStatement_);
  insertStatement_ = nullptr;
  insertRowsStatement_ = nullptr;
  replaceStatement_ = nullptr;
}

void KwdStore::initDB() {
  if (clientId_ == 0) {
    clientId_ = database_->addClient({[this](sqlite3* db) { createTables(db); }, [this] { dropStatements(); }});
  }
  std::lock_guard guard(lock());
  if (database_->connection() == nullptr) {
    kwd::log("NULL database to init table.");
    return;
  }
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  if (defaults.integerForKey(build_.dbVersionKey) == 0) {
    defaults.setInteger(1, build_.dbVersionKey);
    defaults.synchronize();
  }
}

std::recursive_mutex& KwdStore::lock() { return database_->lock(); }

const std::filesystem::path& KwdStore::databasePath() const { return database_->path(); }

sqlite3* KwdStore::getDB() {
  std::lock_guard guard(lock());
  return database_->connection();
}

void KwdStore::closeDB() { database_->close(); }

void KwdStore::deleteDB() { database_->recoverDamagedFile(); }

void KwdStore::close() {
  // The app ends right after: events handed over before are stored first, and the events and row
  // changes a failed statement left are tried once more.
  auto last = [this] {
    retryKeptChanges();
    if (!retry_.events.empty()) drainPendingEvents();
  };
  if (queue_->isCurrent()) {
    last();
  } else {
    queue_->sync(last);
  }
  closeDB();
}

int KwdStore::executeUpdate(const std::string& sql) {
  std::lock_guard guard(lock());
  sqlite3* db = database_->connection();
  if (db == nullptr) return -1;
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) kwd::log("Failed to execute sql:%s for reason:%s", sql.c_str(), message ? message : "");
  sqlite3_free(message);
  noteResult(rc);
  return rc;
}

int KwdStore::executeQuery(std::vector<Row>& rows, const std::string& sql) {
  std::lock_guard guard(lock());
  sqlite3* db = database_->connection();
  if (db == nullptr) return -1;
  char* message = nullptr;
  auto callback = [](void* out, int columns, char** texts, char**) -> int {
    // A row without columns, or whose first column is NULL, adds nothing.
    if (columns <= 0 || texts == nullptr || texts[0] == nullptr) return 0;
    Row row;
    row.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) row.emplace_back(texts[i] ? texts[i] : "");
    static_cast<std::vector<Row>*>(out)->push_back(std::move(row));
    return 0;
  };
  const int rc = sqlite3_exec(db, sql.c_str(), callback, &rows, &message);
  if (rc != SQLITE_OK) kwd::log("Failed to execute sql:%s for reason:%s", sql.c_str(), message ? message : "");
  sqlite3_free(message);
  // No caller holds the connection across a query: a damaged file is set aside here, whichever
  // work read it.
  noteResult(rc);
  recoverFoundDamage();
  return rc;
}

int KwdStore::updateDatabaseText(const std::string& sql) {
  if (getDB() == nullptr) return -1;
  std::lock_guard guard(lock());
  const int rc = executeUpdate(sql);
  recoverFoundDamage();
  return rc;
}

void KwdStore::noteResult(int rc) {
  std::lock_guard guard(lock());
  database_->sayFailure(rc);
  if (platform::SharedDatabase::isDamage(rc) && !damagedIn_) damagedIn_ = database_->generation();
}

bool KwdStore::recoverFoundDamage() {
  std::lock_guard guard(lock());
  const auto found = std::exchange(damagedIn_, std::nullopt);
  // Set aside already (by another client of the file, or earlier work): the file there now is
  // another, and nothing found it damaged.
  if (!found || *found != database_->generation()) return false;
  kwd::log("The event store's file is damaged: it is set aside, and the events in it are lost");
  deleteDB();
  initDB();
  return true;
}

std::string KwdStore::getKwdStoredUDID() {
  std::vector<Row> rows;
  executeQuery(rows, "select uid from user limit 1");
  return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : std::string();
}

uint32_t KwdStore::getStoredEventsNum() { return countWaitingRows().value_or(0); }

std::optional<uint32_t> KwdStore::countWaitingRows() {
  std::vector<Row> rows;
  if (executeQuery(rows, formatStatement("select count(*) from events where status=%d", kStatusStored)) != SQLITE_OK ||
      rows.size() != 1 || rows[0].size() != 1) {
    return std::nullopt;
  }
  const auto n = static_cast<uint32_t>(std::strtoul(rows[0][0].c_str(), nullptr, 10));
  kwd::debugLog("%u unsent events.", n);
  return n;
}

void KwdStore::recount() {
  std::lock_guard guard(lock());
  // A file that cannot be read just now leaves the count as it was, not at 0, and it is taken again
  // before the store's next work: a change committed meanwhile has moved it. A read that found the
  // file damaged has set it aside: the fresh file is read once more.
  for (int tries = 0; tries < 2; ++tries) {
    const uint64_t generation = database_->generation();
    if (const auto n = countWaitingRows()) {
      numStoredEvents_ = *n;
      countedIn_ = generation;
      return;
    }
    if (database_->generation() == generation) break;
  }
  countedIn_ = std::nullopt;
}

void KwdStore::recountIfStale() {
  if (countedIn_ != database_->generation()) recount();
}

bool KwdStore::endTransaction(sqlite3* db) {
  const int rc = executeUpdate("END TRANSACTION");
  if (rc == SQLITE_OK) return true;
  rollBack(db);
  kwd::log("Failed to commit to the event store (%d): the changes were rolled back", rc);
  return false;
}

void KwdStore::rollBack(sqlite3* db) {
  // A full file or an I/O error has rolled the whole transaction back already; a busy commit, a
  // constraint or a full file caught by the statement's own journal leave it open.
  if (db != nullptr && sqlite3_get_autocommit(db) == 0) executeUpdate("ROLLBACK TRANSACTION");
}

bool KwdStore::changeRows(const std::vector<KwdStoreEvent>& events, const RowChange& change) {
  bool done = true;
  {
    // The lock spans the transaction, so no statement of another client lands inside it.
    std::lock_guard guard(lock());
    // Rows read from a file since set aside as damaged went with it: their ids name other rows of
    // the fresh file, and nothing is left of them to change.
    const uint64_t generation = database_->generation();
    std::vector<const KwdStoreEvent*> here;
    here.reserve(events.size());
    for (const auto& e : events) {
      if (e.fileGeneration == generation) here.push_back(&e);
    }
    if (here.size() < events.size()) {
      kwd::log("%zu stored events were in the damaged file: not changed", events.size() - here.size());
    }
    const bool transaction = here.size() >= 2;
    bool damaged = false;
    if (transaction && executeUpdate("BEGIN TRANSACTION") != SQLITE_OK) {
      done = false;
    } else {
      for (const KwdStoreEvent* e : here) {
        const int rc = change(*this, *e);
        if (rc != SQLITE_OK) {
          // A damaged file was set aside by the change itself: the transaction went with it.
          damaged = platform::SharedDatabase::isDamage(rc);
          done = false;
          break;
        }
      }
      // All or nothing: rows changed in part would stay marked as being sent with none of them sent.
      if (transaction && !damaged) {
        if (done) {
          done = endTransaction(database_->connection());
        } else {
          rollBack(database_->connection());
        }
      }
    }
    // A damage the transaction's own statements found (a commit's) is recovered once it has ended.
    recoverFoundDamage();
  }
  recount();
  return done;
}

void KwdStore::changeOrKeep(std::vector<KwdStoreEvent> events, RowChange change) {
  retryKeptChanges();
  if (changeRows(events, change)) return;
  // Refused because the file was found damaged: the rows went with it, and nothing is kept.
  std::erase_if(events, [generation = database_->generation()](const KwdStoreEvent& e) {
    return e.fileGeneration != generation;
  });
  if (events.empty()) return;
  kwd::log("The change of %zu stored events waits to be made again", events.size());
  keptChanges_.push_back({std::move(events), std::move(change)});
}

void KwdStore::retryKeptChanges() {
  recountIfStale();
  // In order, and no further than the first the file still refuses: each may wait out the busy timeout.
  size_t done = 0;
  while (done < keptChanges_.size() && changeRows(keptChanges_[done].events, keptChanges_[done].change)) ++done;
  keptChanges_.erase(keptChanges_.begin(), keptChanges_.begin() + static_cast<std::ptrdiff_t>(done));
}

void KwdStore::deleteEvents(std::vector<KwdStoreEvent> events, std::function<void()> callback) {
  queue_->async([self = shared_from_this(), events = std::move(events), callback = std::move(callback)]() mutable {
    self->changeOrKeep(std::move(events), [](KwdStore& store, const KwdStoreEvent& e) {
      return store.updateDatabase("delete from events where event_id = %d", e.eventId);
    });
    if (callback) callback();
  });
}

void KwdStore::updateSendFailedEvents(std::vector<KwdStoreEvent> events) {
  queue_->async([self = shared_from_this(), events = std::move(events)]() mutable {
    const uint32_t maxRetry = self->build_.storeLimits().maxSendRetryCount;
    self->changeOrKeep(std::move(events), [maxRetry](KwdStore& store, const KwdStoreEvent& e) {
      const uint32_t count = e.sendCount + 1;
      if (count < maxRetry) {
        return store.updateDatabase("update events set status=%d,send_count=%d where event_id = %d", kStatusStored,
                                    count, e.eventId);
      }
      return store.updateDatabase("delete from events where event_id = %d", e.eventId);
    });
  });
}

void KwdStore::putBackEventsBeingSent(std::vector<KwdStoreEvent> events) {
  updateEvents(std::move(events), kStatusStored);
}

void KwdStore::updateEvents(std::vector<KwdStoreEvent> events, uint32_t status) {
  queue_->async([self = shared_from_this(), events = std::move(events), status]() mutable {
    self->changeOrKeep(std::move(events), [status](KwdStore& store, const KwdStoreEvent& e) {
      return store.updateDatabase("update events set status = %d where event_id = %d", status, e.eventId);
    });
  });
}

void KwdStore::launch() {
  queue_->async([self = shared_from_this()] {
    if (self->getDB() == nullptr) return;
    self->updateDatabase("update events set status=%d  where status = %d", kStatusStored, kStatusSending);
    self->recount();
  });
}

void KwdStore::storeUser(const KwdUser& user) {
  queue_->async([self = shared_from_this(), user] {
    std::lock_guard guard(self->lock());
    sqlite3* db = self->database_->connection();
    if (db == nullptr) return;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, kUpdateUser, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_int64(s, 1, user.userType);
      bindText(s, 2, user.appVer);
      sqlite3_bind_int64(s, 3, user.tagTime);
      bindText(s, 4, user.uid);
      rc = sqlite3_step(s);
      if (rc != SQLITE_DONE) kwd::log("Failed to execute sql:%s for reason:%s", kUpdateUser, sqlite3_errmsg(db));
    }
    sqlite3_finalize(s);
    self->noteResult(rc);
    self->recoverFoundDamage();
  });
}

std::optional<KwdUser> KwdStore::loadUser(const KwdUser& firstUser) {
  std::optional<KwdUser> result;
  auto work = [&] {
    std::vector<Row> rows;
    if (executeQuery(rows, "select uid,user_type,app_ver,ts from user") != SQLITE_OK) return;
    if (rows.empty()) {
      const KwdUser& user = firstUser;
      std::lock_guard guard(lock());
      sqlite3* db = database_->connection();
      if (db == nullptr) return;
      sqlite3_stmt* s = nullptr;
      int rc = sqlite3_prepare_v2(db, kInsertUser, -1, &s, nullptr);
      if (rc == SQLITE_OK) {
        bindText(s, 1, user.uid);
        sqlite3_bind_int64(s, 2, user.userType);
        bindText(s, 3, user.appVer);
        sqlite3_bind_int64(s, 4, user.tagTime);
        rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) kwd::log("Failed to execute sql:%s for reason:%s", kInsertUser, sqlite3_errmsg(db));
      }
      sqlite3_finalize(s);
      noteResult(rc);
      recoverFoundDamage();
      result = user;
      return;
    }
    if (rows.size() != 1 || rows[0].size() != 4) return;
    KwdUser user;
    user.uid = rows[0][0];
    user.userType = static_cast<int32_t>(std::strtol(rows[0][1].c_str(), nullptr, 10));
    user.appVer = rows[0][2];
    user.tagTime = static_cast<uint32_t>(std::strtoul(rows[0][3].c_str(), nullptr, 10));
    result = user;
  };
  if (queue_->sync(work) != platform::SyncResult::Ok) return std::nullopt;
  return result;
}

void KwdStore::loadCachedEvents(std::vector<KwdStoreEvent>& out) {
  // Under the lock, so no recovery comes between the rows and the file they are said to be of.
  std::lock_guard guard(lock());
  const uint64_t generation = database_->generation();
  std::vector<Row> rows;
  // A read that failed gives nothing: one that found the file damaged has set it aside with them.
  if (executeQuery(rows, formatStatement("select event_id, content, status, send_count,ts from events where status = "
                                         "%d order by ts limit %d",
                                         kStatusStored, build_.storeLimits().maxLoadEventCount)) != SQLITE_OK) {
    return;
  }
  for (auto& row : rows) {
    if (row.size() != 5) continue;
    KwdStoreEvent e;
    e.eventId = static_cast<uint32_t>(std::strtoul(row[0].c_str(), nullptr, 10));
    e.content = std::move(row[1]);
    e.status = static_cast<uint32_t>(std::strtoul(row[2].c_str(), nullptr, 10));
    e.sendCount = static_cast<uint32_t>(std::strtoul(row[3].c_str(), nullptr, 10));
    e.ts = static_cast<uint32_t>(std::strtoul(row[4].c_str(), nullptr, 10));
    e.fileGeneration = generation;
    out.push_back(std::move(e));
  }
}

void KwdStore::storeConfig(KwdDataConfig config) {
  queue_->async([self = shared_from_this(), config = std::move(config)] {
    std::lock_guard guard(self->lock());
    sqlite3* db = self->database_->connection();
    if (db == nullptr) return;
    if (self->replaceStatement_ == nullptr) {
      const int rc = sqlite3_prepare_v2(db, kReplaceConfig, -1, &self->replaceStatement_, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(self->replaceStatement_);
        self->replaceStatement_ = nullptr;
        kwd::log("Failed to prepare replace configs");
        self->noteResult(rc);
        self->recoverFoundDamage();
        return;
      }
    }
    sqlite3_stmt* s = self->replaceStatement_;
    sqlite3_bind_int64(s, 1, static_cast<int32_t>(config.type));
    bindText(s, 2, config.content);
    bindText(s, 3, config.md5);
    sqlite3_bind_int64(s, 4, static_cast<int32_t>(config.version));
    if (const int rc = sqlite3_step(s); rc != SQLITE_DONE) {
      sqlite3_finalize(s);
      self->replaceStatement_ = nullptr;
      kwd::log("Failed to exec satement to insert configs.");
      self->noteResult(rc);
      self->recoverFoundDamage();
      return;
    }
    sqlite3_clear_bindings(s);
    sqlite3_reset(s);
  });
}

void KwdStore::loadConfig(const std::function<void(KwdDataConfig)>& each) {
  std::vector<Row> rows;
  executeQuery(rows, "select type, content, md5sum, version from config;");
  for (auto& row : rows) {
    if (row.size() != 4) continue;
    KwdDataConfig c;
    c.type = static_cast<uint32_t>(std::strtoll(row[0].c_str(), nullptr, 10));
    c.content = std::move(row[1]);
    c.md5 = std::move(row[2]);
    c.version = static_cast<uint32_t>(std::strtoll(row[3].c_str(), nullptr, 10));
    each(std::move(c));
  }
}

std::vector<KwdStoreEvent> KwdStore::takeBatch() {
  retryKeptChanges();
  std::vector<KwdStoreEvent> rows;
  // One hold of the lock from the load to the mark: no other client sets the file aside between.
  std::lock_guard guard(lock());
  loadCachedEvents(rows);
  // Rows whose mark did not commit are not sent: the mark is all or nothing, so a later batch takes
  // them.
  if (!changeRows(rows, [](KwdStore& store, const KwdStoreEvent& e) {
        return store.updateDatabase("update events set status = %d where event_id = %d", kStatusSending, e.eventId);
      })) {
    rows.clear();
  }
  return rows;
}
