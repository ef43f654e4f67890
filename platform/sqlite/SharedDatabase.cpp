#include "platform/sqlite/SharedDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs/AppFolders.h"
#include "platform/fs/FileProblems.h"
#include "platform/fs/HomeFiles.h"
#include "platform/fs/OwnFiles.h"
#include "platform/log/SystemLog.h"
#include "platform/sync/NamedLock.h"

namespace platform {
namespace {

std::mutex gRegistryMutex;
std::map<std::filesystem::path, std::shared_ptr<SharedDatabase>>& registry() {
  static auto* owners = new std::map<std::filesystem::path, std::shared_ptr<SharedDatabase>>();
  return *owners;
}

// The file with its rollback journal beside it: both move together. Neither moves onto a file the
// process may not write, nor moves when it may not write it: such a file is someone else's.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
  if (!mayReplaceFile(from, "cannot move") || !mayReplaceFile(to)) {
    ec = std::error_code(EACCES, std::generic_category());
    return;
  }
  std::filesystem::rename(from, to, ec);
  if (ec) return;
  std::error_code ignored;
  auto journal = from;
  journal += "-journal";
  if (std::filesystem::exists(journal, ignored)) {
    auto target = to;
    target += "-journal";
    if (mayReplaceFile(journal, "cannot move") && mayReplaceFile(target))
      std::filesystem::rename(journal, target, ignored);
  }
}

// SQLite makes a missing file, and later its journal (which takes the file's modes), with the
// umask's modes: the file is made owner-only first, so it never exists wider.
// SQLite opens the file and its journal in the ordinary way, which waits for ever on a FIFO in their
// place: neither is opened unless it is a regular file or missing (openOwnerOnly says why not).
// Its write-ahead log too: SQLite opens one it finds there, whatever the file's journal mode. And
// SQLite removes a journal or write-ahead log it finds stale: one the process may not write is
// someone else's, and the file is not opened beside it.
bool prepareOwnerOnlyFile(const std::filesystem::path& path) {
  for (const char* suffix : {"-journal", "-wal"}) {
    auto journal = path;
    journal += suffix;
    struct stat st {};
    if (::lstat(journal.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      sayFileProblem("cannot open", journal, notRegularFileReason(st.st_mode));
      return false;
    }
    if (!mayReplaceFile(journal, "cannot open")) return false;
  }
  const int fd = openOwnerOnly(path, O_RDWR);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

std::shared_ptr<SharedDatabase> SharedDatabase::forFile(const Options& options) {
  std::lock_guard guard(gRegistryMutex);
  auto& owners = registry();
  auto it = owners.find(options.path);
  if (it == owners.end()) it = owners.emplace(options.path, std::make_shared<SharedDatabase>(options)).first;
  return it->second;
}

std::shared_ptr<SharedDatabase> SharedDatabase::analysis() {
  const auto folder = AppFolders::documents();
  return forFile({folder / kAnalysisFileName, kAnalysisLockName, folder / kAnalysisOlderFileName});
}

void SharedDatabase::resetForTesting() {
  std::map<std::filesystem::path, std::shared_ptr<SharedDatabase>> owners;
  {
    std::lock_guard guard(gRegistryMutex);
    owners.swap(registry());
  }
  for (auto& [_, owner] : owners) owner->close();
}

SharedDatabase::SharedDatabase(Options options)
    : options_(std::move(options)), lock_(namedRecursiveLock(options_.lockName)) {}

SharedDatabase::~SharedDatabase() {
  std::lock_guard guard(*lock_);
  closeLocked();
}

bool SharedDatabase::isOpen() {
  std::lock_guard guard(*lock_);
  return db_ != nullptr;
}

sqlite3* SharedDatabase::connection() {
  std::lock_guard guard(*lock_);
  if (db_ == nullptr) openLocked();
  return db_;
}

bool SharedDatabase::openLocked() {
  std::error_code ec;
  if (!ensureDirectory(options_.path.parent_path())) return false;
  if (!olderMoved_ && options_.olderPath && std::filesystem::exists(*options_.olderPath, ec)) {
    // The older name wins: it is the file the app has been writing.
    if (std::filesystem::exists(options_.path, ec)) {
      if (!mayReplaceFile(options_.path, "cannot remove")) ec = std::error_code(EACCES, std::generic_category());
      else std::filesystem::remove(options_.path, ec);
      if (ec) systemLog("Delete database failed reason:" + ec.message());
      auto journal = options_.path;
      journal += "-journal";
      if (mayReplaceFile(journal, "cannot remove")) std::filesystem::remove(journal, ec);
    }
    moveFile(*options_.olderPath, options_.path, ec);
    if (ec) systemLog("Unable to move file: " + ec.message());
  }
  olderMoved_ = true;
  if (!prepareOwnerOnlyFile(options_.path)) return false;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(options_.path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sayFailure(db, rc);
    sqlite3_close(db);
    return false;
  }
  // Another process of the machine may hold the file for a moment.
  sqlite3_busy_timeout(db, 5000);
  db_ = db;
  for (auto& [_, client] : clients_) {
    if (client.createTables) client.createTables(db_);
  }
  return true;
}

SharedDatabase::ClientId SharedDatabase::addClient(Client client) {
  std::lock_guard guard(*lock_);
  const ClientId id = nextId_++;
  if (db_ != nullptr && client.createTables) client.createTables(db_);
  clients_.emplace(id, std::move(client));
  return id;
}

void SharedDatabase::removeClient(ClientId id) {
  std::lock_guard guard(*lock_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  if (it->second.dropStatements) it->second.dropStatements();
  clients_.erase(it);
}

void SharedDatabase::close() {
  std::lock_guard guard(*lock_);
  closeLocked();
}

void SharedDatabase::closeLocked() {
  if (db_ == nullptr) return;
  for (auto& [_, client] : clients_) {
    if (client.dropStatements) client.dropStatements();
  }
  // Statements a client forgot would make the close fail; v2 defers it until they are finalised.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void SharedDatabase::sayFailure(int resultCode) {
  std::lock_guard guard(*lock_);
  sayFailure(db_, resultCode);
}

void SharedDatabase::sayFailure(sqlite3* db, int resultCode) {
  std::string doing, reason;
  switch (resultCode & 0xff) {
    case SQLITE_FULL:
      // SQLite keeps no error number for it.
      doing = "cannot write";
      reason = std::strerror(ENOSPC);
      break;
    case SQLITE_CANTOPEN: doing = "cannot open"; break;
    case SQLITE_READONLY:
    case SQLITE_PERM: doing = "cannot write"; break;
    case SQLITE_IOERR: doing = "cannot use"; break;
    default: return;
  }
  if (reason.empty()) {
    const int error = db != nullptr ? sqlite3_system_errno(db) : 0;
    reason = error != 0 ? fileErrorReason(options_.path, error)
                        : std::string(sqlite3_errstr(resultCode)) + " (SQLite " + std::to_string(resultCode) + ")";
  }
  sayFileProblem(doing, options_.path, reason);
}

uint64_t SharedDatabase::generation() {
  std::lock_guard guard(*lock_);
  return generation_;
}

bool SharedDatabase::recoverDamagedFile() {
  std::lock_guard guard(*lock_);
  closeLocked();
  // Whatever happens to the file below, rows read from the one closed are not to be found again.
  ++generation_;
  std::error_code ec;
  if (std::filesystem::exists(options_.path, ec)) {
    auto aside = options_.path;
    aside += ".damaged";
    if (mayReplaceFile(aside, "cannot remove")) std::filesystem::remove(aside, ec);
    moveFile(options_.path, aside, ec);
    if (ec) {
      systemLog("Unable to move file: " + ec.message());
      // Never reuse a damaged file: remove it, since no connection is open on it any more.
      if (mayReplaceFile(options_.path, "cannot remove")) std::filesystem::remove(options_.path, ec);
    }
  }
  return openLocked();
}

}  // namespace platform
