#include "tests/support/XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kuile::test {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string socketPath(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }
std::string lockPath(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

// A socket bound to display `number`'s abstract name, -1 when another holds it. Servers claim a
// number by binding that name before they make the socket file (and give it up only by ending), so
// while it is held here no server has the number or can take it.
int holdNumber(int number) {
  const std::string name = socketPath(number);
  sockaddr_un address{};
  if (name.size() + 1 > sizeof address.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + 1, name.size());  // sun_path[0] stays 0: the abstract namespace
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0) return fd;
  ::close(fd);
  return -1;
}

std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Waits up to `limit` for our child to end, leaving it unreaped: until it is reaped its pid cannot
// go to another process, so whatever names that pid is still the server's. False when it still runs.
bool endedWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) return true;
    if (r != 0 && errno != EINTR) return true;  // not our child (any more): nothing to wait for
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Whether `pid` is our child and not yet reaped (running or ended): only then may it be signalled,
// as a reaped pid may already be another process's.
bool stillOurs(pid_t pid) {
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  return r == 0;
}

std::string reap(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) return "ended (not ours to wait for)";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// The displays running in this process, for stopAll.
std::mutex& registryLock() {
  static auto* lock = new std::mutex;  // used by static destructors, so never destroyed itself
  return *lock;
}
std::set<XvfbDisplay*>& registry() {
  static auto* displays = new std::set<XvfbDisplay*>;
  return *displays;
}

}  // namespace

XvfbDisplay::XvfbDisplay(Options options) : options_(std::move(options)) {
  std::string server = options_.server;
  if (server.empty()) {
    const auto found = findProgram("Xvfb");
    if (!found) {
      why_ = "no Xvfb on PATH (install the xvfb package: scripts/install-deps)";
      return;
    }
    server = *found;
  }
  start(server);
  if (running()) {
    std::lock_guard<std::mutex> hold(registryLock());
    registry().insert(this);
  }
}

void XvfbDisplay::start(const std::string& server) {
  // The pipe is close-on-exec, so that no program another thread starts meanwhile keeps its write end
  // (we would then wait for that program instead of the server); the child passes it on as 3.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why_ = std::string("no pipe for Xvfb: ") + std::strerror(errno);
    return;
  }
  // The server gets the write end as descriptor 3 and no other of ours: one that outlived us must not
  // hold a pipe another program waits on (a death test's, a test runner's). By default the server
  // starts over whenever its last client leaves, and drops whoever was connecting at that moment: a
  // program started just as the one before it ended (every run of a benchmark) found no display.
  const std::vector<std::string> args{
      server, "-displayfd", "3", "-noreset", "-screen", "0", options_.screen + "x24", "-nolisten", "tcp"};
  // Its output goes nowhere: a server outliving a crashed program must not hold that program's pipes.
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // The parent-death signal follows the thread that started it, so it is asked for only from the
  // main thread; a display started on another thread is ended by its owner alone.
  const bool mainThread = ::syscall(SYS_gettid) == ::getpid();
  const pid_t pid = spawnProcess(args, {}, {devNull, devNull, devNull, fds[1], mainThread});
  const int spawnError = errno;
  ::close(fds[1]);
  if (devNull >= 0) ::close(devNull);
  if (pid < 0) {
    ::close(fds[0]);
    why_ = std::string("Xvfb could not be started: ") + std::strerror(spawnError);
    return;
  }
  pid_ = pid;

  // The server writes its display number and a newline once it takes connections.
  std::string text;
  std::optional<int> number;
  bool closed = false;
  const auto deadline = Clock::now() + options_.startWithin;
  while (!number && !closed && text.size() < 16) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 1s).count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;  // time to look at the deadline again
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (const auto nl = text.find('\n'); nl != std::string::npos) {
      const std::string digits = text.substr(0, nl);
      if (!digits.empty() && digits.size() < 7 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        number = std::stoi(digits);
      } else {
        break;
      }
    }
  }
  ::close(fds[0]);

  if (number) {
    // Ours beyond doubt: the socket file answers from our server.
    const pid_t listener = listenerOf(*number);
    if (listener == pid_) {
      number_ = *number;
      display_ = ":" + std::to_string(number_);
      return;
    }
    why_ = "Xvfb named display :" + std::to_string(*number) + ", but " +
           (listener > 0 ? "process " + std::to_string(listener) + " answers there" : "nothing answers there");
  } else if (closed) {
    // It ended (or closed the pipe) without a number: wait for it to say how.
    endedWithin(pid_, options_.endWithin);
    why_ = "Xvfb ended before naming its display";
  } else if (!text.empty()) {
    why_ = "Xvfb wrote \"" + text.substr(0, text.find('\n')) + "\" for its display number";
  } else {
    why_ = "Xvfb named no display within " + seconds(options_.startWithin);
  }
  why_ += " (" + stop() + ")";
}

std::string XvfbDisplay::stop() {
  {
    std::lock_guard<std::mutex> hold(registryLock());
    registry().erase(this);
  }
  if (pid_ <= 0) return {};
  const pid_t pid = pid_;
  pid_ = -1;
  const bool ours = stillOurs(pid);
  bool ended = !ours || endedWithin(pid, 0ms);
  if (!ended) {
    ::kill(pid, SIGTERM);
    ended = endedWithin(pid, options_.endWithin);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ended = endedWithin(pid, options_.endWithin);
    }
  }
  // Ended (and, when ours, not yet reaped, so a lock naming its pid is its own). A socket file left
  // on its number goes only while the number is held here: another server may have taken the
  // number since and made a file of its own.
  if (number_ >= 0) {
    std::error_code ec;
    std::ifstream lock(lockPath(number_));
    long owner = 0;
    if (ours && ended && lock >> owner && owner == pid) fs::remove(lockPath(number_), ec);
    if (fs::exists(socketPath(number_), ec)) {
      if (const int held = holdNumber(number_); held >= 0) {
        fs::remove(socketPath(number_), ec);
        ::close(held);
      }
    }
  }
  if (!ours) return "ended, reaped elsewhere";
  // One that SIGKILL did not end either (stuck in the kernel) is left to whoever reaps it later.
  return ended ? reap(pid) : "still running after SIGKILL";
}

bool XvfbDisplay::numberTaken(int number) {
  const int held = holdNumber(number);
  if (held >= 0) ::close(held);
  return held < 0;
}

void XvfbDisplay::stopAll() {
  std::set<XvfbDisplay*> displays;
  {
    std::lock_guard<std::mutex> hold(registryLock());
    displays = registry();
  }
  for (auto* display : displays) display->stop();
}

pid_t XvfbDisplay::listenerOf(int number) {
  const std::string path = socketPath(number);
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

ProcessEnv XvfbDisplay::sandboxEnv() {
  static const bool sandboxWorks = [] {
    const auto bwrap = findProgram("bwrap");
    if (!bwrap) return true;  // WebKit then decides on its own
    return runProcess({*bwrap, "--ro-bind", "/", "/", "--unshare-all", "true"}) == 0;
  }();
  if (sandboxWorks) return {};
  return {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}};
}

}  // namespace kuile::test
