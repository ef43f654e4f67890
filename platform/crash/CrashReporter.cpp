/*
 * Writes a report while the process dies and reads it back in a later run. enable fills fixed
 * buffers and then installs the handlers; onSignal and onTerminate both go through writeReport,
 * which writes a temporary file and renames it to the pending path. Later, loadPendingReportData
 * fetches the bytes, and decode parses them and adds the memory and disk figures of that moment.
 * Whatever onSignal reaches must keep to the buffers and plain system calls, since the crash may
 * have left the heap or a lock in any state.
 */
#include "platform/crash/CrashReporter.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/fs/AppFolders.h"
#include "platform/fs/FileProblems.h"
#include "platform/fs/OwnFiles.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// decode compares the first line with this exactly, so changing it makes reports already on disk
// unreadable.
constexpr const char* kMagic = "KUILE-CRASH 1";
constexpr size_t kMaxReportBytes = 1 << 20;
// Limit for decode, which drops further frames; writeReport itself records at most 64.
constexpr size_t kMaxFrames = 256;
constexpr int kSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

// What the handlers use: fixed buffers filled at enable, so a crash needs no allocation.
char gReportPath[4096];
// Larger than gReportPath because it holds the same path plus ".writing": 4095 + 8 characters and
// the terminator still fit.
char gTempPath[4200];
char gProcessName[256];
// Never cleared, so one run makes one attempt, whichever handler comes first.
std::atomic<bool> gWritten{false};
std::terminate_handler gPreviousTerminate = nullptr;
// Static, because the exception's own text may be gone once the catch block is left.
char gReason[512];

// Guards the two sources below, which decode copies before calling.
std::mutex gFiguresMutex;
CrashReporter::MemorySource gMemorySource;
CrashReporter::DiskSource gDiskSource;

// ---- async-signal-safe writing ----

void put(int fd, const char* text, size_t length) {
  // Carries on after a short or interrupted write. Any other failure drops the rest of this text
  // without a word, as a dying process has nobody to tell.
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}
void put(int fd, const char* text) { put(fd, text, std::strlen(text)); }

void putNumber(int fd, int64_t value) {
  char digits[24];
  int i = sizeof digits;
  const bool negative = value < 0;
  // Negated as unsigned, so the smallest int64_t does not overflow. The digits are then filled in
  // from the buffer's end: 42 stores '2', then '4'.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) digits[--i] = '-';
  put(fd, digits + i, sizeof digits - static_cast<size_t>(i));
}

void putHex(int fd, uintptr_t value) {
  // Two digits for each byte of the address, plus "0x".
  char digits[2 + 2 * sizeof(uintptr_t)];
  int i = sizeof digits;
  do {
    digits[--i] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  digits[--i] = 'x';
  digits[--i] = '0';
  put(fd, digits + i, sizeof digits - static_cast<size_t>(i));
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGABRT: return "SIGABRT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    default: return "SIGNAL";
  }
}

// Writes the report once per run; true when this call wrote it.
bool writeReport(int sig, const char* reason) {
  // The exchange comes first, so a second caller leaves at once. An empty path means enable has
  // not filled the buffers.
  if (gWritten.exchange(true) || gReportPath[0] == '\0') return false;
  // Never waits on a FIFO in the file's place, nor writes through a link: a crashing process must end.
  const int fd = ::open(gTempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // A FIFO with a reader, or a device, would still open, hence the check for a regular file.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  put(fd, kMagic);
  put(fd, "\nsignal ");
  putNumber(fd, sig);
  put(fd, "\nsignal-name ");
  put(fd, signalName(sig));
  put(fd, "\npid ");
  putNumber(fd, ::getpid());
  put(fd, "\nprocess ");
  put(fd, gProcessName);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  put(fd, "\ntime ");
  putNumber(fd, now.tv_sec);
  if (reason != nullptr && reason[0] != '\0') {
    put(fd, "\nreason ");
    put(fd, reason);
  }
  // Raw return addresses only: turning them into names would need memory from the heap.
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  for (int i = 0; i < count; ++i) {
    put(fd, "\nframe ");
    putHex(fd, reinterpret_cast<uintptr_t>(frames[i]));
  }
  // Written last, so its absence tells decode that the report was cut short. The flush to disk
  // comes before the rename, so the pending name is not given to data still on its way.
  put(fd, "\nend\n");
  ::fsync(fd);
  ::close(fd);
  // A pending report the process may not write is someone else's: it is not renamed over.
  if (::faccessat(AT_FDCWD, gReportPath, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 && errno == EACCES) {
    ::unlink(gTempPath);
    return false;
  }
  ::rename(gTempPath, gReportPath);
  return true;
}

// The signal is blocked while its own handler runs, so the raise at the end takes effect as the
// handler returns, and the parent sees the process killed by the original signal.
void onSignal(int sig) {
  writeReport(sig, nullptr);
  // Die as the signal would have: default action, then the signal again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void onTerminate() {
  // Not in a signal handler: naming the exception is safe here.
  const char* what = "terminate called";
  // Null when std::terminate was called with no exception in flight; the plain text then stays.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::snprintf(gReason, sizeof gReason, "terminate called after an exception: %s", e.what());
      what = gReason;
    } catch (...) {
      what = "terminate called after an unknown exception";
    }
  }
  // A line break inside the exception's text would start a new report line: "bad\nend" would make
  // decode stop there and lose the frames.
  for (char* p = gReason; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r') *p = ' ';
  }
  writeReport(SIGABRT, what);
  // Raises SIGABRT, which enters onSignal; gWritten is set by then, so that handler writes nothing
  // and only lets the process die.
  std::abort();
}

