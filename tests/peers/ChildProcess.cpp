/*
 * Spawns a program with pipes on its standard streams and lets a test drive it line by line. The
 * constructor makes both pipes and starts the child; writeLine feeds its input, and waitForLine
 * pulls its output through readMore into two buffers, one used up by line matching and one kept
 * whole for output(). Output is read only while waitForLine runs, so a child that fills the pipe
 * blocks until the next such call, even during wait(). The child is reaped once, by wait() or by
 * the destructor.
 */
#include "tests/peers/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tests/support/TempHome.h"

namespace kuile::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& env)
    : ChildProcess(argv, env, -1) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& env, int output) {
  int inPipe[2], outPipe[2];
  // When a pipe cannot be made, the members keep their -1, so started() is false and the other
  // calls give up at once.
  if (argv.empty() || ::pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return;
  }
  ProcessStdio stdio{inPipe[0], outPipe[1]};
  if (output >= 0) stdio = {inPipe[0], output, outPipe[1]};
  pid_ = spawnProcess(argv, env, stdio);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // The child's ends are closed here first: a write end left open in this process would keep the
  // output from ever reaching its end.
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (pid_ < 0) {
    ::close(in_);
    ::close(out_);
    in_ = out_ = -1;
  }
}

ChildProcess::~ChildProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool ChildProcess::writeLine(const std::string& line) {
  if (in_ < 0) return false;
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  // A program that has ended leaves the pipe with no reader: the write fails (EPIPE) rather than
  // ending the test by SIGPIPE, which is held back on this thread and taken if it came.
  sigset_t pipeSignal, before;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  bool written = true;
  while (left > 0) {
    const ssize_t n = ::write(in_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE) {
        const timespec now{};
        (void)::sigtimedwait(&pipeSignal, nullptr, &now);
      }
      written = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return written;
}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool ChildProcess::readMore(std::chrono::milliseconds timeout) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  // End of file and a read error both leave out_ at -1, which is how waitForLine tells a finished
  // output from a mere timeout.
  if (n <= 0) {
    ::close(out_);
    out_ = -1;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  all_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line.find(needle) != std::string::npos) return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readMore(left)) {
      // A poll cut short by a signal also makes readMore fail; with the output open and time left,
      // the loop tries again.
      if (out_ < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Kept for later calls, because waitpid fails for a child already reaped.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kuile::test
