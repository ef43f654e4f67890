#pragma once
// The diagnostic log's upload operations: a day's file, each day of a range, or today's file, sent
// as a log package of type 1 (no ticket) with the log's account number and app id. They live here,
// beside the log package, because the log itself sits below the package in the library; they use
// only the log's public side.
//
// Codes: -488 no file name, -493 no path, -500 no readable file, -566 no day text, -543 a range
// that ends before it starts; 0 otherwise, also when nothing was sent. The upload's own outcome is
// not reported.

#include <cstdint>
#include <memory>
#include <string>

namespace sorvel {

class ErrorLogReport;
class UploadLogFile;

class ErrorLogUpload {
 public:
  static constexpr int32_t kErrNoFileName = -488;
  static constexpr int32_t kErrNoPath = -493;
  static constexpr int32_t kErrNoFile = -500;
  static constexpr int32_t kErrRange = -543;
  static constexpr int32_t kErrNoDay = -566;
  static constexpr int64_t kDaySeconds = 86400;

  // nullptr: the process-wide log, and an uploader of its own.
  explicit ErrorLogUpload(std::shared_ptr<ErrorLogReport> log = nullptr, std::shared_ptr<UploadLogFile> tool = nullptr);

  // The process-wide instance (the log's `_uploadTool`), made on first use.
  static ErrorLogUpload& shared();
  static void resetForTesting();

  // `day` as "%d%02d%02d". Writes the log's waiting lines first.
  int32_t uploadLogWithDay(const std::string& day);
  // Each local day from `from` on, in steps of a day, up to and including the first step that is
  // not earlier than `toDay` (seconds since 1970).
  int32_t uploadLogFromDay(int64_t from, int64_t toDay);
  // Today's file.
  int32_t uploadLog();

  // The local day text of a time.
  static std::string dayText(int64_t seconds);

  std::shared_ptr<UploadLogFile> uploadTool() const { return tool_; }

 private:
  std::shared_ptr<ErrorLogReport> log() const;

  std::shared_ptr<ErrorLogReport> log_;
  std::shared_ptr<UploadLogFile> tool_;
};

}  // namespace sorvel
