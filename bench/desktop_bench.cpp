// Start of the app to its start page loaded: `kuile` headless, `kuile` on the desktop engine, and two
// anchors: a bare WebKitGTK program loading the same page (read the desktop figure as a ratio to it)
// and a bare libcurl program reading it (the floor of a headless start: read the headless figure as
// a ratio to it). Each iteration starts a fresh process and ends it once the page has finished
// loading; "rssMiB" is the largest resident size a run's process reached and "cpuMs" the processor
// time it used (user and system, all its threads), each the median of the runs: counts that a busy
// machine disturbs less than the wall time. The desktop runs use a virtual display (Xvfb) of the
// benchmark's own. KUILE_BENCH_BEFORE=<another build of kuile> adds a headless row for that program
// with a home of its own, so a change is measured against the program before it in the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/XvfbDisplay.h"

extern char** environ;

namespace {

const std::string kPage = "file://" + std::string(KUILE_WWW) + "/index.html";

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int outFd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText(extraEnv);
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devNull, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd >= 0 ? outFd : devNull, 1);
  posix_spawn_file_actions_adddup2(&actions, outFd >= 0 ? outFd : devNull, 2);  // a failed run shows why
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(devNull);
  return pid;
}

// A display for the desktop runs, up for the whole benchmark program: the tests' own, so that a
// display the benchmark started serves the benchmark alone.
kuile::test::XvfbDisplay& display() {
  static kuile::test::XvfbDisplay d;
  return d;
}

struct Run {
  bool found = false;
  double rssMiB = 0;
  double cpuMs = 0;
  std::string output;  // what the program printed, for a run that failed
};

// Starts the program and waits until a line of its output contains `needle`; then ends it.
Run runUntilLine(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& needle) {
  Run run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  const pid_t pid = spawn(args, env, fds[1]);
  ::close(fds[1]);
  char buf[4096];
  while (!run.found && pid > 0) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
    run.found = run.output.find(needle) != std::string::npos;
  }
  ::close(fds[0]);
  if (pid > 0) {
    int status = 0;
    rusage usage{};
    // A program that ended by itself says how (a run that never finished its page, say).
    const bool ended = ::wait4(pid, &status, WNOHANG, &usage) == pid;
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
    } else if (WIFEXITED(status)) {
      run.output += "\n(ended with status " + std::to_string(WEXITSTATUS(status)) + ")";
    } else if (WIFSIGNALED(status)) {
      run.output += "\n(ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    }
    run.rssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    auto ms = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  }
  return run;
}

void run(benchmark::State& state, const std::vector<std::string>& args, const std::vector<std::string>& env,
         const std::string& needle) {
  std::vector<double> rss, cpu;
  for (auto _ : state) {
    const Run r = runUntilLine(args, env, needle);
    if (!r.found) {
      std::cerr << "run without \"" << needle << "\"; the program printed:\n" << r.output << std::endl;
      state.SkipWithError("the page did not finish loading");
      return;
    }
    rss.push_back(r.rssMiB);
    cpu.push_back(r.cpuMs);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  if (!rss.empty()) {
    state.counters["rssMiB"] = median(rss);
    state.counters["cpuMs"] = median(cpu);
  }
}

// An app's home (and shared folder) kept for every run, so each run after the first is a later
// start; removed when the program ends.
struct Home {
  std::filesystem::path path;
  explicit Home(const std::string& name)
      : path(std::filesystem::temp_directory_path() / ("kuile-bench-" + std::to_string(::getpid()) + name)) {
    std::filesystem::create_directories(path);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::vector<std::string> env() const { return {"KUILE_SHARED=" + (path / "shared").string()}; }
};

const Home& benchHome() {
  static Home home("");
  return home;
}

std::vector<std::string> kuileArgs(const std::string& program, const std::string& engine, const Home& home) {
  return {program, "--engine", engine, "--web", KUILE_WWW, "--home", (home.path / "home").string(), "--network", "on"};
}

void BM_StartToStartPage_Headless(benchmark::State& state) {
  run(state, kuileArgs(KUILE_PROGRAM, "headless", benchHome()), benchHome().env(), "[load] finished " + kPage);
}

void BM_StartToStartPage_HeadlessBefore(benchmark::State& state) {
  static Home home("-before");
  run(state, kuileArgs(std::getenv("KUILE_BENCH_BEFORE"), "headless", home), home.env(), "[load] finished " + kPage);
}

void BM_StartToStartPage_Desktop(benchmark::State& state) {
  if (!display().running()) return state.SkipWithError(display().why().c_str());
  auto env = benchHome().env();
  env.push_back("DISPLAY=" + display().display());
  run(state, kuileArgs(KUILE_PROGRAM, "desktop", benchHome()), env, "[load] finished " + kPage);
}

void BM_StartToStartPage_BareHeadless(benchmark::State& state) {
  run(state, {KUILE_BARE_HEADLESS, kPage}, {}, "finished");
}

void BM_StartToStartPage_BareWebKit(benchmark::State& state) {
  if (!display().running()) return state.SkipWithError(display().why().c_str());
  run(state, {KUILE_BARE_WEBKIT, kPage}, {"DISPLAY=" + display().display()}, "finished");
}

BENCHMARK(BM_StartToStartPage_BareWebKit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_StartToStartPage_Desktop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_StartToStartPage_BareHeadless)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_StartToStartPage_Headless)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
[[maybe_unused]] const bool kBefore = [] {
  if (const char* before = std::getenv("KUILE_BENCH_BEFORE"); before && *before) {
    benchmark::RegisterBenchmark("BM_StartToStartPage_HeadlessBefore", BM_StartToStartPage_HeadlessBefore)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(10);
  }
  return true;
}();

}  // namespace
