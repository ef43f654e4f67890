#pragma once
// A fresh app home and shared folder for one test, removed afterwards. Also exported through
// KUILE_HOME / KUILE_SHARED so child processes (the second-app helper) see the same shared folder.

#include <filesystem>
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

 private:
  std::filesystem::path root_, home_, shared_;
  std::string oldHome_, oldShared_;
  bool hadHome_ = false, hadShared_ = false;
};

// Runs a program and waits; returns its exit status (-1 when it could not run), and its
// standard output in `out` when given.
int runProcess(const std::vector<std::string>& argv, std::string* out = nullptr,
               const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace kuile::test
