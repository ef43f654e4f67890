// Protocol engine costs: building and enciphering the frame of a password login, and deciphering and
// decoding a successful reply as its records grow (10, 100, 1,000), against the bare decipher of
// the same bytes as anchor. Read as ratios within one run: per record the cost should stay flat.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvTlv.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvProtocol.h"
#include "login/transport/SorvTransportServices.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace sorvel;

// Stands in for a connected socket: it reports itself connected, drops what is written and never
// answers a read request. Replies reach the engine only when a benchmark calls onSocket itself.
class NullAdapter : public SocketNetworkAdapter {
 public:
  void setSocketDispatchQueue(std::shared_ptr<platform::DispatchQueue>) override {}
  bool isConnected() override { return true; }
  bool connectToHost(const std::string&, uint16_t, double, SorvNetworkError*) override { return true; }
  void writeData(Bytes data, double, const std::optional<SorvParamDict>&, int32_t) override {
    // The frame goes nowhere, so this keeps the compiler from treating its bytes as unused.
    benchmark::DoNotOptimize(data.data());
  }
  void readDataToLength(uint32_t, double, int32_t) override {}
  void disconnect() override {}
};

// Counts the two outcomes and ignores the other callbacks. BM_ReadSuccessReply checks the failure
// count once its loop is over.
class QuietDelegate : public SorvProtocolDelegate {
 public:
  void caculateChallenge(UserLoginProcess*) override {}
  void protocolLoginSuccessSig(UserLoginProcess*) override { ++successes; }
  void protocolNegotiateSecGUID(UserLoginProcess*) override {}
  void protocolLoginFailed(UserLoginProcess*, int32_t, std::shared_ptr<SorvErrInfo>) override { ++failures; }
  void protocolLoginError(UserLoginProcess*, int32_t, std::shared_ptr<SorvErrInfo>) override {}
  void protocolShowPicture(UserLoginProcess*) override {}
  void protocolInputSmsCode(UserLoginProcess*, std::shared_ptr<SorvMbPhoneInfo>) override {}
  void protocolInputSmsCodeBySmsVerifyLogin(UserLoginProcess*) override {}
  void protocolSetPwdFlag(UserLoginProcess*, int8_t) override {}
  void networkInfo(const SorvNetInfo&) override {}
  int successes = 0, failures = 0;
};

// Offers one made-up server without end: asking for the next host gives the same one again, and
// every change is accepted and ignored. The name is never resolved, because NullAdapter ignores
// the host it is given.
class FixedServers : public SorvServerChoice {
 public:
  bool getRemortHost(std::string& h, uint16_t& p, uint16_t& t) override {
    h = "bench.test";
    p = 1;
    t = 1;
    return true;
  }
  bool getNextRemortHost(std::string& h, uint16_t& p, uint16_t& t) override { return getRemortHost(h, p, t); }
  bool setNextIP(const std::optional<std::string>&, uint16_t, const std::optional<std::string>&, uint16_t,
                 int32_t) override {
    return true;
  }
  bool setNowIp(const std::optional<std::string>&, uint16_t, const std::optional<std::string>&, uint16_t) override {
    return true;
  }
  bool setHostType(int32_t, const std::optional<std::string>&, uint16_t) override { return true; }
  bool switchNetworkType() override { return true; }
  int32_t wHostType() const override { return 2; }
  void setWHostType(int32_t) override {}
  int32_t wNetworkType() const override { return 0; }
};

// The bytes 0x11 to 0x20. Setup installs this key, and successReply and BM_DecipherOnly use it
// too, so all three must agree or the replies will not decipher.
Bytes shareKey() {
  Bytes k(16);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x11 + i);
  return k;
}

// The engine gets a bare pointer to the delegate. Members are destroyed in reverse order, so keep
// the engine declared last: its reference is then dropped before the delegate goes.
struct Setup {
  std::shared_ptr<NullAdapter> adapter = std::make_shared<NullAdapter>();
  QuietDelegate delegate;
  std::shared_ptr<SorvProtocol> engine;

