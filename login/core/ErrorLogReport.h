#pragma once
// The diagnostic log: the login library's trace lines, batched in memory and written by one
// background worker into one file per local day, "Library/Caches/SorvelCache/<base64(YYYYMMDD)>".
// Each line is a record: a big-endian u32 length, then zlib's compression of the line's text.
//
// Lines are handed to the worker 5 s after the first line of a batch (a one-shot timer on the main
// queue) or at once at the 100th. A day file larger than 0xFFFFF bytes after a batch is emptied;
// files made more than 7 days ago are deleted at start and whenever the app returns to the
// foreground, which is also the only time the day file changes. syncLog writes everything at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/notify/NotificationCenter.h"

namespace sorvel {

// One line of the diagnostic log.
class ErrorLogItem {
 public:
  ErrorLogItem();  // dated now

  // Sets `date` to the current local time, with milliseconds.
  void generateDate();
  // "[date][thread hex][file][line]func[uin in ten places] msg\n"
  std::string outputString() const;
  // Kept for callers that print items to a console; this log has none.
  void outputConsole() const {}

  std::string date;
  int32_t thread = 0;
  std::string file;
  int32_t line = 0;
  std::string func;
  int32_t uin = 0;
  std::string msg;
};

class ErrorLogReport : public std::enable_shared_from_this<ErrorLogReport> {
 public:
  static constexpr platform::Clock::Duration kSaveDelay = std::chrono::seconds(5);
  static constexpr size_t kBatchLines = 100;
  static constexpr int32_t kMaxFileSize = 0xFFFFF;
  static constexpr std::chrono::seconds kMaxFileAge{604800};
  static constexpr const char* kFolderName = "SorvelCache";
  // Records waiting past this many bytes are written at once, whatever their writer still has.
  static constexpr size_t kWriteChunk = 64 * 1024;

  // The process-wide log, made on first use.
  static std::shared_ptr<ErrorLogReport> singleton();
  // The one-worker queue all file work runs on, made on first use.
  static std::shared_ptr<platform::OperationQueue> sharedQueue();
  // Lets the queue go once its work is done (refused from one of its own operations).
  static void freeSharedQueue();
  // Drops the log and its queue after the queue's work is done, so that the next line makes a
  // fresh log in the current home. Lines still in the batch are dropped: call syncLog first.
  static void resetForTesting();
  // Called by the worker before each line it writes, outside every lock: lets a test hold a
  // running write job at a chosen line. nullptr removes it.
  static void setLineWriteHookForTesting(std::function<void()> hook);

  ~ErrorLogReport();
  ErrorLogReport(const ErrorLogReport&) = delete;
  ErrorLogReport& operator=(const ErrorLogReport&) = delete;

  // Foreground: today's file, then the clean-up of old files.
  void WillEnterForeground();
  // Chooses today's file and opens it when no file is open.
  void initLogFile();
  // Opens the current day file for appending, making it when missing.
  void openFile();

  // Formats one line and queues it; never fails for the caller.
  void writeLog(uint32_t thread, const char* file, int line, const char* func, const char* format, ...)
      __attribute__((format(printf, 6, 7)));
  // The same with an argument list (a distinct name: a literal 0 argument would otherwise pick it).
  void writeLogArguments(uint32_t thread, const char* file, int line, const char* func, const char* format,
                         va_list arguments) __attribute__((format(printf, 6, 0)));
  // Adds an item to the batch; starts the 5 s timer or hands the batch over at 100 lines.
  void outPutLog(ErrorLogItem item);
  // The timer's action.
  void timeToSaveLog();
  // Writes `items` now on the calling thread.
  void saveLog(const std::vector<ErrorLogItem>& items);
  // Appends one record for `line` (compressed here); nothing for empty data or when compression fails.
  void _writeDataToFile(std::span<const uint8_t> line);
  // Queues the size check on the shared queue.
  void checkLogSize();
  // Empties the day file when it is larger than kMaxFileSize.
  void checkLogSizeOperation();
  // Queues the clean-up of old files on the shared queue.
  void checkLogFile();
  // Deletes day files made more than kMaxFileAge ago.
  void processCheckLogFile();
  // Writes every waiting line now, each exactly once, and answers 0.
  int syncLog();
  // Stops a pending flush.
  void clearTimer();
  // Closes the open file (its lines are with the kernel already).
  void clearFileHandle();

  // The path up to its last "/", none without one.
  static std::optional<std::string> getParentDir(std::string_view path);
  // 0 for an empty path, a missing file or a folder; else the size (capped at INT32_MAX).
  static int32_t getFileSize(const std::string& path);
  // "Library/Caches/SorvelCache" under the app's home.
  static std::string _dirPath();
  // Today's local date as "%d%02d%02d".
  static std::optional<std::string> _curDay();
  // The day file's name: standard base64 of the day text; none when it does not fit 64 characters.
  static std::optional<std::string> _dayByBase64(std::string_view day);
  // Makes `dir` with its parents when missing; then dir + "/" + name. None when it cannot be made.
  static std::optional<std::string> _filePathWithDirName(const std::string& dir, const std::string& name);

  // When a day file was made. Linux cannot give or set a file's birth time, so the log keeps its
  // own stamp beside each file; a file without one counts from its last change.
  static std::optional<platform::Clock::WallTime> creationTime(const std::string& path);
  [[nodiscard]] static bool setCreationTime(const std::string& path, platform::Clock::WallTime when);

  // The account of the last login started; the first numeric one also becomes `uin`.
  void setUserAccount(std::string account);
  void setAppid(uint32_t appid);
  std::string userAccount() const;
  uint32_t appid() const;
  uint32_t uin() const;
  std::string logFile() const;
  std::vector<ErrorLogItem> caches() const;
  // True while a flush is pending.
  bool hasTimer() const;

 private:
  struct WriteJob;
  struct Private {};

 public:
  explicit ErrorLogReport(Private);  // made by singleton()

 private:
  void start();
  void asyncSaveLog();  // with _lock held
  void saveLogThread(const std::shared_ptr<WriteJob>& job, platform::Operation& operation);
  void writeItemLocked(const ErrorLogItem& item);       // with fileMutex_ held
  void writeDataLocked(std::span<const uint8_t> line);  // with fileMutex_ held
  void writeRecordsLocked();                            // with fileMutex_ held
  void openFileLocked();
  void closeHandleLocked();

  // Guards the batch, the hand-over to the worker and syncLog; taken before objectMutex_.
  mutable std::mutex _lock;
  std::vector<ErrorLogItem> _caches;
  // False while syncLog has the file: a running write job pauses before its next line.
  std::atomic<bool> _canSaveLogOpt{true};

  // The object's own lock: the timer and the account fields.
  mutable std::mutex objectMutex_;
  bool _timer = false;  // a flush is pending on the main queue (keyed by this object)
  std::string userAccount_;
  uint32_t appid_ = 0;
  uint32_t _uin = 0;

  // Guards the day file and its handle: whoever writes holds it, so no two threads ever write at
  // once. Taken after _lock, never before it.
  mutable std::mutex fileMutex_;
  std::string _logFile;
  int _fileHandle = -1;
  // The records made and not yet written, in order: every writer appends here and writes them out
  // before it lets go of the file for good (a job at its end, syncLog before it returns), so a job's
  // lines go in one write instead of one each. Reused, so a line allocates nothing.
  std::vector<uint8_t> recordBuffer_;
  // Wakes a write job that paused while syncLog had the file.
  std::condition_variable saveDone_;

  platform::NotificationCenter::Token foregroundToken_ = 0;
};

}  // namespace sorvel
