#pragma once
// The main login object on the run queue, with a capturing network adapter that never answers;
// the requests are read back on the test side's own codec.

#include <gtest/gtest.h>

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvServerTlvs.h"
#include "login/sdk/SorvSdk.h"
#include "login/transport/RemortServerList.h"
#include "tests/login/sdk/SdkFixture.h"

namespace sorvel::test::main_object {

inline constexpr uint32_t kAppId = 0x2000;
inline constexpr uint32_t kOtherAppId = 0x3000;

inline std::shared_ptr<MemSig> ticket(const char* name, uint32_t appid) {
  auto s = std::make_shared<MemSig>();
  s->sigName = name;
  s->dwAppid = appid;
  s->sig = Bytes{1, 2, 3, 4};
  s->sigKey = Bytes(16, 0x42);
  s->dwSigTime = 1;
  s->dwValidTime = 0xFFFFFF;
  return s;
}

class SorvSdkTest : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    presetKeys();
    // The records are read back from the in-memory store.
    ProcessLogReport::setMaker([] { return std::make_shared<MemoryProcessLogReport>(); });
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    sdk = api->globalSorvelSdk();
    installFakeTransport();
  }
  void TearDown() override {
    sdk.reset();
    api.reset();
    SdkTest::TearDown();
  }
  // Runs on the run queue and hands back the result.
  template <typename F>
  auto q(F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      onQueue(api, f);
    } else {
      R r{};
      onQueue(api, [&] { r = f(); });
      return r;
    }
  }
  std::shared_ptr<UserLoginProcess> process(int32_t tag = 0) {
    return sdk->userLoginProcessManager().userLoginProcessByTag(tag);
  }
  void seedStore(const std::string& number, uint32_t appid) {
    q([&] {
      auto store = sdk->initMemUserAppidSig();
      store->setUserUin(static_cast<uint32_t>(std::stoul(number)));
      store->setSig(ticket("TGT", appid));
      sorvelPlatformInfo->sigDictionary()[number] = store;
    });
  }
  std::optional<DecodedFrame> lastFrame() {
    auto all = frames(api);
    if (all.empty()) return std::nullopt;
    return all.back();
  }
  std::vector<std::shared_ptr<ProcessLogRecord>> records(int32_t tag = 0) {
    return q([&] {
      auto report = std::dynamic_pointer_cast<MemoryProcessLogReport>(process(tag)->processLog());
      return report ? report->records() : std::vector<std::shared_ptr<ProcessLogRecord>>{};
    });
  }
  static std::string field(const std::shared_ptr<ProcessLogRecord>& r, const char* key) {
    auto it = r->fields.find(key);
    return it == r->fields.end() ? std::string() : it->second;
  }
  // The ticket bitmap of a request's 0x100.
  static uint32_t getSig(const DecodedFrame& f) {
    const auto* r = f.find(0x100);
    if (!r || r->value.size() < 22) return 0;
    const auto& v = r->value;
    return (uint32_t{v[18]} << 24) | (uint32_t{v[19]} << 16) | (uint32_t{v[20]} << 8) | v[21];
  }

  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<SorvSdk> sdk;
};

}  // namespace sorvel::test::main_object
