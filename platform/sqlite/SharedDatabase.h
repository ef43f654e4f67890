#pragma once
// One owner per process of a SQLite file that several clients share (the analytics events and
// the push registration rows live in one file). The owner holds the one connection, the named
// recursive lock every statement on it runs under, and the list of clients: each client's tables
// are created whenever the file is opened, and each client's kept (prepared) statements are
// finalised before the connection closes, so a close never fails with statements outstanding.
//
// A damaged file is moved aside, never deleted under an open connection, and a fresh file gets
// every client's tables again.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

class SharedDatabase {
 public:
  struct Options {
    std::filesystem::path path;
    std::string lockName;
    // An older name of the file, moved onto `path` before the first open (a file already at
    // `path` is removed first).
    std::optional<std::filesystem::path> olderPath;
  };

  struct Client {
    std::function<void(sqlite3*)> createTables;  // at every open, under the lock
    std::function<void()> dropStatements;        // before every close, under the lock
  };
  using ClientId = uint64_t;

  // The owner of `options.path`, made on first use; later calls for that path get the same one.
  static std::shared_ptr<SharedDatabase> forFile(const Options& options);

  // The analytics file, shared with the push client: ".vornex_analysis.db" in the documents
  // folder, older name "vornex_analysis.db", lock "__KWD_LOCK__".
  static constexpr const char* kAnalysisFileName = ".vornex_analysis.db";
  static constexpr const char* kAnalysisOlderFileName = "vornex_analysis.db";
  static constexpr const char* kAnalysisLockName = "__KWD_LOCK__";
  static std::shared_ptr<SharedDatabase> analysis();

  // Closes every owner (clients' statements dropped first) and forgets them.
  static void resetForTesting();

  explicit SharedDatabase(Options options);
  ~SharedDatabase();
  SharedDatabase(const SharedDatabase&) = delete;
  SharedDatabase& operator=(const SharedDatabase&) = delete;

  const std::filesystem::path& path() const { return options_.path; }

  // Hold it around every use of the connection, and around a whole transaction.
  std::recursive_mutex& lock() { return *lock_; }

  // The open connection, opening the file (and creating the clients' tables) on first use;
  // nullptr when SQLite cannot open it. Call with lock() held.
  sqlite3* connection();
  bool isOpen();

  // A client's tables are created at once when the file is open.
  ClientId addClient(Client client);
  // Drops the client's statements; the connection stays open for the others.
  void removeClient(ClientId id);

  // Drops every client's statements and closes the connection; the next connection() reopens.
  void close();

  // Moves the damaged file aside (name + ".damaged"), opens a fresh one and creates every
  // client's tables in it. False when the fresh file cannot be opened. Either way the connection
  // is a new one (or none): a client takes it again after any call that may recover the file.
  bool recoverDamagedFile();

  // Which file the path holds: 0 for the first, one more each time recovery starts afresh. A row
  // id read from the file names a row of that generation only: the fresh file numbers its rows
  // from 1 again, so the same id names another row there. Read it under lock().
  uint64_t generation();

  // Says a statement's or open's failure that is the file's (a full disk, a refused open or write, an
  // I/O error) with the file and the system's reason (platform/fs/FileProblems.h); other result
  // codes (a constraint, a busy file) are the caller's to say. Call with lock() held.
  void sayFailure(int resultCode);

  // True for the result codes of a damaged file.
  static bool isDamage(int resultCode) { return resultCode == SQLITE_CORRUPT || resultCode == SQLITE_NOTADB; }

 private:
  void closeLocked();
  bool openLocked();
  void sayFailure(sqlite3* db, int resultCode);

  Options options_;
  std::shared_ptr<std::recursive_mutex> lock_;
  sqlite3* db_ = nullptr;
  uint64_t generation_ = 0;
  bool olderMoved_ = false;
  ClientId nextId_ = 1;
  std::map<ClientId, Client> clients_;
};

}  // namespace platform
