/*
 * Keeps the last push registration and the unregistration mark as rows of one SQLite table. Writes
 * pass through door_ to a serial queue and reuse two prepared statements, while loads prepare a
 * fresh query and run on the calling thread. The two paths meet at the shared database's lock, so
 * a load made right after a store can still see the old row. The constructor registers with the
 * shared database, which calls back to create the table and to drop the statements; the destructor
 * first drains the queue, then unregisters.
 */
#include "push/YrkSqlite.h"

#include <mutex>

#include "platform/defaults/UserDefaults.h"
#include "push/YrkHelper.h"
#include "push/YrkLog.h"

namespace yrk {

namespace {
// The primary key is type, so a replace overwrites the row of that type and the table holds at
// most one row for each. Parameters are numbered in order of appearance: type 1, account 2,
// is_registered 3, update_time 4.
constexpr const char* kReplace =
    "replace into register_tag_model(type,account,is_registered,update_time) "
    "values(@type,@account,@is_registered,@update_time)";
// Here is_registered is parameter 1 and type is parameter 2, the reverse of their order in
// kReplace. update_time keeps its old value.
constexpr const char* kUpdate = "update register_tag_model set is_registered = @is_registered where type = @type";
// The literal 2 must match kRegistrationRow, and the column order must match the indexes used in
// loadRegisterModel.
constexpr const char* kSelectRegistration =
    "select account,is_registered,update_time from register_tag_model where type = 2;";
// The literal 3 must match kUnregisterRow.
constexpr const char* kSelectUnregister =
    "select account,is_registered,update_time from register_tag_model where type = 3;";

std::mutex gMutex;
std::unique_ptr<YrkSqlite>& slot() {
  static std::unique_ptr<YrkSqlite> instance;
  return instance;
}
}  // namespace

YrkSqlite& YrkSqlite::getInstance() {
  std::lock_guard guard(gMutex);
  auto& s = slot();
  // The constructor, initDB included, runs under gMutex, so two first callers cannot build two
  // stores.
  if (!s) s = std::make_unique<YrkSqlite>();
  return *s;
}

void YrkSqlite::resetForTesting() {
  // Declared outside the locked block so that the old store is destroyed after gMutex is released.
  // Its destructor waits for queued writes, and holding the mutex through that wait would block
  // other getInstance callers.
  std::unique_ptr<YrkSqlite> old;
  {
    std::lock_guard guard(gMutex);
    old.swap(slot());
  }
}

YrkSqlite::YrkSqlite() : database_(platform::SharedDatabase::analysis()), door_("StatStore") { initDB(); }

YrkSqlite::~YrkSqlite() {
  // The writes already queued use this store: they run first (dropping the queue would not wait),
  // and the door is shut before that wait, so no write handed in meanwhile lands behind it.
  door_.closeAndDrain();
  // The callbacks registered in initDB capture this, so they must be withdrawn before the members
  // go away.
  database_->removeClient(clientId_);
}

void YrkSqlite::createTable(sqlite3* db) {
  char* message = nullptr;
  if (sqlite3_exec(db, kCreateTable, nullptr, nullptr, &message) != SQLITE_OK) {
    log("Failed to execute sql:%s for reason:%s", kCreateTable, message ? message : "");
  }
  // sqlite3_exec allocates the message on failure; freeing the null left by a success does
  // nothing.
  sqlite3_free(message);
}

// A statement belongs to the connection that prepared it. Clearing the pointers makes the next
// write prepare again on the current connection, and finalizing a null statement does nothing.
void YrkSqlite::dropStatements() {
  sqlite3_finalize(replaceStatement_);
  sqlite3_finalize(updateStatement_);
  replaceStatement_ = nullptr;
  updateStatement_ = nullptr;
}

void YrkSqlite::launch() { getDB(); }

void YrkSqlite::initDB() {
  // An id of 0 means not yet registered, so calling initDB again adds no second client.
  if (clientId_ == 0) {
    clientId_ = database_->addClient({[this](sqlite3* db) { createTable(db); }, [this] { dropStatements(); }});
  }
  std::lock_guard guard(database_->lock());
  if (database_->connection() == nullptr) {
    log("NULL database to init table.");
    return;
  }
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  // The version is written only while it reads 0, so a later number is left alone.
  if (defaults.integerForKey(kDbVersionKey) == 0) {
    defaults.setInteger(1, kDbVersionKey);
    defaults.synchronize();
  }
}

sqlite3* YrkSqlite::getDB() {
  std::lock_guard guard(database_->lock());
  return database_->connection();
}

void YrkSqlite::closeDB() { database_->close(); }

void YrkSqlite::deleteDB() { database_->recoverDamagedFile(); }

// After damage the file is recovered but the statement is not run again: the caller still gets the
// original error code.
int YrkSqlite::updateDatabase(const std::string& sql) {
  std::lock_guard guard(database_->lock());
  sqlite3* db = database_->connection();
  if (db == nullptr) return -1;
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) log("Failed to execute sql:%s for reason:%s", sql.c_str(), message ? message : "");
  sqlite3_free(message);
  database_->sayFailure(rc);
  if (platform::SharedDatabase::isDamage(rc)) deleteDB();
  return rc;
}

