// Sign-in costs. A whole password sign-in through the public interface against the test login
// server on loopback (agreement done once; each run sends the login, the server deciphers, checks
// and answers with fresh tickets, the reply is handled and delivered on the main queue), beside a
// bare loopback TCP round trip of the same request bytes as anchor. And the challenge search of
// 10,001 tries at 512, 1,024 and 2,048 bits beside the same loop written on BN_mod_exp directly.
//
// Two kinds of sign-in rows:
//   - BM_SignInLoopback: the library alone, diagnostic log off, the process report in memory, in
//     one home, sign-ins back to back. Its CPU column is the whole process's. BM_SignInLoopback_Committed:
//     the same, each sign-in measured as the app rows are, until its stores are committed: the
//     anchor of the app's CPU.
//   - BM_AppSignIn/...: the app's own login plugin (`AuthManager`, so its settings, its app-group
//     share and its calls: the stored password ticket once there is one) with the diagnostic log
//     on, the process report in its file, every store in a home on the machine's disk ("disk",
//     under the temporary folder) or on tmpfs ("tmpfs", /dev/shm). "first": a fresh home each run,
//     the plugin made in it (the start's own writes belong to the first sign-in); "repeat": fresh
//     tickets each run in one home; "same": the server hands back the tickets it issued before. The
//     time is the person's wait: from the page's call (for "first", from making the plugin) to the
//     page's answer. Counters per sign-in: "flushBefore" (disk flushes of the store layer up to the
//     page's answer), "flushAfter" (from then until the commit is done) and "cpuUs" (the process's
//     CPU from the call until the commit and the day log's lines are written; the process report's
//     file waits FileProcessLogReport::kWriteDelay and is written once for a burst of sign-ins, or
//     not at all when its list is unchanged).
// Read "first disk / first tmpfs" (time) and "repeat cpuUs / BM_SignInLoopback_Committed cpuUs" as
// ratios within one run.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "app/plugins/AuthManager.h"
#include "app/plugins/LoginService.h"
#include "login/core/ErrorLogReport.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/ProcessLogReport.h"
#include "login/sdk/SorvSdk_v2.h"
#include "login/sdk/SorvShareKey.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/HomeFiles.h"
#include "platform/fs/StoreWrites.h"
#include "platform/ui/AlertView.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/support/login/TestEcdh.h"

namespace {

using namespace sorvel;
namespace fs = std::filesystem;

constexpr uint32_t kUin = 10001;
constexpr uint32_t kAppId = 0x2000;

// A folder of the benchmark's own under `base`, removed when the program ends.
fs::path benchFolder(const fs::path& base) {
  std::string dir = (base / "kuile-bench-signin-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  static std::vector<fs::path> made;
  if (made.empty()) {
    std::atexit([] {
      std::error_code ignored;
      for (const auto& p : made) fs::remove_all(p, ignored);
    });
  }
  made.push_back(dir);
  return dir;
}

void useHome(const fs::path& root) {
  setenv("KUILE_HOME", (root / "home").c_str(), 1);
  setenv("KUILE_SHARED", (root / "shared").c_str(), 1);
  // As the app's start does: the stores write into a home that exists, never make one.
  if (platform::createAppFolders()) std::fprintf(stderr, "no home at %s\n", root.c_str());
}

void makeHome() {
  static const fs::path root = benchFolder(fs::temp_directory_path());
  useHome(root);
  sorvel_innerlog_ctl = 0;
  sorvel_login_level = 0;
}

class CountingReceiver : public SorvCallbackProtocol_v2 {
 public:
  void loginSuccessSig_v2(SorvSdk_v2&, const std::vector<std::shared_ptr<MemSig>>&,
                          const std::shared_ptr<SorvUserInfo>&, int32_t) override {
    flushesAtCallback = platform::diskFlushCount();
    ++successes;
  }
  void loginFailed_v2(SorvSdk_v2&, int32_t, const std::shared_ptr<SorvErrInfo>&, int32_t) override { ++failures; }
  std::atomic<int> successes{0}, failures{0};
  std::atomic<uint64_t> flushesAtCallback{0};
};

void useTestServerKey() {
  auto settings = SorvEcdhSettings::builtIn();
  settings.serverPublicKeyHex = std::string(kuile::test::kTestLoginServerPublicKeyHex);
  SorvEcdhSettings::setCurrent(settings);
}

int32_t requestSignIn(SorvSdk_v2& api, const std::shared_ptr<CountingReceiver>& receiver) {
  return api.getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x000F36F7, 0, nullptr,
                                              std::string("secret"), 1, receiver);
}

bool waitForSuccess(CountingReceiver& receiver, int expected) {
  return platform::MainQueue::runUntil([&] { return receiver.successes + receiver.failures >= expected; },
                                       std::chrono::seconds(10)) &&
         receiver.failures == 0;
}

// The library alone against the test server: diagnostic log off, the process report in memory (its
// transfer after each success would add a second round trip), in the bench's one home.
struct LibraryAlone {
  kuile::test::LoginServerPeer server;
  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<CountingReceiver> receiver = std::make_shared<CountingReceiver>();
  int expected = 0;

