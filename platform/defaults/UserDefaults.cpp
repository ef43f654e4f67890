#include "platform/defaults/UserDefaults.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/device/BundleInfo.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/FileLock.h"
#include "platform/log/SystemLog.h"
#include "platform/plist/PropertyList.h"

namespace platform {
namespace {

bool isPathComponent(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Identifies one version of the file: an atomic replace always gives a new inode.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size,
                   int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

std::mutex gMutex;
std::optional<std::string> gBundleIdentifier;  // set explicitly; else the main bundle's
UserDefaults* gStandard = nullptr;             // never destroyed, so references handed out stay valid
// All handles on one file share its store, which lives as long as the process (as the
// platform's does), so a change set through a handle dropped before synchronize() is kept.
std::map<fs::path, std::shared_ptr<UserDefaults::Store>> gStores;

}  // namespace

struct UserDefaults::Store {
  explicit Store(fs::path p) : path(std::move(p)), lockPath(path.string() + ".lock") {}

  const fs::path path;
  const fs::path lockPath;
  std::mutex mutex;
  PlistValue::Dictionary onDisk;  // the file as last read
  FileStamp stamp;
  bool loaded = false;
  // Unsaved changes: a value to set, or nullopt to remove.
  std::map<std::string, std::optional<PlistValue>, std::less<>> pending;

  // Whether the file was there but could not be read (a FIFO or a folder in its place, no access):
  // it is then never written over, which would lose what it holds.
  bool unreadable = false;

  PlistValue::Dictionary readDictionary(const fs::path& path) {
    FileRead read = readWholeFile(path, kPlistMaxBytes);
    unreadable = !read.bytes && !read.missing;
    if (!read.bytes) return {};
    const auto& bytes = read.bytes;
    auto plist = readPropertyList(*bytes);
    if (!plist || !plist->dictionary()) {
      systemLog("UserDefaults: ignoring damaged file " + path.string() + ": " +
                (plist ? std::string("not a dictionary") : plist.error));
      return {};
    }
    return std::move(*plist->dictionary());
  }

  // Reloads when the file changed under us. Caller holds `mutex`.
  void refresh() {
    const FileStamp now = stampOf(path);
    if (loaded && now == stamp) return;
    onDisk = readDictionary(path);
    stamp = now;
    loaded = true;
  }

  std::optional<PlistValue> get(std::string_view key) {
    if (auto it = pending.find(key); it != pending.end()) return it->second;
    refresh();
    auto it = onDisk.find(key);
    if (it == onDisk.end()) return std::nullopt;
    return it->second;
  }

  PlistValue::Dictionary snapshot() {
    refresh();
    PlistValue::Dictionary all = onDisk;
    for (const auto& [k, v] : pending) {
      if (v) all.insert_or_assign(k, *v);
      else all.erase(k);
    }
    return all;
  }

