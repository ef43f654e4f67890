#pragma once
// The app's roads as one console script, for the sweeps of tests/app: a start, a sign-in with the
// picture challenge, a share to the messenger (the second app), a reload and the quit. Every setting
// of the table that names a place on the network points at a loopback peer of these roads (the
// login server, the analytics collector, the site the pages come from) or at a port held closed, so
// the app reaches nothing else unless it reaches past its settings.
//
// Each run of the app gets folders of its own (AppRunFolders): its home, the shared folder, the
// temporary folder and the messenger's home.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/peers/AnalyticsCollectorPeer.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeer.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/SystemCallRecord.h"
#include "tests/support/TempHome.h"

namespace kuile::test {

struct AppRunFolders {
  std::filesystem::path root, home, shared, tmp, messengerHome;
  // Made fresh (owner-only) as `parent`/`name`; the folders inside it are made by the programs.
  static AppRunFolders makeUnder(const std::filesystem::path& parent, const std::string& name);
  // The three folders the app keeps or leaves things in.
  std::vector<std::filesystem::path> appFolders() const { return {home, shared, tmp}; }
};

// One run of the roads under the system call recorder, its name lookups logged (and failed at once:
// no answer comes from the network).
struct RecordedRoads {
  std::optional<SystemCallRecord> calls;  // none when the trace could not be read (problem)
  std::vector<std::string> lookedUp;      // the names given to the lookup calls, in order
  std::optional<int> status;              // none: the run did not end within its bound
  std::string output;                     // standard output and error
  std::string problem;                    // what kept the run from being recorded
};

class AppRoads {
 public:
  struct Options {
    std::string program;        // the app
    std::filesystem::path web;  // its pages, served by the site peer
    std::string analyticsKey;   // the key the collector deciphers uploads with
    bool collector = true;      // false: the reports go to a port held closed, so the events stay stored
  };
  explicit AppRoads(Options options);
  AppRoads(const AppRoads&) = delete;
  AppRoads& operator=(const AppRoads&) = delete;

  // The settings of a run: the network ones of the table, the app ids, the run's folders.
  ProcessEnv env(const AppRunFolders& run) const;
  // The app's command line (options included), after `prefix` (a recorder, a namespace).
  std::vector<std::string> command(const std::vector<std::string>& prefix = {}) const;
  // The same, with standard error joined to standard output.
  std::vector<std::string> commandJoiningOutput(const std::vector<std::string>& prefix = {}) const;

  // The console lines of each road after the start, and of all of them with `quit` last.
  std::vector<std::string> signIn() const;  // the password, the picture, its code
  std::vector<std::string> share() const;   // the sheet, the messenger pressed
  std::vector<std::string> reload() const;
  std::vector<std::string> script() const;
  // What a run's output lacks of the roads' success: empty when every road went through.
  std::vector<std::string> roadsMissing(const std::string& output) const;

  // The messenger for a run, as the second app: answers each step ("share:0", "hold:0") and ends.
  // Waits (bounded) until its URL schemes are in the run's table; a start it could not make shows
  // in its output.
  std::unique_ptr<ChildProcess> startMessenger(const AppRunFolders& run,
                                               const std::vector<std::string>& steps = {"share:0"}) const;
  // The whole script, once, under the recorder (bounded).
  RecordedRoads record(const AppRunFolders& run) const;

  static std::filesystem::path messengerLog(const AppRunFolders& run) { return run.root / "messenger.log"; }

  // The hosts and ports the settings and options name.
  const std::set<std::string>& namedHosts() const { return hosts_; }
  const std::set<uint16_t>& namedPorts() const { return ports_; }

  LoginServerPeer& loginServer() { return server_; }
  HttpPeer& site() { return site_; }
  std::string startPage() const { return site_.url("/index.html"); }

  static constexpr const char* kAccount = "40004";
  static constexpr const char* kPassword = "Sweep-pw-4";
  static constexpr const char* kPictureCode = "4821";

 private:
  void name(const std::string& value, bool hostOnly, bool portOnly);

  Options options_;
  HttpPeer site_;
  LoginServerPeer server_;
  std::optional<AnalyticsCollectorPeer> collector_;
  std::vector<std::unique_ptr<ClosedPort>> closed_;
  ProcessEnv settings_;
  std::set<std::string> hosts_;
  std::set<uint16_t> ports_;
};

}  // namespace kuile::test