// Cuts the text to size - 1 bytes and always terminates it. For the paths enable checks the length
// beforehand; a long process name is simply cut.
void copyInto(char* buffer, size_t size, const std::string& text) {
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// The program's file name (the kernel's own name for the task is cut to 15 characters).
std::string readProcessName() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.filename().empty()) return exe.filename().string();
  const auto bytes = readFile("/proc/self/comm", 256);
  // An empty name still decodes: the line becomes "process " with its space, and text() shows "?".
  if (!bytes) return {};
  const std::string text(bytes->begin(), bytes->end());
  return text.substr(0, text.find('\n'));
}

// The shortest digits that read back as the same value, whatever the locale: 512.0 gives "512".
std::string numberText(double value) {
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

}  // namespace

std::optional<double> hostFreeMemoryMegabytes() {
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages < 0 || pageSize <= 0) return std::nullopt;
  // Multiplied as doubles, so large counts cannot overflow: 262144 pages of 4096 bytes give 1024.
  return static_cast<double>(pages) * static_cast<double>(pageSize) / 1024.0 / 1024.0;
}

std::optional<int64_t> fileSystemFreeMegabytes(const char* path) {
  struct statvfs s {};
  if (::statvfs(path, &s) != 0) return std::nullopt;
  // Block counts are in units of f_frsize; f_bsize serves where that is 0. A million free blocks
  // of 4096 bytes give 3906 MB, the fraction dropped.
  const uint64_t block = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
  return static_cast<int64_t>(block * static_cast<uint64_t>(s.f_bfree)) / 1048576;
}

std::string CrashReport::text() const {
  std::ostringstream out;
  out << "Process: " << (processName.empty() ? "?" : processName) << " [" << pid << "]\n";
  char date[32] = "?";
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  // A time whose year does not fit makes gmtime_r fail, and the date stays "?".
  if (::gmtime_r(&t, &tm) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &tm);
  out << "Date: " << date << "\n";
  if (signal != 0) out << "Signal: " << signalName << " (" << signal << ")\n";
  if (!reason.empty()) out << "Reason: " << reason << "\n";
  if (!complete) out << "Note: the report was cut short\n";
  out << "Stack:\n";
  for (size_t i = 0; i < frames.size(); ++i) out << i << "  " << frames[i] << "\n";
  return out.str();
}

CrashReporter& CrashReporter::shared() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* reporter = new CrashReporter();
  return *reporter;
}

// The handlers write to the path enable last copied, so a change made after enable reaches them
// only when enable is called again.
void CrashReporter::setReportDirectory(fs::path dir) { directory_ = std::move(dir); }

fs::path CrashReporter::directory() const { return directory_.value_or(AppFolders::caches() / "CrashReports"); }

fs::path CrashReporter::reportPath() const { return directory() / "pending.crash"; }

bool CrashReporter::hasPendingReport() const {
  // Something else in its place, or a folder the app may not enter, is said, not passed over.
  return regularFileThere("cannot read", reportPath());
}

std::optional<std::vector<uint8_t>> CrashReporter::loadPendingReportData(std::string* error) const {
  auto fail = [&](std::string text) -> std::optional<std::vector<uint8_t>> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  const fs::path path = reportPath();
  FileRead read = readWholeFile(path, kMaxReportBytes);
  // A missing report gets its own message, apart from one that is there but cannot be read.
  if (read.missing) return fail("no pending report at " + path.string() + ": " + std::strerror(ENOENT));
  if (!read.bytes) return fail("cannot read " + path.string() + ": " + read.problem);
  return std::move(read.bytes);
}

bool CrashReporter::purgePendingReport() { return removeOwnFile(reportPath()); }

