#include "tests/support/TempHome.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/fs/AppFolders.h"
#include "platform/fs/HomeFiles.h"
#include "platform/fs/StoreWrites.h"
#include "tests/support/OwnerOnly.h"

extern char** environ;

namespace kuile::test {
namespace fs = std::filesystem;

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "kuile-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  home_ = root_ / "home";
  shared_ = root_ / "shared";
  // Made as the app makes its folders, so every entry under the root answers to the check below.
  ::mkdir(home_.c_str(), 0700);
  ::mkdir(shared_.c_str(), 0700);
  if (const char* h = std::getenv("KUILE_HOME")) hadHome_ = true, oldHome_ = h;
  if (const char* s = std::getenv("KUILE_SHARED")) hadShared_ = true, oldShared_ = s;
  ::setenv("KUILE_HOME", home_.c_str(), 1);
  ::setenv("KUILE_SHARED", shared_.c_str(), 1);
  platform::AppFolders::setHomeForTesting(home_);
  platform::AppFolders::setSharedForTesting(shared_);
}

TempHome::~TempHome() {
  // Store writes still kept belong to this home: they must not land in (or remake) a removed one.
  platform::StoreWrites::discardForTesting();
  // Writes the process still has queued for this home land now, not after it went; then nothing
  // there may be open to others.
  platform::finishHomeWrites();
  // The app's folders: the home, the shared folder and other apps' homes. Files a test puts beside
  // them (pages to serve, fixtures) are the test's own.
  std::error_code walk;
  for (const auto& entry : fs::directory_iterator(root_, walk)) {
    if (!ownerOnlyChecks()) break;
    const std::string name = entry.path().filename().string();
    if (name != "home" && name != "shared" && !name.starts_with("home-")) continue;
    for (const auto& wide : notOwnerOnly(entry.path())) ADD_FAILURE() << "not owner-only: " << wide;
  }
  platform::AppFolders::setHomeForTesting(std::nullopt);
  platform::AppFolders::setSharedForTesting(std::nullopt);
  if (hadHome_) ::setenv("KUILE_HOME", oldHome_.c_str(), 1);
  else ::unsetenv("KUILE_HOME");
  if (hadShared_) ::setenv("KUILE_SHARED", oldShared_.c_str(), 1);
  else ::unsetenv("KUILE_SHARED");
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempHome::wipeHome() {
  platform::StoreWrites::discardForTesting();
  platform::finishHomeWrites();
  std::error_code ec;
  fs::remove_all(home_, ec);
  ::mkdir(home_.c_str(), 0700);
}

fs::path TempHome::otherHome(const std::string& name) const {
  fs::path p = root_ / ("home-" + name);
  ::mkdir(p.c_str(), 0700);
  return p;
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

namespace {
bool& ownerOnlyChecksFlag() {
  static bool on = false;
  return on;
}
}  // namespace

bool ownerOnlyChecks() { return ownerOnlyChecksFlag(); }
void setOwnerOnlyChecks(bool on) { ownerOnlyChecksFlag() = on; }

std::vector<std::string> notOwnerOnly(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) == 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out.push_back(it->path().string() + " (" + mode + ")");
  }
  return out;
}

#ifdef KUILE_SECOND_APP
int TempHome::runSecondApp(std::vector<std::string> args, std::string* out, const std::string& homeName) const {
  args.insert(args.begin(), KUILE_SECOND_APP);
  std::string ignored;
  return runProcess(args, out ? out : &ignored, {{"KUILE_HOME", otherHome(homeName).string()}});
}

pid_t TempHome::startSecondApp(std::vector<std::string> args, const std::string& homeName) const {
  args.insert(args.begin(), KUILE_SECOND_APP);
  return spawnProcess(args, {{"KUILE_HOME", otherHome(homeName).string()}});
}
#endif

pid_t spawnProcess(const std::vector<std::string>& argv, const ProcessEnv& env, ProcessStdio stdio) {
  if (argv.empty()) return -1;
  // Everything the child needs is built before fork: between fork and exec only async-signal-safe
  // calls are allowed, since another thread may hold the allocator's lock at the moment of fork.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    const std::string_view key = kv.substr(0, eq);
    bool overridden = false;
    for (auto& [k, v] : env) overridden = overridden || k == key;
    if (!overridden) envStrings.emplace_back(kv);
  }
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings(argv);
  std::vector<char*> args;
  for (auto& a : argStrings) args.push_back(a.data());
  args.push_back(nullptr);

  const pid_t parent = ::getpid();
  rlimit files{};
  const int maxFd =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur) : 65536;

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The program starts as from a terminal's shell, whatever this process (or whoever started the
    // tests) ignores or blocks: a test of what a signal or a closed output does must meet the
    // program's own handling, not an inherited one.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (const int number : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT}) ::sigaction(number, &byDefault, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (stdio.in >= 0) ::dup2(stdio.in, STDIN_FILENO);
    if (stdio.out >= 0) ::dup2(stdio.out, STDOUT_FILENO);
    if (stdio.err >= 0) ::dup2(stdio.err, STDERR_FILENO);
    if (stdio.fd3 >= 0) {
      constexpr int kFd3 = 3;
      if (stdio.fd3 != kFd3) ::dup2(stdio.fd3, kFd3);  // a duplicate does not close on exec
      ::fcntl(kFd3, F_SETFD, 0);
      if (::syscall(SYS_close_range, kFd3 + 1, ~0U, 0) != 0) {
        for (int fd = kFd3 + 1; fd < maxFd; ++fd) ::close(fd);
      }
    }
    if (stdio.endsWithCaller) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);  // the caller ended before the signal was set
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid < 0 ? -1 : pid;
}

int waitProcess(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runProcess(const std::vector<std::string>& argv, std::string* out, const ProcessEnv& env) {
  int pipefd[2] = {-1, -1};
  if (out && ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawnProcess(argv, env, {-1, out ? pipefd[1] : -1});
  if (out) ::close(pipefd[1]);
  if (pid < 0) {
    if (out) ::close(pipefd[0]);
    return -1;
  }
  if (out) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out->append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
  }
  return waitProcess(pid);
}

std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto file = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(file.c_str(), X_OK) == 0) return file.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace kuile::test
