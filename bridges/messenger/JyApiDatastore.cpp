/*
 * Moves messages, large data, ad items and plug-in records between apps as keyed archives on
 * pasteboards, and writes the bridge log. A datastore call asks JyPasteboardMgr for the board of a
 * name, and the board archives the value and stores it under its own name as the type. Reads
 * return raw bytes, which the caller decodes with the classes it accepts. List changes go through
 * one locked load, change and store, because other apps write the same lists. Settings, the board
 * registry, the datastore slot and the log each have their own mutex.
 */
#include "bridges/messenger/JyApiDatastore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/fs/AppFolders.h"
#include "platform/fs/FileLock.h"
#include "platform/fs/HomeFiles.h"
#include "platform/fs/OwnFiles.h"
#include "platform/log/SystemLog.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/text/Format.h"
#include "platform/urls/AppUrls.h"

namespace jyapi {
namespace {

using platform::ArchivedObject;
using platform::Pasteboard;

std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}
JyApiSettings& settingsSlot() {
  static JyApiSettings s;
  return s;
}

std::shared_ptr<Pasteboard> board(const std::string& name, bool general) {
  if (general) return Pasteboard::generalPasteboard();
  auto pb = Pasteboard::pasteboardWithName(name, true);
  if (pb) (void)pb->setPersistent(true);  // still serves this run if the mark fails
  return pb;
}

}  // namespace

// Returns a copy made while the lock is held, so the caller can use it without locking. Two calls
// may differ if set() runs between them.
JyApiSettings JyApiSettings::current() {
  std::lock_guard lock(settingsMutex());
  return settingsSlot();
}
void JyApiSettings::set(JyApiSettings s) {
  std::lock_guard lock(settingsMutex());
  settingsSlot() = std::move(s);
}
// set() takes the settings mutex, which is not recursive, so it must not be held here.
void JyApiSettings::resetForTesting() { set(JyApiSettings{}); }

// ---- pasteboards ----

void JyPasteboard::clear() {
  // Clearing is best effort: a type left behind is taken only by an answer this app is waiting for.
  if (auto pb = Pasteboard::pasteboardWithName(name_, false)) (void)pb->removeDataForPasteboardType(name_);
  (void)Pasteboard::generalPasteboard()->removeDataForPasteboardType(name_);
}

// Empty data counts as no content, so callers have one case to handle and never pass zero bytes to
// an unarchiver.
std::optional<Bytes> JyPasteboard::read(bool general) const {
  auto pb = general ? Pasteboard::generalPasteboard() : Pasteboard::pasteboardWithName(name_, false);
  if (!pb) return std::nullopt;
  auto d = pb->dataForPasteboardType(name_);
  if (!d || d->empty()) return std::nullopt;
  return d;
}

bool JyPasteboard::write(const Bytes& bytes, bool general) {
  auto pb = board(name_, general);
  return pb && pb->setData(bytes, name_);
}

// An absent object removes the content from the named pasteboard only; clear() also covers the
// general one. If the object gives no archive, nothing is written and the earlier content stays.
bool JyObjectPasteboard::setObject(const ArchivedObject& object) {
  if (object.object() == nullptr && !object.value() && !object.array() && !object.dictionary()) {
    auto pb = board(name_, false);
    return pb && pb->removeDataForPasteboardType(name_);
  }
  auto bytes = archive(object);
  return bytes && write(*bytes, false);
}

bool JyObjectPasteboard::setObjectByGeneralPastboard(const ArchivedObject& object) {
  if (object.object() == nullptr && !object.value() && !object.array() && !object.dictionary())
    return Pasteboard::generalPasteboard()->removeDataForPasteboardType(name_);
  auto bytes = archive(object);
  return bytes && write(*bytes, true);
}

