#pragma once
// The process report as the library ships it: each login process's records of its logins, kept
// (the newest 20) in "SorvelConf/sorvel_login_log" as a property-list array, and sent as one
// zlib-compressed JSON report: over the transfer command (role 85, with the account's "ST" ticket)
// after a successful login, as a log package of type 0 after a failed one. One report of a store is
// in flight at a time; the records it carried come back to the list when it fails, and the file keeps
// them until it is acknowledged (after the waiting ones, as a failure would put them back), so an app
// that ends while its report waits sends them at its next start.
//
// The file is shared by every store of the process (one per login process): each write holds every
// live store's records, pending and in flight, and those of stores gone. A record belongs to one
// store only: the first store of the process reads the file back, a store made while others live
// takes only what stores gone have left, and a store going away leaves its records, its report in
// flight among them, to the next store made (or the next start). So no record goes in two reports,
// and none leaves the file before it is acknowledged, but the oldest beyond a store's 20.
//
// Threads: the login process adds and changes its records on the run queue, and calls addObject and
// writeTofile there; the store keeps a copy of each record, refreshed by those two calls, and only
// the copies are ever serialised, so the outcomes (on the carrier's or the upload queue) never
// read a record the run queue is changing. A recursive lock guards the lists. The file is written
// on a writer queue of its own, kWriteDelay after the first change that waits, with the newest
// state, and not at all when the list is what the file holds already: a sign-in's record that its
// report carries off again leaves the file as it was, and a burst of sign-ins costs one write.
// flush() writes at once what waits (a new store does, before it takes its records), as do a store
// going away, a home about to go and the app leaving the screen or ending. The lock of the stores of
// a file is taken before a store's own, never under it, and is held while the file is written.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "login/protocol/ProcessLogReport.h"
#include "login/sdk/SorvTranSdk.h"
#include "platform/dispatch/Clock.h"

namespace sorvel {

class UploadLogFile;

class FileProcessLogReport : public ProcessLogReport,
                             public SorvTranCallbackProtocol,
                             public std::enable_shared_from_this<FileProcessLogReport> {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr const char* kFileName = "sorvel_login_log";
  static constexpr uint32_t kReportRole = 85;
  static constexpr std::size_t kMaxCompressed = 10240;
  // How long a change waits for others before the file is written.
  static constexpr platform::Clock::Duration kWriteDelay = std::chrono::seconds(5);

  // `init`: reads the file back when no other store of the process keeps it (anything that is not an
  // array of records reads as none), else takes the records that stores gone have left there.
  static std::shared_ptr<FileProcessLogReport> init();

  void addObject(std::shared_ptr<ProcessLogRecord> record) override;
  void writeTofile() override;
  void reportLog(SorvSelfCallBackProcotol* sdk, const std::string& account, uint32_t appid) override;
  void reportErrorLog(SorvSelfCallBackProcotol* sdk, const std::string& account, uint32_t appid) override;

  // The JSON text of the report in flight; none when no report is in flight.
  std::optional<std::string> jsonLoginString() const;
  // 00 01 | u16 length | zlib text; none without JSON text or when it compresses to more than
  // kMaxCompressed bytes.
  std::optional<Bytes> jsonLoginData() const;
  static std::optional<Bytes> reportBody(const std::string& json);

  // Takes the pending records as the report in flight; false (nothing changed) when one is in
  // flight already. Both report forms start with it.
  bool startReport();
  void reportSucc();
  void reportFailed();

  // SorvTranCallbackProtocol.
  void tranSuccessWithData(const Bytes& data) override;
  void tranFailed(int32_t result, const std::optional<std::string>& msg) override;

  // Writes what waits now and returns once the file holds the current list (not from the writer
  // queue); flushAll() does it for every store of the process.
  void flush();
  static void flushAll();

  // For inspection.
  std::vector<ProcessLogRecord> pendingRecords() const;
  bool inFlight() const;
  const std::string& filePath() const { return filePath_; }

  struct Private {};
  explicit FileProcessLogReport(Private);
  ~FileProcessLogReport() override;

 private:
  struct Pending {
    std::weak_ptr<ProcessLogRecord> live;  // none for records read back or returned by a report
    ProcessLogRecord copy;
  };
  void refreshCopies();
  // Under the lock: a write of the current list is due kWriteDelay from now, unless one is due.
  void scheduleWrite();
  // On the writer queue (or on the way out): writes the file, if this store's write is due and the
  // file does not hold the current records.
  void writeNow();
  // This store's share of the file: its pending records, then its report in flight as a failure would
  // put it back.
  void appendRecords(std::vector<ProcessLogRecord>& out) const;
  // With the files' lock held: writes the file at `path` whole (the records stores gone have left,
  // then each live store's share), unless it holds them already or `home` has gone.
  static void writeShared(const std::string& path, const std::filesystem::path& home);

  std::string filePath_;
  std::filesystem::path home_;  // the home the store was made in; no write once it has gone
  mutable std::recursive_mutex locker_;
  std::deque<Pending> loginArray_;
  std::optional<std::vector<ProcessLogRecord>> loginArrayForSend_;
  bool writePending_ = false;
  std::shared_ptr<SorvTranSdk> transportSdk_;
  std::shared_ptr<UploadLogFile> uploadTool_;
};

// Makes every new login process keep its report in a file (done by the first interface object),
// unless a maker was installed before.
void installProcessLogReport();

}  // namespace sorvel
