/*
 * Stands between SQLite and its default VFS, and makes chosen file operations return an error code
 * at a counted call. vfsOpen puts a FaultFile in front of the real file. From then on reads,
 * writes, truncates, syncs and locks ask FaultVfs::fault() first, and most other calls go straight
 * through to the real methods. The one instance holds the armed fault, its count and the
 * remembered damage under a mutex, so connections on different threads share them. A test arms a
 * fault, runs SQLite, then calls lift(), and repair() as well if damage was left.
 */
#include "tests/support/FaultVfs.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <sys/stat.h>

namespace kuile::test {
namespace {

// A file opened through the fault VFS: ours in front, the real one's state right behind it.
struct FaultFile {
  // Must stay the first member: SQLite holds a pointer to it, and asFault() casts that pointer
  // back to the whole FaultFile.
  sqlite3_file base;
  FaultVfs* owner;
  // Points into the same block SQLite allocated, so it is never freed on its own.
  sqlite3_file* real;
  // Filled in only for a main database that opened and could be stat'ed; for journals, logs and
  // temporary files it stays empty.
  FaultVfs::FileIdentity identity;
};

FaultFile* asFault(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f); }
sqlite3_file* realOf(sqlite3_file* f) { return asFault(f)->real; }
const sqlite3_io_methods* realMethods(sqlite3_file* f) { return realOf(f)->pMethods; }

int faultClose(sqlite3_file* f) { return realMethods(f)->xClose(realOf(f)); }
// Reads alone pass their identity, so fault() can tell a database read from a journal or log read.
// A fault returns before the real read, leaving `out` unfilled.
int faultRead(sqlite3_file* f, void* out, int n, sqlite3_int64 offset) {
  if (const int rc = asFault(f)->owner->fault(FaultVfs::kReads, &asFault(f)->identity); rc != SQLITE_OK) return rc;
  return realMethods(f)->xRead(realOf(f), out, n, offset);
}
// The fault is asked before the real write, so a failed write leaves the file's bytes as they
// were.
int faultWrite(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
  if (const int rc = asFault(f)->owner->fault(FaultVfs::kWrites); rc != SQLITE_OK) return rc;
  return realMethods(f)->xWrite(realOf(f), data, n, offset);
}
int faultTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = asFault(f)->owner->fault(FaultVfs::kTruncates); rc != SQLITE_OK) return rc;
  return realMethods(f)->xTruncate(realOf(f), size);
}
// Never reaches the real xSync: with no fault due it answers SQLITE_OK at once, and nothing is
// forced to disk.
int faultSync(sqlite3_file* f, int) { return asFault(f)->owner->fault(FaultVfs::kSyncs); }
int faultFileSize(sqlite3_file* f, sqlite3_int64* size) { return realMethods(f)->xFileSize(realOf(f), size); }
int faultLock(sqlite3_file* f, int level) {
  if (const int rc = asFault(f)->owner->fault(FaultVfs::kLocks); rc != SQLITE_OK) return rc;
  return realMethods(f)->xLock(realOf(f), level);
}
int faultUnlock(sqlite3_file* f, int level) { return realMethods(f)->xUnlock(realOf(f), level); }
int faultCheckReservedLock(sqlite3_file* f, int* out) { return realMethods(f)->xCheckReservedLock(realOf(f), out); }
int faultFileControl(sqlite3_file* f, int op, void* arg) { return realMethods(f)->xFileControl(realOf(f), op, arg); }
int faultSectorSize(sqlite3_file* f) { return realMethods(f)->xSectorSize(realOf(f)); }
int faultDeviceCharacteristics(sqlite3_file* f) { return realMethods(f)->xDeviceCharacteristics(realOf(f)); }
int faultShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return realMethods(f)->xShmMap(realOf(f), region, size, extend, out);
}
// Locks on the shared memory of a write-ahead log are not counted as kLocks; only faultLock is.
int faultShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realMethods(f)->xShmLock(realOf(f), offset, n, flags);
}
void faultShmBarrier(sqlite3_file* f) { realMethods(f)->xShmBarrier(realOf(f)); }
int faultShmUnmap(sqlite3_file* f, int deleteFlag) { return realMethods(f)->xShmUnmap(realOf(f), deleteFlag); }
int faultFetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
  return realMethods(f)->xFetch(realOf(f), offset, n, out);
}
int faultUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return realMethods(f)->xUnfetch(realOf(f), offset, p);
}