// Absent entries are written as explicit nulls so that positions survive: a list of A, absent, B
// is stored as three entries and B keeps index 2.
void JyDataArray::encodeWithCoder(platform::KeyedArchiver& c) const {
  ArchivedObject::Array a;
  for (const auto& e : array) {
    if (e) a.emplace_back(*e);
    else a.emplace_back(platform::ArchivedNull{});
  }
  c.encodeObject(std::move(a), "array");
}

// A missing or non-array "array" value still succeeds and leaves the list empty. Entries are
// appended, so this expects a freshly made object. An entry that is not bytes becomes the null
// marker instead of being skipped, which keeps the later indexes right.
bool JyDataArray::initWithCoder(platform::KeyedUnarchiver& c) {
  auto o = c.decodeObject("array");
  if (!o || !o->array()) return true;
  for (const auto& e : *o->array()) {
    if (e.data()) array.emplace_back(*e.data());
    else array.emplace_back(std::nullopt);
  }
  return true;
}

// Only the outer list class is accepted here. The elements stay as bytes until objectArray()
// decodes them with the caller's function, so one bad element does not spoil the rest.
std::shared_ptr<JyDataArray> JyDataArray::read(std::span<const uint8_t> bytes) {
  platform::ArchiveClassList classes;
  classes.add<JyDataArray>("JyDataArray");
  auto r = platform::KeyedUnarchiver::unarchivedObject(bytes, classes);
  return r ? r->objectAs<JyDataArray>() : nullptr;
}

namespace {
// An explicit null counts as absent here as well, alongside a value that holds nothing.
bool absent(const ArchivedObject& element) {
  return element.isNull() || (!element.object() && !element.value() && !element.array() && !element.dictionary());
}
}  // namespace

// Absent elements keep their place as null markers here, while addObject() drops them.
JyDataArray::JyDataArray(const std::vector<ArchivedObject>& elements) {
  array.reserve(elements.size());
  for (const auto& e : elements) array.push_back(absent(e) ? std::nullopt : archive(e));
}

void JyDataArray::addObject(const ArchivedObject& element) {
  if (!absent(element)) array.push_back(archive(element));
}

// Both checks come before the assignment, so a refused call leaves the list untouched, and
// modify() then skips the write.
bool JyDataArray::replaceObjectAtIndex(size_t index, const ArchivedObject& element) {
  if (absent(element) || index >= array.size()) return false;
  array[index] = archive(element);
  return true;
}

