/*
 * Runs the current test again in a child process whose name lookups a preloaded library makes
 * slow, and reads the log of those lookups. The environment carries the arrangement across: the
 * seconds setting doubles as the mark by which a process knows it is the child, and the log
 * setting tells it which file to watch. The parent follows the child's output, then judges it by
 * exit status and gtest's summary.
 */
#include "tests/peers/SlowLookup.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/peers/ChildProcess.h"

namespace kuile::test {
namespace {

constexpr const char* kSecondsSetting = "KUILE_SLOW_LOOKUP_SECONDS";
constexpr const char* kLogSetting = "KUILE_SLOW_LOOKUP_LOG";

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

ProcessEnv slowLookupEnv(const std::filesystem::path& log) {
  std::string preload = KUILE_SLOW_LOOKUP_LIBRARY;
  // Libraries preloaded already stay, behind this one: with LD_PRELOAD "a.so" the value becomes
  // the library's path followed by ":a.so".
  if (const std::string more = setting("LD_PRELOAD"); !more.empty()) preload += ":" + more;
  std::string asan = setting("ASAN_OPTIONS");
  // The library comes before the sanitizer's runtime, which would otherwise object.
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  ProcessEnv env{
      {"LD_PRELOAD", preload}, {"ASAN_OPTIONS", asan}, {kSecondsSetting, std::to_string(kSlowLookup.count())}};
  if (!log.empty()) env.emplace_back(kLogSetting, log.string());
  return env;
}

ProcessEnv failingLookupEnv(const std::filesystem::path& log) {
  ProcessEnv env = slowLookupEnv(log);
  // Changed in place, so the name stays in the list once. At "0" the setting is still present, and
  // presence is all that runsWithSlowLookups checks.
  for (auto& [name, value] : env) {
    if (name == kSecondsSetting) value = "0";
  }
  return env;
}

std::vector<std::string> lookupsBegun(const std::filesystem::path& log) {
  std::vector<std::string> hosts;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) hosts.push_back(line);
  return hosts;
}

bool runsWithSlowLookups(std::chrono::seconds limit) {
  // Without this branch the child would start a child of its own, and so on.
  if (std::getenv(kSecondsSetting) != nullptr) {
    // The child: the library must be in place, or the test would prove nothing.
    const bool loaded = ::dlsym(RTLD_DEFAULT, "kuile_slow_lookup_loaded") != nullptr;
    EXPECT_TRUE(loaded) << "the slow-lookup library is not loaded";
    return loaded;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ADD_FAILURE() << "cannot find this program: " << ec.message();
    return false;
  }
  static int children = 0;
  const auto log = std::filesystem::temp_directory_path() /
                   ("slow-lookups-" + std::to_string(::getpid()) + "-" + std::to_string(++children));
  ChildProcess child({self.string(), "--gtest_filter=" + name}, slowLookupEnv(log));
  if (!child.started()) {
    ADD_FAILURE() << "cannot start " << self;
    return false;
  }
  // Reads the child's output to its end (within the limit), then takes its status.
  const auto start = std::chrono::steady_clock::now();
  (void)child.waitForLine("\x01 never printed", limit);
  // The time used is cut to whole seconds: 88.7 s of 90 leaves 2. The floor of one second below
  // gives a child whose output ended late time to exit.
  const auto left = limit - std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::optional<int> status = child.wait(std::max(left, std::chrono::seconds(1)));
  EXPECT_TRUE(status.has_value()) << name << " with slow lookups did not end within " << limit.count() << " s:\n"
                                  << child.output();
  if (status) {
    EXPECT_EQ(*status, 0) << name << " with slow lookups:\n" << child.output();
    // Status 0 alone is not enough: a run whose filter matches nothing, or whose test was skipped,
    // ends with 0 too.
    EXPECT_NE(child.output().find("[  PASSED  ] 1 test."), std::string::npos) << name << " with slow lookups:\n"
                                                                              << child.output();
  }
  std::filesystem::remove(log, ec);
  return false;
}

bool waitForLookupsBegun(std::size_t n, std::chrono::milliseconds limit) {
  const std::filesystem::path log = setting(kLogSetting);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is checked before the deadline, so lookups already logged are enough even with a
  // zero limit. With no log named, only n = 0 succeeds.
  while (lookupsBegun(log).size() < n) {
    if (log.empty() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kuile::test