  bool synchronize() {
    if (pending.empty()) {
      // Nothing to write: only look at the file afresh, creating nothing.
      loaded = false;
      refresh();
      return true;
    }
    FileLock lock(lockPath);  // also makes the folder the file goes to
    if (!lock.held()) return false;
    // Read afresh under the lock so a write another process made meanwhile is kept.
    loaded = false;
    refresh();
    if (unreadable) {
      systemLog("UserDefaults: not writing " + path.string() + ", which is there but could not be read");
      return false;
    }
    PlistValue::Dictionary merged = snapshot();
    auto bytes = writePropertyList(PlistValue(merged), PlistFormat::Binary);
    if (!bytes) {
      systemLog("UserDefaults: cannot write " + path.string() + ": " + bytes.error);
      return false;
    }
    if (!writeFileAtomically(path, *bytes.value, FileProtection::OwnerOnly)) return false;
    onDisk = std::move(merged);
    stamp = stampOf(path);
    pending.clear();
    return true;
  }
};

UserDefaults::UserDefaults(std::shared_ptr<Store> store, bool standard)
    : standard_(standard), store_(std::move(store)) {}

namespace {
// Caller holds gMutex.
std::shared_ptr<UserDefaults::Store> storeFor(const fs::path& path) {
  auto& s = gStores[path];
  if (!s) s = std::make_shared<UserDefaults::Store>(path);
  return s;
}

// Caller holds gMutex.
std::string currentBundleIdentifier() {
  if (gBundleIdentifier) return *gBundleIdentifier;
  if (auto id = Bundle::main().identifier; id && isPathComponent(*id)) return *id;
  return UserDefaults::kDefaultBundleIdentifier;
}
}  // namespace

std::shared_ptr<UserDefaults::Store> UserDefaults::store() const {
  if (!standard_) return store_;
  std::lock_guard lock(gMutex);
  if (!store_) store_ = storeFor(AppFolders::library() / "Preferences" / (currentBundleIdentifier() + ".plist"));
  return store_;
}

UserDefaults& UserDefaults::standardUserDefaults() {
  std::lock_guard lock(gMutex);
  if (!gStandard) gStandard = new UserDefaults(nullptr, true);
  return *gStandard;
}

void UserDefaults::resetStandardUserDefaultsForTesting() {
  std::lock_guard lock(gMutex);
  gStores.clear();
  gBundleIdentifier.reset();
  if (gStandard) gStandard->store_.reset();
}

bool UserDefaults::setBundleIdentifier(std::string identifier) {
  if (!isPathComponent(identifier)) return false;
  std::lock_guard lock(gMutex);
  gBundleIdentifier = std::move(identifier);
  if (gStandard) gStandard->store_.reset();
  return true;
}

std::string UserDefaults::bundleIdentifier() {
  std::lock_guard lock(gMutex);
  return currentBundleIdentifier();
}

std::unique_ptr<UserDefaults> UserDefaults::initWithSuiteName(std::string_view suiteName) {
  if (!isPathComponent(suiteName)) return nullptr;
  const std::string name(suiteName);
  const fs::path path = AppFolders::shared() / "AppGroups" / name / "Library" / "Preferences" / (name + ".plist");
  std::lock_guard lock(gMutex);
  return std::make_unique<UserDefaults>(storeFor(path), false);
}

fs::path UserDefaults::path() const { return store()->path; }

std::optional<PlistValue> UserDefaults::objectForKey(std::string_view key) {
  auto s = store();
  std::lock_guard lock(s->mutex);
  return s->get(key);
}

void UserDefaults::setObject(PlistValue value, std::string_view key) {
  auto s = store();
  std::lock_guard lock(s->mutex);
  s->pending.insert_or_assign(std::string(key), std::move(value));
}

void UserDefaults::removeObjectForKey(std::string_view key) {
  auto s = store();
  std::lock_guard lock(s->mutex);
  s->pending.insert_or_assign(std::string(key), std::nullopt);
}

PlistValue::Dictionary UserDefaults::dictionaryRepresentation() {
  auto s = store();
  std::lock_guard lock(s->mutex);
  return s->snapshot();
}

bool UserDefaults::synchronize() {
  auto s = store();
  std::lock_guard lock(s->mutex);
  return s->synchronize();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) {
  auto v = objectForKey(key);
  if (!v) return std::nullopt;
  if (const std::string* s = v->string()) return *s;
  // Numbers read as their decimal text, as the platform gives them.
  if (auto i = v->int64Value()) return std::to_string(*i);
  if (auto u = v->uint64Value()) return std::to_string(*u);
  return std::nullopt;
}

std::optional<PlistValue::Data> UserDefaults::dataForKey(std::string_view key) {
  auto v = objectForKey(key);
  if (!v || !v->data()) return std::nullopt;
  return *v->data();
}

int64_t UserDefaults::integerForKey(std::string_view key) {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (auto i = v->int64Value()) return *i;
  if (auto b = v->boolValue()) return *b ? 1 : 0;
  if (auto d = v->realValue()) {
    return (*d >= -9.2e18 && *d <= 9.2e18) ? static_cast<int64_t>(*d) : 0;
  }
  if (const std::string* s = v->string()) {
    // Leading decimal digits, as the platform reads a numeric string; anything else is 0.
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(s->c_str(), &end, 10);
    return (errno == 0 && end != s->c_str()) ? n : 0;
  }
  return 0;
}

bool UserDefaults::boolForKey(std::string_view key) {
  auto v = objectForKey(key);
  if (!v) return false;
  if (auto b = v->boolValue()) return *b;
  if (const std::string* s = v->string()) {
    return *s == "YES" || *s == "yes" || *s == "true" || *s == "TRUE" || integerForKey(key) != 0;
  }
  if (auto d = v->realValue()) return *d != 0;
  return integerForKey(key) != 0;
}

double UserDefaults::doubleForKey(std::string_view key) {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (auto d = v->realValue()) return *d;
  if (const std::string* s = v->string()) return std::strtod(s->c_str(), nullptr);
  return static_cast<double>(integerForKey(key));
}

}  // namespace platform