int YrkSqlite::executeQuery(std::vector<Row>& rows, const char* sql) {
  std::lock_guard guard(database_->lock());
  sqlite3* db = database_->connection();
  if (db == nullptr) return -1;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        // SQLite may free this text at the next step, so it is copied into the row. A NULL column
        // becomes nullopt, which stays distinct from empty text.
        const auto* text = sqlite3_column_text(statement, i);
        if (text) row.emplace_back(reinterpret_cast<const char*>(text));
        else row.emplace_back(std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    // SQLITE_DONE is the normal end of the rows, so an empty result returns SQLITE_OK with rows
    // unchanged. After a failed step, rows may hold those read before it, so callers check the
    // code first.
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) log("Failed to execute sql:%s for reason:%s", sql, sqlite3_errmsg(db));
  database_->sayFailure(rc);
  sqlite3_finalize(statement);
  return rc;
}

void YrkSqlite::writeRow(int type, const std::string& account, uint8_t flag) {
  // Taken when the queued write runs, not when the caller asked for it.
  const std::string now = YrkHelper::getCurrentTime();
  std::lock_guard guard(database_->lock());
  sqlite3* db = database_->connection();
  if (db == nullptr) return;
  if (replaceStatement_ == nullptr && sqlite3_prepare_v2(db, kReplace, -1, &replaceStatement_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(replaceStatement_);
    replaceStatement_ = nullptr;
    log("Failed to prepare replace register_tag_model");
    return;
  }
  sqlite3_bind_int64(replaceStatement_, 1, type);
  sqlite3_bind_text(replaceStatement_, 2, account.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(replaceStatement_, 3, flag);
  sqlite3_bind_text(replaceStatement_, 4, now.c_str(), -1, SQLITE_TRANSIENT);
  // A failed step discards the statement, so the next write starts with a newly prepared one.
  if (const int rc = sqlite3_step(replaceStatement_); rc != SQLITE_DONE) {
    database_->sayFailure(rc);
    sqlite3_finalize(replaceStatement_);
    replaceStatement_ = nullptr;
    log("Failed to exec satement to insert configs.");
    return;
  }
  sqlite3_clear_bindings(replaceStatement_);
  // Without the reset, the binds of the next write would fail with SQLITE_MISUSE on a statement
  // already stepped.
  sqlite3_reset(replaceStatement_);
}

void YrkSqlite::storeRegisterModel(YrkRegisterModel model) {
  // A missing account is stored as empty text, so it loads back as an empty string, not as
  // nullopt. The model's own UpdateTime is ignored in favour of the time of writing.
  const bool taken = door_.async(
      [this, model = std::move(model)] { writeRow(kRegistrationRow, model.Account.value_or(""), model.IsRegistered); });
  if (!taken) log("register table is closing: registration not written");
}

// Changes the flag of the registration row only. If that row does not exist, the update matches
// nothing and still ends in SQLITE_DONE, so no row is created and nothing is logged.
void YrkSqlite::updateRegisterStatus(uint8_t flag) {
  const bool taken = door_.async([this, flag] {
    std::lock_guard guard(database_->lock());
    sqlite3* db = database_->connection();
    if (db == nullptr) return;
    if (updateStatement_ == nullptr && sqlite3_prepare_v2(db, kUpdate, -1, &updateStatement_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(updateStatement_);
      updateStatement_ = nullptr;
      log("Failed to prepare update register_tag_model");
      return;
    }
    sqlite3_bind_int64(updateStatement_, 1, flag);
    sqlite3_bind_int64(updateStatement_, 2, kRegistrationRow);
    if (const int rc = sqlite3_step(updateStatement_); rc != SQLITE_DONE) {
      database_->sayFailure(rc);
      sqlite3_finalize(updateStatement_);
      updateStatement_ = nullptr;
      log("Failed to exec satement to insert configs.");
      return;
    }
    sqlite3_clear_bindings(updateStatement_);
    sqlite3_reset(updateStatement_);
  });
  if (!taken) log("register table is closing: status not written");
}

std::optional<YrkRegisterModel> YrkSqlite::loadRegisterModel() {
  std::vector<Row> rows;
  if (executeQuery(rows, kSelectRegistration) != SQLITE_OK) return std::nullopt;
  for (const auto& row : rows) {
    if (row.size() != 3) continue;
    YrkRegisterModel model;
    model.Account = row[0];
    // The flag comes back as text: "1" gives 1, while NULL or text without a leading number gives
    // 0.
    model.IsRegistered = static_cast<uint8_t>(row[1] ? std::strtoll(row[1]->c_str(), nullptr, 10) : 0);
    model.UpdateTime = row[2];
    return model;
  }
  return std::nullopt;
}

void YrkSqlite::storeUnRegisterStatus(uint8_t flag, std::function<void()> callback) {
  // The callback is captured by copy, so this function still has its own to call if the door
  // refuses the write.
  const bool taken = door_.async([this, flag, callback] {
    writeRow(kUnregisterRow, "", flag);
    // Push callbacks always come on the main queue.
    if (callback) platform::DispatchQueue::main()->async(callback);
  });
  if (taken) return;
  log("register table is closing: unregister mark not written");
  if (callback) platform::DispatchQueue::main()->async(std::move(callback));
}

uint8_t YrkSqlite::loadUnRegisterStatus() {
  std::vector<Row> rows;
  // A failed query and a missing row both give 2, so a caller cannot tell them apart.
  if (executeQuery(rows, kSelectUnregister) != SQLITE_OK) return 2;
  for (const auto& row : rows) {
    if (row.size() == 3) return static_cast<uint8_t>(row[1] ? std::strtoll(row[1]->c_str(), nullptr, 10) : 0);
  }
  return 2;
}

}  // namespace yrk