  Setup() {
    sorvel_innerlog_ctl = 0;
    sorvel_login_level = 0;
    // Runs once per process, although each benchmark run builds a new Setup.
    static const bool homeMade = [] {
      char dir[] = "/tmp/kuile-bench-protocol-XXXXXX";
      if (!mkdtemp(dir)) std::abort();
      // Static so that the exit handler, which captures nothing, can reach it. It is built before
      // atexit is called, so the handler runs before it is destroyed.
      static std::string made;
      made = dir;
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
      });
      setenv("KUILE_HOME", (std::string(dir) + "/home").c_str(), 1);
      setenv("KUILE_SHARED", (std::string(dir) + "/shared").c_str(), 1);
      InitSorvelPlatformInfo();
      const Bytes share = shareKey();
      // Filler bytes: no key agreement runs here, the share key is set directly.
      const Bytes pub(25, 0x5A);
      sorvelPlatformInfo->setECDHShareKey(std::span<const uint8_t>(share), std::span<const uint8_t>(pub));
      return true;
    }();
    (void)homeMade;
    SorvTransportServices transport;
    // The factory holds its own reference rather than `this`, so it stays valid if it is called
    // after this Setup is gone.
    auto adapterRef = adapter;
    transport.makeAdapter = [adapterRef](std::weak_ptr<SocketNetworkAdapterProtocol>) { return adapterRef; };
    auto servers = std::make_shared<FixedServers>();
    transport.serverList = [servers] { return servers; };
    setSorvTransportServices(transport);
    engine = SorvProtocol::initWithClientVer(8001, 1, 1, &delegate);
    engine->setSrcAppid(16, 1, 16, 1);
    engine->setPkgHeadUin(10001);
  }
};

void BM_PasswordLoginFrame(benchmark::State& state) {
  Setup s;
  auto tgtgt = std::make_shared<MemSig>();
  const Bytes md5(16, 0x33);
  // This call reports success as 1, while loginWithPasswd below reports it as 0. The ticket is
  // made once, outside the timed loop.
  if (s.engine->genTGTGTbyPasswd(md5, 10001, 1, tgtgt.get(), 1, 0) != 1) state.SkipWithError("no ticket");
  for (auto _ : state) {
    if (s.engine->loginWithPasswd(tgtgt, std::nullopt, 1) != 0) state.SkipWithError("not sent");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PasswordLoginFrame);

// A success reply under the share key: code 0 and `n` small ticket records.
Bytes successReply(int n) {
  // The last two bytes hold the record count, high byte first: 1,000 is 0x03E8, so 3 and 0xE8.
  Bytes body{0, 9, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  for (int i = 0; i < n; ++i) {
    // Tags cycle through 0x10b to 0x110. Each record takes six bytes: tag, length 2, then the low
    // byte of `i` and a 1.
    const uint16_t tag = static_cast<uint16_t>(0x10b + i % 6);
    const Bytes record{static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0, 2, static_cast<uint8_t>(i), 1};
    body.insert(body.end(), record.begin(), record.end());
  }
  const Bytes key = shareKey();
  const Bytes cipher = SorvelRuvoEncrypt(body, SorvKey(key.data(), 16));
  Bytes frame{0x02, 0, 0};
  // A 16-byte head, the cipher and the closing 0x03. The total is written into two bytes, so it
  // must not pass 65,535; 1,000 records make a body of 6,005 bytes before enciphering.
  const size_t total = 16 + cipher.size() + 1;
  frame[1] = static_cast<uint8_t>(total >> 8);
  frame[2] = static_cast<uint8_t>(total);
  frame.resize(16, 0);
  frame.insert(frame.end(), cipher.begin(), cipher.end());
  frame.push_back(0x03);
  return frame;
}

void BM_ReadSuccessReply(benchmark::State& state) {
  Setup s;
  // One request goes out before the loop, so the engine has sent something before the first reply
  // arrives.
  s.engine->addBasicTlv(std::make_shared<SorvTlv_Buff>(0x104, Bytes{1}));
  if (s.engine->refreshPic() != 0) state.SkipWithError("not sent");
  const int n = static_cast<int>(state.range(0));
  const Bytes reply = successReply(n);
  const Bytes head(reply.begin(), reply.begin() + 16);
  const Bytes rest(reply.begin() + 16, reply.end());
  for (auto _ : state) {
    // The reply is handed over in two parts, the 16-byte head with tag 1 and then the rest with
    // tag 2. The same bytes are replayed to one engine on every pass.
    s.engine->onSocket(*s.adapter, head, 1);
    s.engine->onSocket(*s.adapter, rest, 2);
  }
  if (s.delegate.failures != 0) state.SkipWithError("reply not read");
  // Counted in records, as in BM_DecipherOnly, so the two rates compare directly at the same `n`.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReadSuccessReply)->Arg(10)->Arg(100)->Arg(1000);

// The anchor: deciphering the same reply alone.
void BM_DecipherOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Bytes reply = successReply(n);
  const Bytes key = shareKey();
  // Leaves out the 16-byte head and the closing byte, 17 in all. The span points into `reply`,
  // which must outlive it.
  const std::span<const uint8_t> cipher(reply.data() + 16, reply.size() - 17);
  for (auto _ : state) {
    auto plain = SorvelRuvoDecrypt(cipher, SorvKey(key.data(), 16));
    benchmark::DoNotOptimize(plain);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DecipherOnly)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