// One table per version of the real file's methods, so SQLite asks ours only for what it has.
const sqlite3_io_methods* methodsFor(int version) {
  // Built once, on the first open, and then shared by all files. Entry 0 stays zeroed and is never
  // handed out, so the version serves as the index.
  static const auto tables = [] {
    std::array<sqlite3_io_methods, 4> t{};
    for (int v = 1; v <= 3; ++v) {
      sqlite3_io_methods& m = t[static_cast<size_t>(v)];
      m.iVersion = v;
      m.xClose = faultClose;
      m.xRead = faultRead;
      m.xWrite = faultWrite;
      m.xTruncate = faultTruncate;
      m.xSync = faultSync;
      m.xFileSize = faultFileSize;
      m.xLock = faultLock;
      m.xUnlock = faultUnlock;
      m.xCheckReservedLock = faultCheckReservedLock;
      m.xFileControl = faultFileControl;
      m.xSectorSize = faultSectorSize;
      m.xDeviceCharacteristics = faultDeviceCharacteristics;
      if (v >= 2) {
        m.xShmMap = faultShmMap;
        m.xShmLock = faultShmLock;
        m.xShmBarrier = faultShmBarrier;
        m.xShmUnmap = faultShmUnmap;
      }
      if (v >= 3) {
        m.xFetch = faultFetch;
        m.xUnfetch = faultUnfetch;
      }
    }
    return t;
  }();
  // A version above 3 gets table 3, the newest set of methods forwarded here.
  return &tables[static_cast<size_t>(std::clamp(version, 1, 3))];
}

FaultVfs* ownerOf(sqlite3_vfs* vfs) { return static_cast<FaultVfs*>(vfs->pAppData); }
sqlite3_vfs* realVfs(sqlite3_vfs* vfs) { return ownerOf(vfs)->real(); }

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = asFault(file);
  // Cleared before the real open, so a failed open that sets no real methods leaves SQLite nothing
  // to close.
  f->base.pMethods = nullptr;
  f->owner = ownerOf(vfs);
  // The real VFS's file state begins right after FaultFile, in the room the constructor added to
  // szOsFile.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->identity = {};
  const int rc = realVfs(vfs)->xOpen(realVfs(vfs), name, f->real, flags, outFlags);
  struct stat st {};
  // Stat'ed after the open, since the open itself may have created the file. Temporary files come
  // with a null name.
  if (rc == SQLITE_OK && name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 && ::stat(name, &st) == 0) {
    f->identity = {name, true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  // SQLite closes a file whose open failed only when it has methods: ours follow the real one's.
  if (f->real->pMethods != nullptr) f->base.pMethods = methodsFor(f->real->pMethods->iVersion);
  return rc;
}
// The folder's sync after a delete is not made either (see the header).
int vfsDelete(sqlite3_vfs* vfs, const char* name, int) {
  if (const int rc = FaultVfs::instance().fault(FaultVfs::kDeletes); rc != SQLITE_OK) return rc;
  return realVfs(vfs)->xDelete(realVfs(vfs), name, 0);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return realVfs(vfs)->xAccess(realVfs(vfs), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return realVfs(vfs)->xFullPathname(realVfs(vfs), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) { return realVfs(vfs)->xDlOpen(realVfs(vfs), name); }
void vfsDlError(sqlite3_vfs* vfs, int n, char* out) { realVfs(vfs)->xDlError(realVfs(vfs), n, out); }
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return realVfs(vfs)->xDlSym(realVfs(vfs), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) { realVfs(vfs)->xDlClose(realVfs(vfs), handle); }
int vfsRandomness(sqlite3_vfs* vfs, int n, char* out) { return realVfs(vfs)->xRandomness(realVfs(vfs), n, out); }
// SQLite's busy handler adds up the sleeps it asked for, not the time that passed.
int vfsSleep(sqlite3_vfs* vfs, int micros) {
  if (ownerOf(vfs)->skipsSleeps()) return micros;
  return realVfs(vfs)->xSleep(realVfs(vfs), micros);
}
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) { return realVfs(vfs)->xCurrentTime(realVfs(vfs), out); }
int vfsGetLastError(sqlite3_vfs* vfs, int n, char* out) { return realVfs(vfs)->xGetLastError(realVfs(vfs), n, out); }
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return realVfs(vfs)->xCurrentTimeInt64(realVfs(vfs), out);
}

// Atomic because SQLite may log from any thread that uses it.
std::atomic<uint64_t> gMisuses{0};
// Before main, so before any connection: SQLite takes a log only while it is not yet initialised.
const bool gMisusesLogged = sqlite3_config(
                                SQLITE_CONFIG_LOG,
                                +[](void*, int code, const char*) {
                                  // An extended code keeps its primary code in the low byte: 277
                                  // is 21 + 256, and 277 & 0xff gives 21, SQLITE_MISUSE.
                                  if ((code & 0xff) == SQLITE_MISUSE) gMisuses.fetch_add(1);
                                },
                                nullptr) == SQLITE_OK;

}  // namespace

// Empty when the log could not be installed, which differs from a count of 0. The count runs from
// process start and is never reset, so compare two readings.
std::optional<uint64_t> FaultVfs::misuses() {
  if (!gMisusesLogged) return std::nullopt;
  return gMisuses.load();
}

FaultVfs& FaultVfs::instance() {
  // Never destroyed: connections opened through it may outlive any test's scope.
  static FaultVfs* vfs = new FaultVfs();
  return *vfs;
}

