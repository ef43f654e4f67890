#pragma once
// A program run as a child process with pipes to its standard input and output, for end-to-end
// tests that drive a program by its console. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kuile::test {

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {});
  // With its standard output going to `output` (a descriptor of the caller's, which keeps it) and
  // its standard error read as output(): for a test of what a program does when its output fails.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
               int output);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool writeLine(const std::string& line);
  void closeInput();

  // The next output line containing `needle` (lines before it are kept in output()); nullopt when
  // the output ends or the time runs out first.
  std::optional<std::string> waitForLine(const std::string& needle, std::chrono::milliseconds timeout);
  // Everything read so far.
  const std::string& output() const { return all_; }

  // The exit status (-1 for a signal); nullopt when it has not ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  bool readMore(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_, all_;
  std::optional<int> status_;
};

}  // namespace kuile::test
