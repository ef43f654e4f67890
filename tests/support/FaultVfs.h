#pragma once
// A SQLite VFS over the default one that counts the reads, writes, syncs and locks of every file
// opened through it (database, journal, temporary files) and can fail the N-th of them with a code
// of the test's choosing: once, or that one and every later one until the fault is lifted, or (a
// damage found by a read) every later read of that database file until the file is set aside. How a
// store behaves when the disk fills or fails, or a read finds the file damaged, at every step of
// its work, is tried by failing each operation in turn. Truncates and deletes can be counted too,
// and a fault can run the test's code as it fires: a process killed at any of its operations leaves
// the files as they are at that moment, and another connection can take the file's lock at any of
// them (a fault whose code is SQLITE_OK fails nothing: it only runs that code).
//
// The VFS lives for the process. While a `FaultVfs::AsDefault` lives it is SQLite's default, so a
// file opened by path (platform::SharedDatabase) goes through it; a connection opened meanwhile
// keeps using it afterwards. Syncs are counted and not made, nor a delete's sync of its folder: the
// tests need no durability. While a fault is armed, sleeps end at once: a connection waiting for a
// lock runs out its busy timeout without the time passing.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kuile::test {

class FaultVfs {
 public:
  static constexpr const char* kName = "kuile-fault";
  enum Kind : unsigned { kWrites = 1, kSyncs = 2, kTruncates = 4, kDeletes = 8, kReads = 16, kLocks = 32 };

  struct Fault {
    unsigned kinds = kWrites | kSyncs;  // which operations are counted and failed
    uint64_t nth = 1;                   // 1 fails the first of them after arm()
    int code = SQLITE_FULL;
    bool persistent = false;  // every later one fails too, until lift()
    // For reads: only those of database files are counted, and the file the N-th read is of stays
    // damaged: every later read of it fails with `code`, lift() or not, until its path names
    // another file (it was set aside) or repair().
    bool lastsUntilSetAside = false;
  };

  // The one instance, registered with SQLite on first use (not as the default).
  static FaultVfs& instance();

  // Calls SQLite refused as misuses of its interface since the process started (a statement on a
  // closed connection, whose memory may already serve something else), as SQLite's log reports
  // them: the log is set before SQLite is first used. Nullopt when it could not be set.
  static std::optional<uint64_t> misuses();

  // Makes it SQLite's default while alive; the previous default comes back afterwards, and any
  // fault is lifted.
  class AsDefault {
   public:
    AsDefault();
    ~AsDefault();
    AsDefault(const AsDefault&) = delete;
    AsDefault& operator=(const AsDefault&) = delete;

   private:
    sqlite3_vfs* previous_;
  };

  // Counts from zero and fails the fault's N-th operation. `atFault` runs as it fires, before the
  // operation fails, or goes on for a fault whose code is SQLITE_OK (with the VFS's lock held: it
  // may read the files, and use SQLite only on a connection opened on the real VFS, real()->zName).
  void arm(const Fault& fault, std::function<void()> atFault = {});
  // No operation fails any more (counting goes on), and sleeps take their time again. A damage
  // that lasts until its file is set aside stays.
  void lift();
  // Ends a damage that lasts until its file is set aside (a test that writes the file anew).
  void repair();
  // True while a file is damaged until it is set aside.
  bool damaged();
  // True once the armed fault has failed an operation.
  bool fired() const { return fired_.load(); }

  // The SQLite VFS underneath, and ours.
  sqlite3_vfs* real() const { return real_; }
  sqlite3_vfs* vfs() { return &vfs_; }

  // A file as the faults see it: its path and, for a database file, the file the path named as it
  // was opened (device and inode).
  struct FileIdentity {
    const char* path = nullptr;  // valid while the file is open
    bool database = false;
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  // Called by the files opened through it and by its delete: the code the operation answers
  // without reaching the file, or SQLITE_OK to go on.
  int fault(Kind kind, const FileIdentity* file = nullptr);
  // True while sleeps end at once (a fault is armed).
  bool skipsSleeps();

 private:
  FaultVfs();

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::mutex mutex_;
  Fault fault_{};
  std::function<void()> atFault_;
  bool armed_ = false;  // guarded by mutex_
  std::atomic<bool> fired_{false};
  uint64_t counted_ = 0;  // operations of the armed kinds since arm(); guarded by mutex_
  // The file damaged until it is set aside (its path copied), and the code its reads answer;
  // guarded by mutex_.
  struct Damage {
    std::string path;
    uint64_t device = 0;
    uint64_t inode = 0;
    int code = SQLITE_CORRUPT;
  };
  std::optional<Damage> damage_;
  // True while the damaged file is still the one its path names; ends the damage otherwise.
  bool damageStaysLocked();
};

}  // namespace kuile::test
