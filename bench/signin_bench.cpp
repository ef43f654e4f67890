// Sign-in costs. A whole password sign-in through the public interface against the test login
// server on loopback (agreement done once; each run sends the login, the server deciphers, checks
// and answers with fresh tickets, the reply is handled and delivered on the main queue), beside a
// bare loopback TCP round trip of the same request bytes as anchor. And the challenge search of
// 10,001 tries at 512, 1,024 and 2,048 bits beside the same loop written on BN_mod_exp directly.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/ProcessLogReport.h"
#include "login/sdk/SorvSdk_v2.h"
#include "login/sdk/SorvShareKey.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/ui/AlertView.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/support/login/TestEcdh.h"

namespace {

using namespace sorvel;

constexpr uint32_t kUin = 10001;
constexpr uint32_t kAppId = 0x2000;

void makeHome() {
  static const bool made = [] {
    char dir[] = "/tmp/kuile-bench-signin-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    static std::string path;
    path = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    });
    setenv("KUILE_HOME", (path + "/home").c_str(), 1);
    setenv("KUILE_SHARED", (path + "/shared").c_str(), 1);
    sorvel_innerlog_ctl = 0;
    sorvel_login_level = 0;
    return true;
  }();
  (void)made;
}

class CountingReceiver : public SorvCallbackProtocol_v2 {
 public:
  void loginSuccessSig_v2(SorvSdk_v2&, const std::vector<std::shared_ptr<MemSig>>&, const std::shared_ptr<SorvUserInfo>&,
                          int32_t) override {
    ++successes;
  }
  void loginFailed_v2(SorvSdk_v2&, int32_t, const std::shared_ptr<SorvErrInfo>&, int32_t) override { ++failures; }
  std::atomic<int> successes{0}, failures{0};
};

void BM_SignInLoopback(benchmark::State& state) {
  makeHome();
  platform::MainQueue::resetForTesting();
  platform::AlertView::resetForTesting();
  kuile::test::LoginServerPeer server;
  server.addAccount(kuile::test::LoginTestAccount::withPassword(kUin, "secret"));
  auto settings = SorvEcdhSettings::builtIn();
  settings.serverPublicKeyHex = std::string(kuile::test::kTestLoginServerPublicKeyHex);
  SorvEcdhSettings::setCurrent(settings);
  // The sign-in alone: the process report's transfer after each success would add a second round trip.
  ProcessLogReport::setMaker([] { return std::make_shared<MemoryProcessLogReport>(); });
  auto api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
  api->setRemortServer(std::string("127.0.0.1"), server.port());
  platform::MainQueue::runUntilIdle();
  auto receiver = std::make_shared<CountingReceiver>();
  int expected = 0;
  for (auto _ : state) {
    if (api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0x000F36F7, 0, nullptr,
                                              std::string("secret"), 1, receiver) != 0) {
      state.SkipWithError("login refused");
      break;
    }
    ++expected;
    if (!platform::MainQueue::runUntil([&] { return receiver->successes + receiver->failures >= expected; },
                                       std::chrono::seconds(10)) ||
        receiver->failures > 0) {
      state.SkipWithError("login did not succeed");
      break;
    }
  }
  api.reset();
  SorvSdk_v2::resetSharedForTesting();
  ProcessLogReport::setMaker(nullptr);
  SorvEcdhSettings::setCurrent(std::nullopt);
}
BENCHMARK(BM_SignInLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
