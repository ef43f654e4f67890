#pragma once
// The push registration table register_tag_model in the shared analytics file (one owner,
// platform::SharedDatabase::analysis(); every statement under its lock "__KWD_LOCK__"). Row 2 is the
// last registration, row 3 the unregistration mark. Writes run on the table's own serial queue
// "StatStore"; loads on the caller's thread. Writes handed in while the table is being destroyed
// are dropped (its destructor waits for those already queued).

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/QueueDoor.h"
#include "platform/sqlite/SharedDatabase.h"

namespace yrk {

struct YrkRegisterModel {
  std::optional<std::string> Account;
  uint8_t IsRegistered = 0;
  std::optional<std::string> UpdateTime;
};

class YrkSqlite {
 public:
  static constexpr const char* kCreateTable =
      "create table if not exists register_tag_model(type INTEGER,account TEXT,is_registered INTEGER,update_time "
      "TEXT,PRIMARY KEY(type))";
  static constexpr const char* kDbVersionKey = "KWD_SDK_DB_VER";
  static constexpr int kRegistrationRow = 2;
  static constexpr int kUnregisterRow = 3;

  static YrkSqlite& getInstance();
  // Drains the queue, drops the kept statements and forgets the table's store (tests).
  static void resetForTesting();

  YrkSqlite();
  ~YrkSqlite();
  YrkSqlite(const YrkSqlite&) = delete;
  YrkSqlite& operator=(const YrkSqlite&) = delete;

  void launch();
  void initDB();
  sqlite3* getDB();
  void closeDB();
  // A damaged file is moved aside and every client's tables come back in a fresh one (the file is
  // never removed under the analytics store's feet).
  void deleteDB();
  // A formatted statement of integers only; recovers a damaged file. SQLite's result, -1 without a
  // connection.
  int updateDatabase(const std::string& sql);

  void storeRegisterModel(YrkRegisterModel model);
  void updateRegisterStatus(uint8_t flag);
  std::optional<YrkRegisterModel> loadRegisterModel();
  // Writes row 3, then calls `callback` on the main queue (also when nothing could be written, the
  // table being destroyed included).
  void storeUnRegisterStatus(uint8_t flag, std::function<void()> callback);
  // Row 3's flag; 2 when there is none.
  uint8_t loadUnRegisterStatus();

  const std::shared_ptr<platform::DispatchQueue>& queue() const { return door_.queue(); }

 private:
  using Row = std::vector<std::optional<std::string>>;
  void createTable(sqlite3* db);
  void dropStatements();
  void writeRow(int type, const std::string& account, uint8_t flag);
  int executeQuery(std::vector<Row>& rows, const char* sql);

  std::shared_ptr<platform::SharedDatabase> database_;
  platform::SharedDatabase::ClientId clientId_ = 0;
  platform::QueueDoor door_;                  // the writes, which use the table
  sqlite3_stmt* replaceStatement_ = nullptr;  // kept; guarded by the file's lock
  sqlite3_stmt* updateStatement_ = nullptr;   // kept; guarded by the file's lock
};

}  // namespace yrk
