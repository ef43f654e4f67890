/*
 * Puts the library into a chosen ticket state without any login, so that a test can call a request
 * and look at what it returns or writes. SetUp stores the fixed share key, then makes the library,
 * then installs the capturing transport. The two store helpers add a TGT and a saved password
 * ticket for kUin; both work on the run queue, and storePasswordTicket() needs a store such as the
 * one storeWithTgt() returns.
 */
#pragma once
// The public interface's requests on a fresh library, with a capturing network adapter that never
// answers.

#include <gtest/gtest.h>

#include <ctime>

#include "login/core/SorvKeyServices.h"
#include "login/sdk/SorvSdk_v2.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/login/sdk/SdkFixture.h"

namespace sorvel::test::requests {

inline constexpr uint32_t kAppId = 0x2000;
inline constexpr uint32_t kUin = 10001;

// The installed services, with a lifetime of an hour for every ticket type.
class HourLifetimes : public SorvKeyServices {
 public:
  explicit HourLifetimes(std::shared_ptr<SorvKeyServices> inner) : inner_(std::move(inner)) {}
  // Decryption is passed on as it is; inner_ is used without a check, so it must not be null.
  bool tryDecrypt(std::span<const uint8_t> cipher, SorvBytesArg key, std::vector<uint8_t>& out) override {
    return inner_->tryDecrypt(cipher, key, out);
  }
  uint32_t sigVailidateBySigType(uint32_t) override { return 3600; }
  std::shared_ptr<SorvKeyServices> inner_;
};

class RequestsTest : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    presetKeys();
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    sdk = api->globalSorvelSdk();
    installFakeTransport();
  }
  void TearDown() override {
    sdk.reset();
    api.reset();
    SdkTest::TearDown();
  }
  std::shared_ptr<SorvelCustomDataForV2> ctx(int32_t tag = 0) { return sdk->customDataByTag(tag); }
  // A store for the account with a TGT of `appid`, issued `age` seconds ago (its lifetime set now).
  std::shared_ptr<MemUserAppidSig> storeWithTgt(uint32_t appid, bool fresh) {
    std::shared_ptr<MemUserAppidSig> store;
    onQueue(api, [&] {
      store = sdk->initMemUserAppidSig();
      store->setUserUin(kUin);
      auto tgt = std::make_shared<MemSig>();
      tgt->sigName = "TGT";
      tgt->dwAppid = appid;
      tgt->sig = Bytes(16, 0x41);
      tgt->sigKey = Bytes(16, 0x42);
      store->setSig(tgt);
      // With fresh false this call is left out, and the ticket keeps whatever times setSig() gave
      // it.
      if (fresh) store->setPriority(0, static_cast<uint32_t>(std::time(nullptr)), appid);
      // Registered under the decimal account text, here "10001", replacing any store already held
      // for that account.
      sorvelPlatformInfo->sigDictionary()[std::to_string(kUin)] = store;
    });
    return store;
  }
  void storePasswordTicket(const std::shared_ptr<MemUserAppidSig>& store, bool decodable, bool noPic) {
    onQueue(api, [&] {
      MemSig tgtgt;
      tgtgt.sigName = "TGTGT";
      tgtgt.dwAppid = kAppId;
      tgtgt.sig = Bytes(40, 0x51);
      tgtgt.sigKey = Bytes(16, 0x52);
      Bytes blob;
      const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
      // An assertion that fails in here leaves only this lambda; the test itself goes on.
      ASSERT_TRUE(store->encodeUserPwdSig(tgtgt, std::span<const uint8_t>(key), blob));
      // Every byte is overwritten but the length stays, so the blob differs from a good one in
      // content alone.
      if (!decodable) blob.assign(blob.size(), 0x77);
      ASSERT_EQ(sorvelPlatformInfo->setSavePwdSigToConfig(blob, noPic ? Bytes(8, 0x61) : Bytes{}, kUin), 1);
    });
  }

  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<SorvSdk> sdk;
};

}  // namespace sorvel::test::requests