// The order matters: folder, paths and buffers must be ready before the first handler goes in,
// because a signal may arrive right after.
bool CrashReporter::enable(std::string* error) {
  const fs::path dir = directory();
  // Reports hold the process's memory addresses and state: owner-only, like every folder of ours.
  if (!ensureDirectory(dir)) {
    if (error) *error = "cannot make the report folder " + dir.string();
    return false;
  }
  const std::string path = reportPath().string();
  const std::string temp = path + ".writing";
  // >= leaves room for the terminator. A path cut by copyInto would put the report where
  // reportPath() does not look.
  if (path.size() >= sizeof gReportPath || temp.size() >= sizeof gTempPath) {
    if (error) *error = "the report path is too long";
    return false;
  }
  copyInto(gReportPath, sizeof gReportPath, path);
  copyInto(gTempPath, sizeof gTempPath, temp);
  copyInto(gProcessName, sizeof gProcessName, readProcessName());
  if (enabled_) return true;

  // The first backtrace loads the unwinder; do it now rather than inside a handler.
  void* warm[4];
  (void)::backtrace(warm, 4);
  // Its own stack, so a stack overflow can still be reported.
  static constexpr size_t kAltStackSize = 64 * 1024;
  // Kept for the rest of the run, since a handler may be using it until the process ends.
  static char* altStack = new char[kAltStackSize];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = kAltStackSize;
  ::sigaltstack(&ss, nullptr);

  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigemptyset(&action.sa_mask);
  // Without SA_ONSTACK the handler would run on the overflowed stack and fault again.
  action.sa_flags = SA_ONSTACK;
  for (int sig : kSignals) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      if (error) *error = std::string("cannot catch ") + signalName(sig) + ": " + std::strerror(errno);
      return false;
    }
  }
  gPreviousTerminate = std::set_terminate(onTerminate);
  enabled_ = true;
  return true;
}

bool CrashReporter::isEnabled() const { return enabled_; }

std::optional<CrashReport> CrashReporter::decode(const std::vector<uint8_t>& data, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<CrashReport> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  if (data.size() > kMaxReportBytes) return fail("report too large");
  const std::string text(data.begin(), data.end());
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) return fail("not a crash report");
  CrashReport report;
  auto number = [](const std::string& v, int64_t& out) {
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    // The whole value must be a number: "11x" stops at the 'x' and is refused.
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
  };
  // Signal and pid are the two required keys; the others keep their defaults when absent.
  bool haveSignal = false, havePid = false;
  while (std::getline(in, line)) {
    if (line == "end") {
      report.complete = true;
      break;
    }
    // Splits at the first space only, so "reason terminate called" keeps "terminate called" whole
    // as its value.
    const auto space = line.find(' ');
    if (space == std::string::npos) return fail("damaged line in crash report");
    const std::string key = line.substr(0, space), value = line.substr(space + 1);
    int64_t n = 0;
    if (key == "signal") {
      if (!number(value, n) || n < 0 || n > 128) return fail("bad signal in crash report");
      report.signal = static_cast<int>(n);
      haveSignal = true;
    } else if (key == "signal-name") {
      report.signalName = value;
    } else if (key == "pid") {
      if (!number(value, n)) return fail("bad pid in crash report");
      report.pid = n;
      havePid = true;
    } else if (key == "process") {
      report.processName = value;
    } else if (key == "time") {
      if (!number(value, n)) return fail("bad time in crash report");
      report.time = n;
    } else if (key == "reason") {
      report.reason = value;
    } else if (key == "frame") {
      if (report.frames.size() < kMaxFrames) report.frames.push_back(value);
    }  // unknown keys: a later writer's additions
  }
  if (!haveSignal || !havePid) return fail("crash report without signal or pid");

  // Copied under the lock and called after it is released, so a source may take its time or call
  // setHostFiguresForTesting without a deadlock.
  MemorySource memory;
  DiskSource disk;
  {
    std::lock_guard guard(gFiguresMutex);
    memory = gMemorySource;
    disk = gDiskSource;
  }
  const std::optional<double> mem = memory ? memory() : hostFreeMemoryMegabytes();
  const std::optional<int64_t> space = disk ? disk() : fileSystemFreeMegabytes("/var");
  report.availableMemory = mem.value_or(2147483647.0);
  report.freeDiskSpace = static_cast<double>(space.value_or(0));
  // Made after the fallbacks are applied, so an unreadable memory figure reads "2147483647" and an
  // unreadable disk figure "0".
  report.freeMemeory = numberText(report.availableMemory);
  report.freeSpace = numberText(report.freeDiskSpace);
  return report;
}

void CrashReporter::setHostFiguresForTesting(MemorySource memory, DiskSource disk) {
  std::lock_guard guard(gFiguresMutex);
  gMemorySource = std::move(memory);
  gDiskSource = std::move(disk);
}

// enabled_ and the path buffers stay, so a crash still writes to the earlier path until enable
// runs again.
void CrashReporter::resetForTesting() { directory_.reset(); }

}  // namespace platform
