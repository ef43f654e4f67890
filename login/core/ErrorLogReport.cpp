#include "login/core/ErrorLogReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <filesystem>

#include "login/core/SorvDayFile.h"
#include "login/core/SorvLogSupport.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/WallSeconds.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/HomeFiles.h"
#include "platform/fs/OwnFiles.h"

namespace sorvel {
namespace fs = std::filesystem;

namespace {

// Where the creation stamps of the day files live, inside the log folder. A folder, so the
// clean-up, which looks at files only, never takes it for a day file.
constexpr const char* kStampFolder = ".created";

// The class's own state. Never destroyed: trace lines may still come from other threads while
// the process's statics go away.
struct ClassState {
  std::recursive_mutex mutex;  // a log made under it queues its first clean-up through it
  std::shared_ptr<ErrorLogReport> log;
  std::shared_ptr<platform::OperationQueue> queue;
  std::mutex hookMutex;
  std::function<void()> lineWriteHook;
};

ClassState& classState() {
  static ClassState* state = new ClassState;
  return *state;
}

bool localTime(platform::Clock::WallTime when, std::tm& out, long& millis) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
  long long secs = sinceEpoch / 1000;
  long long ms = sinceEpoch % 1000;
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  if (!::localtime_r(&t, &out)) return false;
  millis = static_cast<long>(ms);
  return true;
}

fs::path stampPath(const fs::path& file) { return file.parent_path() / kStampFolder / file.filename(); }

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A strictly decimal account number that fits 32 bits, else 0.
uint32_t accountNumber(std::string_view text) {
  uint32_t value = 0;
  if (text.empty()) return 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

// A batch handed to the worker. `next` is the first line not yet written; it moves under
// fileMutex_ only, so the worker and syncLog never write the same line.
struct ErrorLogReport::WriteJob {
  std::vector<ErrorLogItem> items;
  size_t next = 0;
};

// ---- ErrorLogItem ----

ErrorLogItem::ErrorLogItem() { generateDate(); }

void ErrorLogItem::generateDate() {
  std::tm tm{};
  long millis = 0;
  if (!localTime(platform::wallClockNow(), tm, millis)) {
    date.clear();
    return;
  }
  date = SorvFormat("%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                    tm.tm_min, tm.tm_sec, millis);
}

std::string ErrorLogItem::outputString() const {
  return SorvFormat("[%s][%x][%s][%d]%s[%10u] %s\n", date.c_str(), static_cast<unsigned>(thread), file.c_str(), line,
                    func.c_str(), static_cast<unsigned>(uin), msg.c_str());
}

// ---- class-wide ----

std::shared_ptr<ErrorLogReport> ErrorLogReport::singleton() {
  ClassState& c = classState();
  std::lock_guard lock(c.mutex);
  if (!c.log) {
    detail::SorvLogBusyScope busy;
    auto log = std::make_shared<ErrorLogReport>(Private{});
    c.log = log;
    log->start();
  }
  return c.log;
}

std::shared_ptr<platform::OperationQueue> ErrorLogReport::sharedQueue() {
  ClassState& c = classState();
  std::lock_guard lock(c.mutex);
  if (!c.queue) {
    c.queue = std::make_shared<platform::OperationQueue>("ErrorLogReport");
    // A home about to go waits for the day file's writes queued so far, so none lands after it went.
    static const bool waited = [] {
      platform::addHomeWriter([] {
        std::shared_ptr<platform::OperationQueue> queue;
        {
          ClassState& state = classState();
          std::lock_guard held(state.mutex);
          queue = state.queue;
        }
        if (queue) (void)queue->waitUntilAllOperationsAreFinished();
      });
      return true;
    }();
    (void)waited;
  }
  return c.queue;
}

void ErrorLogReport::freeSharedQueue() {
  ClassState& c = classState();
  std::shared_ptr<platform::OperationQueue> queue;
  {
    std::lock_guard lock(c.mutex);
    queue = c.queue;
  }
  if (!queue || !queue->waitUntilAllOperationsAreFinished()) return;  // none, or asked from within it
  std::lock_guard lock(c.mutex);
  if (c.queue == queue) c.queue.reset();
}

void ErrorLogReport::resetForTesting() {
  std::shared_ptr<ErrorLogReport> log;
  std::shared_ptr<platform::OperationQueue> queue;
  {
    ClassState& c = classState();
    std::lock_guard lock(c.mutex);
    log = std::move(c.log);
    queue = std::move(c.queue);
  }
  if (queue) {
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
  }
  queue.reset();
  if (log) log->clearTimer();
  log.reset();
  setLineWriteHookForTesting(nullptr);
}

void ErrorLogReport::setLineWriteHookForTesting(std::function<void()> hook) {
  ClassState& c = classState();
  std::lock_guard lock(c.hookMutex);
  c.lineWriteHook = std::move(hook);
}

// ---- life ----

ErrorLogReport::ErrorLogReport(Private) { _caches.reserve(kBatchLines); }

void ErrorLogReport::start() {
  std::weak_ptr<ErrorLogReport> weak = weak_from_this();
  foregroundToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kApplicationWillEnterForegroundNotification, nullptr, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->WillEnterForeground();
      });
  initLogFile();
  checkLogFile();
}

ErrorLogReport::~ErrorLogReport() {
  platform::NotificationCenter::defaultCenter().removeObserver(foregroundToken_);
  platform::DelayedCalls::cancelAll(this);
  std::lock_guard file(fileMutex_);
  closeHandleLocked();
}

void ErrorLogReport::WillEnterForeground() {
  initLogFile();
  checkLogFile();
}

// ---- day file ----

void ErrorLogReport::initLogFile() {
  detail::SorvLogBusyScope busy;
  const auto day = _curDay();
  if (!day) return;
  const auto name = _dayByBase64(*day);
  if (!name) return;
  const auto path = _filePathWithDirName(_dirPath(), *name);
  if (!path) return;
  std::lock_guard file(fileMutex_);
  if (*path != _logFile) {
    writeRecordsLocked();  // lines made before the day changed belong to the day they were made
    _logFile = *path;
    closeHandleLocked();
  }
  if (_fileHandle < 0) openFileLocked();
}

void ErrorLogReport::openFile() {
  detail::SorvLogBusyScope busy;
  std::lock_guard file(fileMutex_);
  openFileLocked();
}

void ErrorLogReport::openFileLocked() {
  if (_logFile.empty()) return;
  const auto makeEmpty = [this] {
    const int fd = platform::openOwnerOnly(_logFile, O_WRONLY | O_TRUNC);
    if (fd < 0) return;
    ::close(fd);
    // Without its stamp the file counts from its last change: cleaned up a little later, no harm.
    (void)setCreationTime(_logFile, platform::wallClockNow());
  };
  std::error_code ec;
  if (!fs::exists(_logFile, ec)) {
    if (const auto parent = getParentDir(_logFile)) {
      // A folder that cannot be made shows as a failed write of the day file just after.
      (void)platform::ensureDirectory(*parent, platform::FileProtection::OwnerOnly);
    }
    makeEmpty();
  }
  // One the process may not write is someone else's: it stays, and the open below fails on it.
  if (::access(_logFile.c_str(), R_OK | W_OK) != 0 && platform::mayReplaceFile(_logFile, "cannot open")) {
    fs::remove(_logFile, ec);
    makeEmpty();
  }
  closeHandleLocked();
  // Opened without waiting and only as a regular file (a FIFO in its place would hold the log's queue,
  // and the app's end with it); a failure is said with its reason.
  _fileHandle = platform::openOwnerOnly(_logFile, O_WRONLY | O_APPEND);
}

// The day file is a log: its lines are handed to the kernel and written back with the rest of the
// page cache. Waiting for the disk after each batch cost more than everything else the log does,
// and a power cut that takes the last seconds of a log takes nothing that must last.
void ErrorLogReport::closeHandleLocked() {
  if (_fileHandle < 0) return;
  ::close(_fileHandle);
  _fileHandle = -1;
}

void ErrorLogReport::clearFileHandle() {
  std::lock_guard file(fileMutex_);
  closeHandleLocked();
}

// ---- lines ----

void ErrorLogReport::writeLog(uint32_t thread, const char* file, int line, const char* func, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeLogArguments(thread, file, line, func, format, arguments);
  va_end(arguments);
}

void ErrorLogReport::writeLogArguments(uint32_t thread, const char* file, int line, const char* func,
                                       const char* format, va_list arguments) {
  ErrorLogItem item;
  item.thread = static_cast<int32_t>(thread);
  item.file = std::string(SorvBaseName(file ? file : ""));
  item.line = line;
  item.func = func ? func : "";
  item.uin = 0;
  item.msg = SorvFormatV(format, arguments);
  outPutLog(std::move(item));
}

void ErrorLogReport::outPutLog(ErrorLogItem item) {
  std::lock_guard lock(_lock);
  _caches.push_back(std::move(item));
  if (_caches.size() >= kBatchLines) {
    asyncSaveLog();
    return;
  }
  std::lock_guard object(objectMutex_);
  if (_timer) return;
  _timer = true;
  std::weak_ptr<ErrorLogReport> weak = weak_from_this();
  platform::DelayedCalls::performAfter(this, kSaveDelay, [weak] {
    if (auto self = weak.lock()) self->timeToSaveLog();
  });
}

void ErrorLogReport::timeToSaveLog() {
  std::lock_guard lock(_lock);
  asyncSaveLog();
}

void ErrorLogReport::clearTimer() {
  std::lock_guard object(objectMutex_);
  platform::DelayedCalls::cancelAll(this);
  _timer = false;
}

void ErrorLogReport::asyncSaveLog() {
  clearTimer();
  if (_caches.empty()) return;
  auto job = std::make_shared<WriteJob>();
  job->items = std::move(_caches);
  _caches = {};
  _caches.reserve(kBatchLines);
  auto self = shared_from_this();
  sharedQueue()->addOperation([self, job](platform::Operation& operation) { self->saveLogThread(job, operation); },
                              job);
  checkLogSize();
}

void ErrorLogReport::saveLogThread(const std::shared_ptr<WriteJob>& job, platform::Operation& operation) {
  detail::SorvLogBusyScope busy;
  for (;;) {
    {
      ClassState& c = classState();
      std::function<void()> hook;
      {
        std::lock_guard lock(c.hookMutex);
        hook = c.lineWriteHook;
      }
      if (hook) hook();
    }
    std::unique_lock file(fileMutex_);
    // While syncLog runs, the file is its own: it writes what is left of this job, moves `next`
    // past it and cancels the job. So the job pauses before its next line rather than ending
    // there (ending would lose lines that syncLog no longer finds), and writes nothing twice.
    saveDone_.wait(file,
                   [&] { return _canSaveLogOpt.load() || operation.isCancelled() || job->next >= job->items.size(); });
    if (operation.isCancelled() || job->next >= job->items.size()) {
      writeRecordsLocked();
      return;
    }
    writeItemLocked(job->items[job->next++]);
  }
}

void ErrorLogReport::saveLog(const std::vector<ErrorLogItem>& items) {
  detail::SorvLogBusyScope busy;
  std::lock_guard file(fileMutex_);
  for (const ErrorLogItem& item : items) writeItemLocked(item);
  writeRecordsLocked();
}

void ErrorLogReport::writeItemLocked(const ErrorLogItem& item) {
  const std::string text = item.outputString();
  writeDataLocked({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void ErrorLogReport::_writeDataToFile(std::span<const uint8_t> line) {
  detail::SorvLogBusyScope busy;
  std::lock_guard file(fileMutex_);
  writeDataLocked(line);
  writeRecordsLocked();
}

void ErrorLogReport::writeDataLocked(std::span<const uint8_t> line) {
  // A line that does not compress is dropped; the records before it stay.
  if (!SorvAppendDayFileRecord(line, recordBuffer_)) return;
  if (recordBuffer_.size() >= kWriteChunk) writeRecordsLocked();
}

void ErrorLogReport::writeRecordsLocked() {
  if (recordBuffer_.empty()) return;
  if (_fileHandle < 0) openFileLocked();
  // A failed open or write loses the lines, quietly.
  if (_fileHandle >= 0) writeAll(_fileHandle, recordBuffer_.data(), recordBuffer_.size());
  recordBuffer_.clear();
}

int ErrorLogReport::syncLog() {
  detail::SorvLogBusyScope busy;
  clearTimer();
  std::lock_guard lock(_lock);
  _canSaveLogOpt.store(false);
  auto queue = sharedQueue();
  queue->setSuspended(true);
  {
    // Waits for the worker to finish the line it is writing; it pauses before its next one.
    std::lock_guard file(fileMutex_);
    for (const auto& operation : queue->operations()) {
      const auto* job = std::any_cast<std::shared_ptr<WriteJob>>(&operation->payload());
      if (!job || !*job) continue;
      WriteJob& j = **job;
      while (j.next < j.items.size()) writeItemLocked(j.items[j.next++]);
      // Only write jobs are taken over. Waiting size checks and clean-ups still run afterwards:
      // dropping them would leave an oversized or week-old day file until the next batch or
      // return to the foreground.
      operation->cancel();
    }
    for (const ErrorLogItem& item : _caches) writeItemLocked(item);
    writeRecordsLocked();
    _caches.clear();
    queue->setSuspended(false);
    _canSaveLogOpt.store(true);
  }
  saveDone_.notify_all();
  return 0;
}

// ---- size and age ----

void ErrorLogReport::checkLogSize() {
  auto self = shared_from_this();
  sharedQueue()->addOperation([self](platform::Operation&) { self->checkLogSizeOperation(); });
}

void ErrorLogReport::checkLogSizeOperation() {
  detail::SorvLogBusyScope busy;
  std::lock_guard file(fileMutex_);
  if (getFileSize(_logFile) <= kMaxFileSize) return;
  if (_fileHandle >= 0) {
    (void)::ftruncate(_fileHandle, 0);  // a failure leaves the file as it was, to be cut after the next batch
  } else {
    (void)::truncate(_logFile.c_str(), 0);
  }
}

void ErrorLogReport::checkLogFile() {
  auto self = shared_from_this();
  sharedQueue()->addOperation([self](platform::Operation&) { self->processCheckLogFile(); });
}

void ErrorLogReport::processCheckLogFile() {
  detail::SorvLogBusyScope busy;
  const fs::path dir = _dirPath();
  // Through a link the old files would be someone else's.
  if (!platform::reachedWithoutLink("cannot look for old logs in", dir)) return;
  const auto oldest = platform::wallClockNow() - kMaxFileAge;
  std::error_code ec;
  std::vector<fs::path> expired;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    const auto created = creationTime(it->path().string());
    if (created && *created < oldest) expired.push_back(it->path());
  }
  for (const fs::path& path : expired) {
    std::lock_guard file(fileMutex_);
    // The open day file can be old when the clock moved on without a return to the foreground:
    // close it, so later lines go to a fresh file rather than an unlinked one.
    if (path.string() == _logFile) closeHandleLocked();
    if (platform::removeOwnFile(path)) (void)platform::removeOwnFile(stampPath(path));
  }
}

std::optional<platform::Clock::WallTime> ErrorLogReport::creationTime(const std::string& path) {
  if (path.empty()) return std::nullopt;
  if (const auto stamp = platform::readFile(stampPath(path), 64)) {
    int64_t seconds = 0;
    const char* first = reinterpret_cast<const char*>(stamp->data());
    const char* last = first + stamp->size();
    const auto [end, ec] = std::from_chars(first, last, seconds);
    // Any number may stand in the file: it is held to the clock's range.
    if (ec == std::errc() && end == last) return platform::Clock::WallTime(platform::wallSeconds(seconds));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return platform::Clock::WallTime(std::chrono::seconds(st.st_mtim.tv_sec));
}

bool ErrorLogReport::setCreationTime(const std::string& path, platform::Clock::WallTime when) {
  if (path.empty()) return false;
  const fs::path stamp = stampPath(path);
  if (!platform::ensureDirectory(stamp.parent_path(), platform::FileProtection::OwnerOnly)) return false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // Not flushed: a stamp lost to a power cut makes the file count from its last change.
  return platform::writeFileAtomically(stamp, std::to_string(seconds), platform::FileProtection::OwnerOnly,
                                       platform::Durability::Cached);
}

// ---- paths ----

std::optional<std::string> ErrorLogReport::getParentDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, slash));
}

int32_t ErrorLogReport::getFileSize(const std::string& path) {
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
}

std::string ErrorLogReport::_dirPath() { return (platform::AppFolders::caches() / kFolderName).string(); }

std::optional<std::string> ErrorLogReport::_curDay() {
  std::tm tm{};
  long millis = 0;
  if (!localTime(platform::wallClockNow(), tm, millis)) return std::nullopt;
  return SorvFormat("%d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<std::string> ErrorLogReport::_dayByBase64(std::string_view day) { return SorvDayFileName(day); }

std::optional<std::string> ErrorLogReport::_filePathWithDirName(const std::string& dir, const std::string& name) {
  if (dir.empty() || name.empty()) return std::nullopt;
  if (!platform::ensureDirectory(dir, platform::FileProtection::OwnerOnly)) return std::nullopt;
  return dir + "/" + name;
}

// ---- account fields ----

void ErrorLogReport::setUserAccount(std::string account) {
  std::lock_guard object(objectMutex_);
  // Only the first numeric account is kept as the number uploads carry.
  if (_uin == 0) _uin = accountNumber(account);
  userAccount_ = std::move(account);
}

void ErrorLogReport::setAppid(uint32_t appid) {
  std::lock_guard object(objectMutex_);
  appid_ = appid;
}

std::string ErrorLogReport::userAccount() const {
  std::lock_guard object(objectMutex_);
  return userAccount_;
}

uint32_t ErrorLogReport::appid() const {
  std::lock_guard object(objectMutex_);
  return appid_;
}

uint32_t ErrorLogReport::uin() const {
  std::lock_guard object(objectMutex_);
  return _uin;
}

std::string ErrorLogReport::logFile() const {
  std::lock_guard file(fileMutex_);
  return _logFile;
}

std::vector<ErrorLogItem> ErrorLogReport::caches() const {
  std::lock_guard lock(_lock);
  return _caches;
}

bool ErrorLogReport::hasTimer() const {
  std::lock_guard object(objectMutex_);
  return _timer;
}

}  // namespace sorvel
