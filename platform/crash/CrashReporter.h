#pragma once
// The crash reporter: once enabled, a fatal signal (SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP) or std::terminate writes a report file, using only async-signal-safe calls, and lets
// the process die as it would have. The next run finds the pending report, decodes it and purges it.
//
// Report file (text, one "key value" line each, UTF-8):
//   KUILE-CRASH 1
//   signal 11
//   signal-name SIGSEGV
//   pid 1234
//   process kuile
//   time 1760000000
//   reason <terminate text, when std::terminate ended the run>
//   frame <one line of the stack>          (repeated)
//   end
// A report without its "end" line was cut short by the crash itself and still decodes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Free physical memory in MB (free pages x page size); nullopt when it cannot be read.
std::optional<double> hostFreeMemoryMegabytes();
// All free blocks of the file system holding `path`, in whole MB; nullopt when it cannot be read.
std::optional<int64_t> fileSystemFreeMegabytes(const char* path);

struct CrashReport {
  int signal = 0;  // 0 when std::terminate ended the run without a signal
  std::string signalName;
  int64_t pid = 0;
  std::string processName;
  int64_t time = 0;  // seconds since 1970
  std::string reason;
  std::vector<std::string> frames;
  bool complete = false;  // the "end" line was written

  // Figures of the device when the report was decoded (the next run), not at the crash.
  double availableMemory = 0;  // MB with its fraction; 2147483647 when it cannot be read
  double freeDiskSpace = 0;    // whole MB of "/var"; 0 when it cannot be read
  std::string freeMemeory;     // decimal texts of the two figures
  std::string freeSpace;

  // The standard text rendering.
  std::string text() const;
};

class CrashReporter {
 public:
  static CrashReporter& shared();

  // Where reports live (default: <caches>/CrashReports of the app's home, read at first use).
  void setReportDirectory(std::filesystem::path dir);
  std::filesystem::path reportPath() const;

  bool hasPendingReport() const;
  // The pending report's bytes; nullopt and `error` set when it cannot be read.
  std::optional<std::vector<uint8_t>> loadPendingReportData(std::string* error) const;
  bool purgePendingReport();
  // Installs the handlers for the rest of the run (again: only the path is refreshed).
  bool enable(std::string* error);
  bool isEnabled() const;

  // Decodes report bytes and fills the device figures; nullopt and `error` set when they are not
  // a report.
  static std::optional<CrashReport> decode(const std::vector<uint8_t>& data, std::string* error);

  // The figures' sources (tests force failures); nullptr restores the host's.
  using MemorySource = std::function<std::optional<double>()>;
  using DiskSource = std::function<std::optional<int64_t>()>;
  static void setHostFiguresForTesting(MemorySource memory, DiskSource disk);

  // Forgets the directory (tests); the installed handlers stay.
  void resetForTesting();

 private:
  CrashReporter() = default;
  std::filesystem::path directory() const;
  std::optional<std::filesystem::path> directory_;
  bool enabled_ = false;
};

}  // namespace platform