  LibraryAlone() {
    makeHome();
    platform::MainQueue::resetForTesting();
    platform::AlertView::resetForTesting();
    server.addAccount(kuile::test::LoginTestAccount::withPassword(kUin, "secret"));
    useTestServerKey();
    ProcessLogReport::setMaker([] { return std::make_shared<MemoryProcessLogReport>(); });
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    if (!api->setRemortServer(std::string("127.0.0.1"), server.port())) std::abort();
    platform::MainQueue::runUntilIdle();
  }
  ~LibraryAlone() {
    api.reset();
    SorvSdk_v2::resetSharedForTesting();
    ProcessLogReport::setMaker(nullptr);
    SorvEcdhSettings::setCurrent(std::nullopt);
  }
  LibraryAlone(const LibraryAlone&) = delete;
  LibraryAlone& operator=(const LibraryAlone&) = delete;

  // One sign-in up to its callback; a refusal or failure ends the row.
  bool signIn(benchmark::State& state) {
    if (requestSignIn(*api, receiver) != 0) {
      state.SkipWithError("login refused");
      return false;
    }
    if (!waitForSuccess(*receiver, ++expected)) {
      state.SkipWithError("login did not succeed");
      return false;
    }
    return true;
  }
};

void BM_SignInLoopback(benchmark::State& state) {
  LibraryAlone library;
  for (auto _ : state) {
    if (!library.signIn(state)) break;
  }
}
BENCHMARK(BM_SignInLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The library alone, measured as the app rows measure a sign-in: "cpuUs" is the process's CPU from
// the call until the sign-in's stores are committed. Back to back (BM_SignInLoopback) the library
// never settles between two sign-ins, so one commit serves many of them (6 flushes over 66
// sign-ins, strace), while the app rows wait for each sign-in's commit, as a person's sign-ins,
// seconds apart, each get theirs.
void BM_SignInLoopback_Committed(benchmark::State& state) {
  LibraryAlone library;
  double cpu = 0, flushAfter = 0;
  auto settle = [&] {
    // The commit follows the callback: behind it on the main queue, then on the run queue.
    platform::MainQueue::runUntilIdle();
    (void)library.api->runQueue()->sync([] {});
    (void)library.api->runQueue()->sync([] {});
    platform::MainQueue::runUntilIdle();
  };
  // A first sign-in writes the home's first stores; the rows measure later ones.
  if (!library.signIn(state)) return;
  settle();
  for (auto _ : state) {
    const double cpuStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (!library.signIn(state)) break;
    state.SetIterationTime(seconds(std::chrono::steady_clock::now() - start));
    settle();
    cpu += processCpuSeconds() - cpuStart;
    flushAfter += static_cast<double>(platform::diskFlushCount() - library.receiver->flushesAtCallback);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpuUs"] = cpu / n * 1e6;
  state.counters["flushAfter"] = flushAfter / n;
}
BENCHMARK(BM_SignInLoopback_Committed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

enum class Kind { First, Repeat, Same };

// The app's login plugin as the page reaches it; the page hears its answer where the plugin sends
// it (the flushes are counted there).
class PageAuth : public AuthManager {
 public:
  void loginSuccessSig_v2(SorvSdk_v2& sdk, const std::vector<std::shared_ptr<MemSig>>& sigs,
                          const std::shared_ptr<SorvUserInfo>& info, int32_t tag) override {
    AuthManager::loginSuccessSig_v2(sdk, sigs, info, tag);
    flushesAtAnswer = platform::diskFlushCount();
    ++successes;
  }
  void loginFailed_v2(SorvSdk_v2& sdk, int32_t rst, const std::shared_ptr<SorvErrInfo>& err, int32_t tag) override {
    AuthManager::loginFailed_v2(sdk, rst, err, tag);
    ++failures;
  }
  // The page's call: the account, and the password the page sends (unused once a ticket is stored).
  void pageLogin() {
    platform::InvokedCommand call;
    call.callbackId = "Auth" + std::to_string(++calls);
    call.className = "Auth";
    call.methodName = "login";
    call.arguments =
        platform::Json(platform::Json::Array{platform::Json(std::to_string(kUin)), platform::Json("secret")});
    login(call);
  }
  int calls = 0, successes = 0, failures = 0;
  uint64_t flushesAtAnswer = 0;
};

bool waitForAnswer(PageAuth& page, int expected) {
  return platform::MainQueue::runUntil([&] { return page.successes + page.failures >= expected; },
                                       std::chrono::seconds(10)) &&
         page.failures == 0;
}

// The app's sign-in: state.range(0) 0 on the disk, 1 on tmpfs; Kind as above.
void appSignIn(benchmark::State& state, Kind kind) {
  const fs::path base = state.range(0) == 0 ? fs::temp_directory_path() : fs::path("/dev/shm");
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return state.SkipWithError("no such folder");
  const fs::path root = benchFolder(base);
  platform::MainQueue::resetForTesting();
  platform::AlertView::resetForTesting();
  sorvel_innerlog_ctl = 1;  // the app's own settings: the day log on, errors to the system log
  sorvel_login_level = 2;
  kuile::test::LoginServerPeer server;
  server.addAccount(kuile::test::LoginTestAccount::withPassword(kUin, "secret"));
  server.setReissueTickets(kind == Kind::Same);
  // The plugin reads the app's settings from the environment: the login server, the app's login
  // app id (its default) and the library's server key (the test server's by default).
  setenv("KUILE_LOGIN_SERVER", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  // A login server takes the process report's transfer on its transfer port and the report is then
  // done with; the test server serves transfers on its one port. Left at the built-in port, the
  // report found nothing listening there and went out again, all 20 records, after every sign-in.
  auto transport = SorvTransportSettings::builtIn();
  transport.transferPort = server.port();
  (void)SorvTransportSettings::setCurrent(transport);
  std::shared_ptr<PageAuth> page;
  int expected = 0, run = 0;
  double flushBefore = 0, flushAfter = 0, cpu = 0;
  auto fresh = [&] {
    page.reset();
    SorvSdk_v2::resetSharedForTesting();
    ErrorLogReport::resetForTesting();
    ResetSorvelPlatformInfoForTesting();
    LoginService::sharedLoginService().resetForTesting();
    ProcessLogReport::setMaker(nullptr);  // the interface installs the file report
    useHome(root / std::to_string(run++));
    expected = 0;
  };
  auto makePlugin = [&] {
    page = std::make_shared<PageAuth>();
    page->pluginInitialize();
  };
  auto settle = [&] {
    // The commit follows the page's answer: behind it on the main queue, then on the run queue;
    // the report and the day log write behind.
    platform::MainQueue::runUntilIdle();
    (void)page->loginHelper()->runQueue()->sync([] {});
    (void)page->loginHelper()->runQueue()->sync([] {});
    platform::MainQueue::runUntilIdle();
    ErrorLogReport::singleton()->syncLog();
    ErrorLogReport::sharedQueue()->waitUntilAllOperationsAreFinished();
  };
  if (kind != Kind::First) {
    fresh();
    makePlugin();
    page->pageLogin();
    if (!waitForAnswer(*page, ++expected)) return state.SkipWithError("first login did not succeed");
    settle();
  }
  for (auto _ : state) {
    if (kind == Kind::First) fresh();
    const uint64_t flushes = platform::diskFlushCount();
    const double cpuStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (kind == Kind::First) makePlugin();
    page->pageLogin();
    if (!waitForAnswer(*page, ++expected)) {
      state.SkipWithError("login did not succeed");
      break;
    }
    state.SetIterationTime(seconds(std::chrono::steady_clock::now() - start));
    settle();
    cpu += processCpuSeconds() - cpuStart;
    flushBefore += static_cast<double>(page->flushesAtAnswer - flushes);
    flushAfter += static_cast<double>(platform::diskFlushCount() - page->flushesAtAnswer);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["flushBefore"] = flushBefore / n;
  state.counters["flushAfter"] = flushAfter / n;
  state.counters["cpuUs"] = cpu / n * 1e6;
  page.reset();
  SorvSdk_v2::resetSharedForTesting();
  ErrorLogReport::resetForTesting();
  LoginService::sharedLoginService().resetForTesting();
  ProcessLogReport::setMaker(nullptr);
  SorvEcdhSettings::setCurrent(std::nullopt);
  (void)SorvTransportSettings::setCurrent(std::nullopt);
  unsetenv("KUILE_LOGIN_SERVER");
  sorvel_innerlog_ctl = 0;
  sorvel_login_level = 0;
  makeHome();
}

void BM_AppSignIn_First(benchmark::State& state) { appSignIn(state, Kind::First); }
void BM_AppSignIn_Repeat(benchmark::State& state) { appSignIn(state, Kind::Repeat); }
void BM_AppSignIn_Same(benchmark::State& state) { appSignIn(state, Kind::Same); }
BENCHMARK(BM_AppSignIn_First)
    ->ArgName("tmpfs")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);
BENCHMARK(BM_AppSignIn_Repeat)
    ->ArgName("tmpfs")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);
BENCHMARK(BM_AppSignIn_Same)->ArgName("tmpfs")->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// The anchor: a connected loopback TCP pair; each run writes a request of the sign-in's size and
// reads the same bytes back from an echoing thread.
void BM_BareTcpEchoAnchor(benchmark::State& state) {
  constexpr size_t size = 700;  // about the password-login request frame
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no listener");
    ::close(listener);
    return;
  }
  std::thread echo([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::string buffer(size, '\0');
    for (;;) {
      size_t got = 0;
      while (got < size) {
        const ssize_t n = ::read(fd, buffer.data() + got, size - got);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        got += static_cast<size_t>(n);
      }
      if (::write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) break;
    }
    ::close(fd);
  });
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) state.SkipWithError("no connection");
  const std::string request(size, 'r');
  std::string reply(size, '\0');
  for (auto _ : state) {
    if (::write(client, request.data(), size) != static_cast<ssize_t>(size)) break;
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(client, reply.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(reply);
  }
  ::close(client);
  echo.join();
  ::close(listener);
}
BENCHMARK(BM_BareTcpEchoAnchor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An odd modulus of `bits` bits: 2^x mod N is never 0, so Y = 0 makes the search run all 10,001 tries.
std::vector<uint8_t> oddModulus(int bits) {
  std::vector<uint8_t> n(static_cast<size_t>(bits / 8), 0xA5);
  n.front() = 0xC3;
  n.back() |= 1;
  return n;
}

void BM_ChallengeSearch(benchmark::State& state) {
  const auto n = oddModulus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto answer = SorvSdk::solveChallenge({2}, n, {0}, {});
    if (!answer || answer->tries != 10001) state.SkipWithError("search did not run through");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ChallengeSearch)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_BnModExpLoopAnchor(benchmark::State& state) {
  const auto bytes = oddModulus(static_cast<int>(state.range(0)));
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* n = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  BIGNUM* g = BN_new();
  BIGNUM* y = BN_new();
  BIGNUM* x = BN_new();
  BIGNUM* r = BN_new();
  BN_set_word(g, 2);
  BN_zero(y);
  for (auto _ : state) {
    BN_zero(x);
    for (int k = 1; k <= 10001; ++k) {
      if (k > 1) BN_add_word(x, 1);
      BN_mod_exp(r, g, x, n, ctx);
      if (BN_cmp(r, y) == 0) break;
    }
    benchmark::DoNotOptimize(r);
  }
  BN_free(r);
  BN_free(x);
  BN_free(y);
  BN_free(g);
  BN_free(n);
  BN_CTX_free(ctx);
}
BENCHMARK(BM_BnModExpLoopAnchor)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
