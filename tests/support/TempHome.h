#pragma once
// A fresh app home and shared folder for one test, removed afterwards. Also exported through
// KUILE_HOME / KUILE_SHARED so child processes (the second-app helper) see the same shared folder.
// Below it, the helpers tests start those child processes with.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kuile::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& shared() const { return shared_; }

  // Removes the app home (as an uninstall would), leaving the shared folder.
  void wipeHome();
  // A second home under the same root, for another app on the same machine.
  std::filesystem::path otherHome(const std::string& name) const;

  // The second-app helper as another app of this machine: home otherHome(homeName), the same
  // shared folder. Runs it and returns its exit status, with its standard output in `out` when
  // given (dropped otherwise, to keep test logs readable).
  int runSecondApp(std::vector<std::string> args, std::string* out = nullptr,
                   const std::string& homeName = "second") const;
  // Starts it without waiting, so that it runs while the test works; waitProcess() collects it.
  pid_t startSecondApp(std::vector<std::string> args, const std::string& homeName = "second") const;

 private:
  std::filesystem::path root_, home_, shared_;
  std::string oldHome_, oldShared_;
  bool hadHome_ = false, hadShared_ = false;
};

// The permission bits of a file or folder; 0 when it does not exist.
mode_t modeOf(const std::filesystem::path& path);

using ProcessEnv = std::vector<std::pair<std::string, std::string>>;

// Descriptors a started process gets as its standard input, output and error; -1 keeps ours. Open
// them with O_CLOEXEC, so that no other child inherits them.
struct ProcessStdio {
  int in = -1;
  int out = -1;
  int err = -1;
  // Given to the program as descriptor 3 (for one told to write there, as Xvfb's -displayfd 3); with
  // it, no other descriptor above 2 goes along, whether or not it closes on exec.
  int fd3 = -1;
  // The program gets SIGTERM when the thread that started it ends: ask it from the main thread only,
  // which lasts as long as the program.
  bool endsWithCaller = false;
};

// Starts a program (argv[0] is its path) with our environment, `env` set over it, and returns
// without waiting: its pid, or -1 when it could not be started.
pid_t spawnProcess(const std::vector<std::string>& argv, const ProcessEnv& env = {}, ProcessStdio stdio = {});
// Waits for a started process to end; its exit status, -1 when a signal ended it or it cannot be
// waited for.
int waitProcess(pid_t pid);

// Runs a program and waits; returns its exit status (-1 when it could not run), and its
// standard output in `out` when given.
int runProcess(const std::vector<std::string>& argv, std::string* out = nullptr, const ProcessEnv& env = {});

// The path of the program `name` as PATH finds it; nullopt when no folder of PATH has it.
std::optional<std::string> findProgram(const std::string& name);

}  // namespace kuile::test
