// Login interface costs. The share-key agreement (fresh key, server point read from hex, derive,
// MD5) beside a bare OpenSSL key generation and derive on the same curve as anchor; and a tagless
// request's round trip through the run queue, with its callback delivered to a receiver on the
// drained main queue, with the pool at 1, 10 and 100 processes (the lookups by tag walk the pool).

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdk_v2.h"
#include "login/sdk/SorvShareKey.h"
#include "platform/dispatch/Dispatch.h"

namespace {

using namespace sorvel;

// The test login server's public key (any point of the curve serves).
const std::string kServerKey =
    "04A02D6A19868ECE0AFD9EB14743A6BB7741535E4481498B1BAB5993EA7152DB6EE42F4CFDC4EC723FE6FDF4C91E7F3C92";

void makeHome() {
  static const bool made = [] {
    char dir[] = "/tmp/kuile-bench-login-sdk-XXXXXX";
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

void BM_ShareKeyAgreement(benchmark::State& state) {
  for (auto _ : state) {
    uint8_t share[16];
    uint8_t pub[128];
    uint32_t len = sizeof pub;
    if (SorvAgreeShareKey(kServerKey, share, pub, &len) != 0) state.SkipWithError("agreement failed");
    benchmark::DoNotOptimize(share);
  }
}
BENCHMARK(BM_ShareKeyAgreement);

void BM_DirectDeriveAnchor(benchmark::State& state) {
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp192k1");
  for (auto _ : state) {
    EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp192k1");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    uint8_t secret[64];
    size_t len = sizeof secret;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, secret, &len);
    benchmark::DoNotOptimize(secret);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
  }
  EVP_PKEY_free(peer);
}
BENCHMARK(BM_DirectDeriveAnchor);

class CountingReceiver : public SorvCallbackProtocol_v2 {
 public:
  void loginFailed_v2(SorvSdk_v2&, int32_t, const std::shared_ptr<SorvErrInfo>&, int32_t) override { ++calls; }
  int calls = 0;
};

void BM_TaglessRoundTrip(benchmark::State& state) {
  makeHome();
  auto api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
  auto sdk = api->globalSorvelSdk();
  auto receiver = std::make_shared<CountingReceiver>();
  api->setLoginDelegate(receiver);
  // Grow the pool; the default process is looked up last (tag 0 is found first, so look up the
  // newest pooled tag to walk the whole pool).
  int32_t lastTag = 0;
  api->runQueue()->sync([&] {
    for (int64_t i = 1; i < state.range(0); ++i)
      lastTag = sdk->userLoginProcessManager().emptyUserLoginProcess()->dwProcessIndex();
  });
  auto ctx = sdk->customDataByTag(0);
  ctx->setFromQueue(platform::DispatchQueue::main());
  auto relay = SorvSdk::receiverOf(*sdk->userLoginProcessManager().userLoginProcessByTag(0));
  for (auto _ : state) {
    // A tagless request, then the main object's callback for tag 0, delivered on the main queue.
    api->runOnQueue([&] {
      benchmark::DoNotOptimize(sdk->customDataByTag(lastTag));
      relay->loginFailed(1, nullptr, 0);
      return 0;
    });
    platform::MainQueue::runUntilIdle();
  }
  if (receiver->calls != static_cast<int>(state.iterations())) state.SkipWithError("deliveries lost");
  relay.reset();
  sdk.reset();
  api.reset();
  SorvSdk_v2::resetSharedForTesting();
  ResetSorvelPlatformInfoForTesting();
}
BENCHMARK(BM_TaglessRoundTrip)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