bool JyDataArray::removeObjectAtIndex(size_t index) {
  if (index >= array.size()) return false;
  // Later elements move down by one, so indexes taken before the call no longer fit.
  array.erase(array.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

std::filesystem::path JyArrayPasteboard::lockPath(const std::string& name) {
  // The name becomes a file name: keep only characters that are safe in one.
  std::string file;
  // For example, "a/b c" gives "a_b_c.lock". The cast matters because isalnum is undefined for
  // negative char values. Names that differ only in replaced characters share a lock file. Every
  // app must build the same path for a list, or the lock protects nothing.
  for (char c : name)
    file += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  return platform::AppFolders::shared() / "MessengerBridge" / (file + ".lock");
}

// Missing content and content that does not decode both give nullptr, and callers cannot tell them
// apart.
std::shared_ptr<JyDataArray> JyArrayPasteboard::load() const {
  auto bytes = read(false);
  return bytes ? JyDataArray::read(*bytes) : nullptr;
}

bool JyArrayPasteboard::store(const JyDataArray& a) {
  auto bytes = archive(std::make_shared<JyDataArray>(a));
  return bytes && write(*bytes, false);
}

// The lock is held from before the load until after the store. Reading the list outside it would
// let another app's change be overwritten. When the change answers false, nothing is stored and
// the pasteboard keeps its content.
bool JyArrayPasteboard::modify(const std::function<bool(JyDataArray&)>& change) {
  platform::FileLock lock(lockPath(name_));
  if (!lock.held()) return false;
  auto a = load();
  if (!a) a = std::make_shared<JyDataArray>();
  return change(*a) && store(*a);
}

void JyArrayPasteboard::addObject(const ArchivedObject& element) {
  if (absent(element)) return;
  (void)modify([&](JyDataArray& a) {  // a failed write leaves the list as it was; nothing to report
    a.addObject(element);
    return true;
  });
}

bool JyArrayPasteboard::removeObjectAtIndex(size_t index) {
  return modify([&](JyDataArray& a) { return a.removeObjectAtIndex(index); });
}

void JyArrayPasteboard::replaceObjectAtIndex(size_t index, const ArchivedObject& element) {
  (void)modify([&](JyDataArray& a) { return a.replaceObjectAtIndex(index, element); });  // as addObject
}

// Reads without the lock file, so an index found in this result may be out of date by the time it
// is used. Code that finds an entry and then changes it should do both inside modify().
std::optional<std::vector<std::optional<Bytes>>> JyArrayPasteboard::objectArray() const {
  auto a = load();
  if (!a) return std::nullopt;
  return a->array;
}

namespace {
// One board object per name for the life of the process, guarded by the mutex beside it.
struct PasteboardRegistry {
  std::mutex m;
  std::map<std::string, std::shared_ptr<JyPasteboard>> boards;
};
PasteboardRegistry& registry() {
  static PasteboardRegistry r;
  return r;
}
// The first request for a name fixes its kind. If a name was made as an object pasteboard, asking
// for it as an array pasteboard makes the cast fail and gives nullptr, not a second board over the
// same content.
template <class T>
std::shared_ptr<T> boardOfKind(const std::string& name) {
  if (name.empty()) return nullptr;
  auto& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.boards.find(name);
  if (it != r.boards.end()) return std::dynamic_pointer_cast<T>(it->second);
  auto b = std::make_shared<T>(name);
  r.boards.emplace(name, b);
  return b;
}
}  // namespace

std::shared_ptr<JyObjectPasteboard> JyPasteboardMgr::getObjectPasteboardByName(const std::string& name) {
  return boardOfKind<JyObjectPasteboard>(name);
}
std::shared_ptr<JyArrayPasteboard> JyPasteboardMgr::getArrayPasteboardByName(const std::string& name) {
  return boardOfKind<JyArrayPasteboard>(name);
}
// Forgets the board objects and their kinds only; the content on the pasteboards stays.
void JyPasteboardMgr::resetForTesting() {
  std::lock_guard lock(registry().m);
  registry().boards.clear();
}

// ---- plug-in registration record ----

void JyPluginMetadata::encodeWithCoder(platform::KeyedArchiver& c) const {
  // Absent texts leave their key out, while the icon dictionary is written even when it is empty.
  c.encodeInt(ApiVersion, "ApiVersion");
  if (scheme) c.encodeObject(*scheme, "scheme");
  if (displayName) c.encodeObject(*displayName, "displayName");
  if (bundleIdentifier) c.encodeObject(*bundleIdentifier, "bundleIdentifier");
  if (version) c.encodeObject(*version, "version");
  ArchivedObject::Dictionary icons;
  for (const auto& [k, v] : iconFiles) icons.emplace(k, v);
  c.encodeObject(std::move(icons), "iconFiles");
}

bool JyPluginMetadata::initWithCoder(platform::KeyedUnarchiver& c) {
  ApiVersion = c.decodeInt32("ApiVersion");
  // A record with a version of zero or less still decodes, but its texts and icons stay empty.
  if (ApiVersion <= 0) return true;
  scheme = c.decodeString("scheme");
  displayName = c.decodeString("displayName");
  bundleIdentifier = c.decodeString("bundleIdentifier");
  version = c.decodeString("version");
  if (auto icons = c.decodeObject("iconFiles"); icons && icons->dictionary())
    for (const auto& [k, v] : *icons->dictionary())
      if (v.data()) iconFiles.emplace(k, *v.data());
  return true;
}

// Icons are shown by size, not content: an icon "a" of 3 bytes ends the text with "iconFiles:{ a:3
// }".
std::string JyPluginMetadata::description() const {
  std::string s = "ApiVersion:" + std::to_string(ApiVersion) + "\nscheme:" + scheme.value_or("") +
                  "\ndisplayName:" + displayName.value_or("") + "\nbundleIdentifier:" + bundleIdentifier.value_or("") +
                  "\nversion:" + version.value_or("") + "\niconFiles:{";
  for (const auto& [k, v] : iconFiles) s += " " + k + ":" + std::to_string(v.size());
  return s + " }";
}

std::shared_ptr<JyPluginMetadata> JyPluginMetadata::read(std::span<const uint8_t> bytes) {
  platform::ArchiveClassList classes;
  classes.add<JyPluginMetadata>("JyPluginMetadata");
  auto r = platform::KeyedUnarchiver::unarchivedObject(bytes, classes);
  return r ? r->objectAs<JyPluginMetadata>() : nullptr;
}

// ---- datastore ----

namespace {
// Held through a pointer so that resetForTesting() can destroy the datastore and the next
// instance() call can make a new one.
std::unique_ptr<JyApiDatastore>& datastoreSlot() {
  static std::unique_ptr<JyApiDatastore> d;
  return d;
}
std::mutex& datastoreMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

// Made once even when several threads ask first; its fields are the main thread's.
JyApiDatastore& JyApiDatastore::instance() {
  std::lock_guard lock(datastoreMutex());
  auto& d = datastoreSlot();
  if (!d) d = std::make_unique<JyApiDatastore>();
  return *d;
}
// References obtained from instance() before this call are invalid afterwards.
void JyApiDatastore::resetForTesting() {
  {
    // The inner block releases this mutex before the registry's is taken, so the two are not held
    // together here.
    std::lock_guard lock(datastoreMutex());
    datastoreSlot().reset();
  }
  JyPasteboardMgr::resetForTesting();
}

// Returns -1 only for missing metadata or when the name is already in use as the other kind of
// board. 0 does not promise that the record was written.
int JyApiDatastore::registerWithMetadata(const std::shared_ptr<JyPluginMetadata>& metadata) {
  auto pb = JyPasteboardMgr::getArrayPasteboardByName(std::string(kRegisterPluginPasteboard));
  if (!metadata || !pb) return -1;
  // Finding this app's record and replacing it is one locked step, so another app registering at
  // the same time cannot lose its record or ours.
  (void)pb->modify([&](JyDataArray& list) {  // a failed write is retried at the next launch
    // The first record with the same bundle identifier is replaced in place; otherwise the new one
    // is appended. With records A, null marker, B, registering B again rewrites index 2 and the
    // count stays 3, while registering C makes it 4. Null markers and unreadable records are
    // passed over and kept. Two absent identifiers compare equal.
    for (size_t i = 0; i < list.count(); ++i) {
      if (!list.array[i]) continue;
      auto old = JyPluginMetadata::read(*list.array[i]);
      if (old && old->bundleIdentifier == metadata->bundleIdentifier) return list.replaceObjectAtIndex(i, metadata);
    }
    list.addObject(metadata);
    return true;
  });
  return 0;
}

// The old list is cleared first, then each item is added by its own locked read and write. Both
// nullopt and an empty vector leave nothing stored, so getAdItemArray() then answers nullopt, not
// an empty list.
int JyApiDatastore::setAdItemArray(const std::optional<std::vector<std::shared_ptr<JyApiAdItem>>>& items) {
  auto pb = JyPasteboardMgr::getArrayPasteboardByName(std::string(kAdItemsPasteboard));
  if (!pb) return -1;
  pb->clear();
  if (items)
    for (const auto& i : *items) pb->addObject(i);
  return 0;
}

std::optional<std::vector<std::shared_ptr<JyApiAdItem>>> JyApiDatastore::getAdItemArray() {
  auto pb = JyPasteboardMgr::getArrayPasteboardByName(std::string(kAdItemsPasteboard));
  if (!pb) return std::nullopt;
  auto list = pb->objectArray();
  if (!list) return std::nullopt;
  // The stored archives are wrapped in a JyDataArray to reuse its decoding. An entry that does not
  // decode as an ad item comes back as nullptr in its place, so callers must check each one.
  JyDataArray items;
  items.array = std::move(*list);
  return items.objectArray(&unarchiveAdItem);
}

// A null message removes the stored one. The 0 means that a board was available; the result of the
// write is not passed on.
int JyApiDatastore::setApiMessage(const std::shared_ptr<JyApiMessage>& message) {
  auto pb = JyPasteboardMgr::getObjectPasteboardByName(std::string(kApiMessagePasteboard));
  if (!pb) return -1;
  pb->setObject(message);
  return 0;
}

std::shared_ptr<JyApiMessage> JyApiDatastore::getApiMessage() {
  auto pb = JyPasteboardMgr::getObjectPasteboardByName(std::string(kApiMessagePasteboard));
  auto bytes = pb ? pb->object() : std::nullopt;
  return bytes ? unarchiveMessage(*bytes) : nullptr;
}

void JyApiDatastore::clearApiMessage() {
  if (auto pb = JyPasteboardMgr::getObjectPasteboardByName(std::string(kApiMessagePasteboard))) pb->clear();
}

// nullopt clears both the named and the general pasteboard. Other data goes to just one of them,
// chosen at the time of the call, so a reader must use the getter for the same board:
// getApiLargeData() for the named one, getApiLargeDataByGeneralPastboard() for the general one.
int JyApiDatastore::setApiLargeData(const std::optional<ArchivedObject::Dictionary>& data) {
  auto pb = JyPasteboardMgr::getObjectPasteboardByName(std::string(kApiLargeDataPasteboard));
  if (!pb) return -1;
  if (!data) {
    pb->clear();
    return 0;
  }
  if (isJySupportApiGeneralPastboard()) pb->setObjectByGeneralPastboard(*data);
  else pb->setObject(*data);
  return 0;
}

std::optional<ArchivedObject::Dictionary> JyApiDatastore::getApiLargeData() {
  auto pb = JyPasteboardMgr::getObjectPasteboardByName(std::string(kApiLargeDataPasteboard));
  auto bytes = pb ? pb->object() : std::nullopt;
  return bytes ? unarchiveDictionary(*bytes) : std::nullopt;
}

std::optional<ArchivedObject::Dictionary> JyApiDatastore::getApiLargeDataByGeneralPastboard() {
  auto pb = JyPasteboardMgr::getObjectPasteboardByName(std::string(kApiLargeDataPasteboard));
  auto bytes = pb ? pb->objectFromGeneralPastboard() : std::nullopt;
  return bytes ? unarchiveDictionary(*bytes) : std::nullopt;
}

void JyApiDatastore::clearApiLargeData() {
  if (auto pb = JyPasteboardMgr::getObjectPasteboardByName(std::string(kApiLargeDataPasteboard))) pb->clear();
}

// Asked afresh on each call, by testing whether some app can open this scheme.
bool JyApiDatastore::isJySupportApiGeneralPastboard() { return JyOpenApiUtility::canOpenURL("mjyopensdkapiV2://"); }

// ---- log ----

namespace {

// A log of exactly 1048576 bytes is left alone. One of 1500000 bytes keeps its last 524288,
// starting at offset 975712. The gap between the limits keeps a log from being cut at every
// opening, and since the first is larger, the offset cannot go below zero.
constexpr uintmax_t kLogCutAbove = 1048576;
constexpr uintmax_t kLogKeep = 524288;

// The mutex covers both opening the file and writing to it; a null file means not open yet.
struct LogState {
  std::mutex m;
  std::FILE* file = nullptr;
};
LogState& logState() {
  static LogState s;
  return s;
}

// Seconds and milliseconds come from one clock reading, so they belong together. localtime_r fills
// the caller's own struct, which matters because JyApiLog() calls this before taking the log
// mutex.
std::tm localNow(int* millis) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  if (millis)
    *millis =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return tm;
}

// Keeps the last kLogKeep bytes of an over-long log; on any failure the old file stays.
void cutLog(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size <= kLogCutAbove) return;
  // The temporary sits in the log's own folder so that the final rename stays within one file
  // system.
  const auto temp = path.parent_path() / "JyApiTemp.log";
  // Neither the log nor a temporary in the way is cut or removed when it is someone else's.
  if (!platform::mayReplaceFile(path) || !platform::mayReplaceFile(temp)) return;
  fs::remove(temp, ec);
  {
    // Read without waiting and only as the regular file it was measured as.
    const int inFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    struct stat st {};
    // The check is made on the opened descriptor, not the path, so it applies to the very file
    // that is read. After a successful fdopen the stream owns the descriptor; after a failed one
    // it must be closed by hand.
    std::FILE* in = inFd >= 0 && ::fstat(inFd, &st) == 0 && S_ISREG(st.st_mode) ? ::fdopen(inFd, "rb") : nullptr;
    if (!in && inFd >= 0) ::close(inFd);
    const int fd = in ? platform::openOwnerOnly(temp, O_WRONLY | O_TRUNC) : -1;
    std::FILE* out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!out && fd >= 0) ::close(fd);
    if (!in || !out) {
      if (in) std::fclose(in);
      if (out) std::fclose(out);
      return;
    }
    // The cut is made by byte count, so the first kept line may be only the tail of one.
    bool written = std::fseek(in, static_cast<long>(size - kLogKeep), SEEK_SET) == 0;
    std::vector<char> buf(16384);
    while (written) {
      const size_t n = std::fread(buf.data(), 1, buf.size(), in);
      written = std::fwrite(buf.data(), 1, n, out) == n && !std::ferror(in);
      // A short read without an error is the end of the file; a read or write error has already
      // cleared the flag.
      if (n < buf.size()) break;
    }
    std::fclose(in);
    // fclose writes out what is still buffered, so its failure counts as a failed write. It stands
    // first in the condition so that the file is closed even when the copy had already failed.
    if (std::fclose(out) != 0 || !written) {
      fs::remove(temp, ec);
      return;
    }
  }
  // The old log is removed only once the shortened copy is complete and closed.
  if (!fs::remove(path, ec)) {
    fs::remove(temp, ec);
    return;
  }
  fs::rename(temp, path, ec);
}

std::FILE* openLog() {
  const auto dir = platform::AppFolders::documents();
  if (!platform::ensureDirectory(dir)) return nullptr;
  const auto path = dir / "JyApi.log";
  // Cutting replaces the file, so it must come before the open: a stream opened earlier would go
  // on writing to the removed one.
  cutLog(path);
  // The log names accounts and apps: owner-only from its creation.
  const int fd = platform::openOwnerOnly(path, O_WRONLY | O_APPEND);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
  if (!f) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  const std::tm tm = localNow(nullptr);
  std::fprintf(f, "\n\n\n\n\n********** BEGIN LOG ON %04d-%02d-%02d %02d:%02d:%02d **********\n", tm.tm_year + 1900,
               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::fflush(f);
  return f;
}

}  // namespace

// For example, "/a/b/Foo.cpp" gives "Foo.cpp", and a path without a slash is used whole.
std::string JyApiGetLastPathComponent(const char* path) {
  if (!path) return {};
  std::string_view f(path);
  if (auto slash = f.rfind('/'); slash != std::string_view::npos) f = f.substr(slash + 1);
  return std::string(f.substr(0, 63));
}

// The message is formatted once and goes to the system log first, so it still appears there when
// the log file cannot be opened.
void JyApiLog(const char* file, int line, const char* format, ...) {
  if (!format) return;
  va_list ap;
  va_start(ap, format);
  const std::string message = platform::formatV(format, ap);
  va_end(ap);

  int ms = 0;
  const std::tm tm = localNow(&ms);
  char stamp[64];
  // The precision pads with zeros, so 7 milliseconds print as "007" and stamps keep a fixed width.
  std::snprintf(stamp, sizeof stamp, "%.4d-%.2d-%.2d:%.2d:%.2d:%.2d:%.3d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::string where;
  // Without a file name the line number is left out too.
  if (const std::string name = JyApiGetLastPathComponent(file); !name.empty())
    where = name + ":" + std::to_string(line) + " ";
  platform::systemLog(std::string(stamp) + " -JYAPI- " + where + message);

  auto& s = logState();
  std::lock_guard lock(s.m);
  // Opened at the first line, under the lock, so that two threads cannot both open it. A failed
  // open is tried again at the next line. Nothing called from openLog() may use JYAPI_LOG, because
  // this mutex is not recursive.
  if (!s.file) s.file = openLog();
  if (!s.file) return;
  const std::string fileLine = std::string(stamp) + "-JYAPI- " + where + message + "\n";
  std::fwrite(fileLine.data(), 1, fileLine.size(), s.file);
  // Flushed at each line so that the text has left the process's buffer if the app ends abruptly.
  std::fflush(s.file);
}

void JyApiLogResetForTesting() {
  auto& s = logState();
  std::lock_guard lock(s.m);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

// ---- utility ----

bool JyOpenApiUtility::canOpenURL(const OptUrl& url) { return url && platform::AppUrls::canOpenURL(*url); }
// Text that does not parse as a URL gives an empty value, which the other overload answers with
// false.
bool JyOpenApiUtility::canOpenURL(std::string_view text) { return canOpenURL(platform::Url::parse(text)); }

int JyOpenApiUtility::openURL(const OptUrl& url) {
  if (!url) return -1;
  // Only this refusal is logged; a failure of the opening call below shows in the result alone.
  if (!platform::AppUrls::canOpenURL(*url)) {
    JYAPI_LOG("unable to open url:%s", url->absoluteString().c_str());
    return -1;
  }
  return platform::AppUrls::openURL(*url) ? 0 : -1;
}

// For "111" and "222" the text ends in "Type=1&111:222:", with a colon after the last one too. The
// order matters, because dictionaryWithReturnString() matches replies to the same list by
// position.
std::string JyOpenApiUtility::urlStringWithJyUinsArray(const std::vector<std::string>& uins) {
  std::string s = JyApiSettings::current().onlineStatusHost + "/getonline?Type=1&";
  for (const auto& u : uins) s += u + ":";
  return s;
}

// Splits the reply at ";" and matches part k to uins[k]. With two uins, "abcdefghi=1;abcdefghi=0;"
// gives "YES" for the first and "NO" for the second, since the first 10 characters of each part
// are skipped.
std::map<std::string, std::string> JyOpenApiUtility::dictionaryWithReturnString(std::string_view reply,
                                                                                const std::vector<std::string>& uins) {
  std::map<std::string, std::string> out;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t semi = reply.find(';', start);
    if (semi == std::string_view::npos) {
      parts.push_back(reply.substr(start));
      break;
    }
    parts.push_back(reply.substr(start, semi - start));
    start = semi + 1;
  }
  // A reply with no ";" has a single part and gives an empty map.
  if (parts.size() < 2) return out;
  // The text after the last ";" is not read as an entry, so an unterminated final entry is
  // ignored.
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    // substr throws when its start lies past the end, so shorter parts must be skipped first. A
    // skipped part still uses up its position, which keeps later parts matched to the right uin.
    if (parts[k].size() < 10 || k >= uins.size()) continue;
    const auto state = parts[k].substr(10);
    // A state other than "0" or "1" adds no entry, so callers must allow for a uin missing from
    // the map.
    if (state == "0") out[uins[k]] = "NO";
    else if (state == "1") out[uins[k]] = "YES";
  }
  return out;
}

}  // namespace jyapi