FaultVfs::FaultVfs() {
  // Taken before this VFS is registered, so the calls forwarded to real_ cannot come back here.
  real_ = sqlite3_vfs_find(nullptr);
  // Capped at 2 because version 3 adds system-call methods that are not forwarded.
  vfs_.iVersion = std::min(real_->iVersion, 2);
  // SQLite allocates this many bytes per file. If FaultFile took 64 and the real state 120, it
  // would be 184, with the real state at offset 64.
  vfs_.szOsFile = static_cast<int>(sizeof(FaultFile)) + real_->szOsFile;
  vfs_.mxPathname = real_->mxPathname;
  vfs_.zName = kName;
  vfs_.pAppData = this;
  vfs_.xOpen = vfsOpen;
  vfs_.xDelete = vfsDelete;
  vfs_.xAccess = vfsAccess;
  vfs_.xFullPathname = vfsFullPathname;
  vfs_.xDlOpen = vfsDlOpen;
  vfs_.xDlError = vfsDlError;
  vfs_.xDlSym = vfsDlSym;
  vfs_.xDlClose = vfsDlClose;
  vfs_.xRandomness = vfsRandomness;
  vfs_.xSleep = vfsSleep;
  vfs_.xCurrentTime = vfsCurrentTime;
  vfs_.xGetLastError = vfsGetLastError;
  if (vfs_.iVersion >= 2) vfs_.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  // Registered without becoming the default: a connection must name kName, or be opened while an
  // AsDefault lives.
  sqlite3_vfs_register(&vfs_, 0);
}

// The old default is noted before the switch, so nested scopes put back what each one found.
FaultVfs::AsDefault::AsDefault() : previous_(sqlite3_vfs_find(nullptr)) {
  sqlite3_vfs_register(FaultVfs::instance().vfs(), 1);
}

// Clears the fault and the damage too, so a test that leaves early passes neither on to the next.
FaultVfs::AsDefault::~AsDefault() {
  FaultVfs::instance().lift();
  FaultVfs::instance().repair();
  sqlite3_vfs_register(previous_, 1);
}

// Replaces any earlier fault and starts counting from zero, but keeps damage already recorded;
// only repair() or setting the file aside ends that.
void FaultVfs::arm(const Fault& fault, std::function<void()> atFault) {
  std::lock_guard guard(mutex_);
  fault_ = fault;
  atFault_ = std::move(atFault);
  armed_ = true;
  fired_ = false;
  counted_ = 0;
}

// Stops new faults only: a database already marked damaged goes on failing its reads.
void FaultVfs::lift() {
  std::lock_guard guard(mutex_);
  armed_ = false;
}

void FaultVfs::repair() {
  std::lock_guard guard(mutex_);
  damage_.reset();
}

bool FaultVfs::damaged() {
  std::lock_guard guard(mutex_);
  return damageStaysLocked();
}

// Call with mutex_ held. Damage belongs to one file, known by path, device and inode, so renaming,
// deleting or replacing the file ends it.
bool FaultVfs::damageStaysLocked() {
  if (!damage_) return false;
  struct stat st {};
  if (::stat(damage_->path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != damage_->device ||
      static_cast<uint64_t>(st.st_ino) != damage_->inode) {
    damage_.reset();  // set aside: the path names another file, or none
    return false;
  }
  return true;
}

// True from arm() until lift(), even after the fault has fired, so busy waits pass without real
// delay in that time.
bool FaultVfs::skipsSleeps() {
  std::lock_guard guard(mutex_);
  return armed_;
}

int FaultVfs::fault(Kind kind, const FileIdentity* file) {
  std::lock_guard guard(mutex_);
  const bool databaseRead = kind == kReads && file != nullptr && file->database;
  // Checked before the armed state and the count, so damage outlasts lift(). A connection that
  // opened a replacement at the same path has another inode and is not failed here.
  if (databaseRead && damageStaysLocked() && damage_->path == file->path && damage_->device == file->device &&
      damage_->inode == file->inode) {
    return damage_->code;
  }
  if (!armed_ || (fault_.kinds & kind) == 0) return SQLITE_OK;
  // For a fault that lasts until the file is set aside, reads of other files neither fail nor use
  // up the count.
  if (fault_.lastsUntilSetAside && kind == kReads && !databaseRead) return SQLITE_OK;
  // With nth = 3, calls 1 and 2 pass and call 3 fails; call 4 passes again unless the fault is
  // persistent. Only calls of the armed kinds count.
  const uint64_t n = ++counted_;
  if (n < fault_.nth) return SQLITE_OK;
  if (n > fault_.nth && !fault_.persistent) return SQLITE_OK;
  // Runs once per arm(), before the failing operation returns and with mutex_ held, so checked
  // operations on other threads wait for it.
  if (!fired_ && atFault_) atFault_();
  // From here on, reads of this database fail with the same code by way of the damage check above,
  // without being counted.
  if (fault_.lastsUntilSetAside && databaseRead && !damage_) {
    damage_ = Damage{file->path, file->device, file->inode, fault_.code};
  }
  fired_ = true;
  return fault_.code;
}

}  // namespace kuile::test
