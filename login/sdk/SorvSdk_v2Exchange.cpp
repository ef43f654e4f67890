// The ticket-exchange requests: by stored ticket, open-platform tickets, TGT and D2, jump buffer.
#include "login/sdk/SorvSdk_v2.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/FileProcessLogReport.h"
#include "login/sdk/SorvQuickLogin.h"
#include "login/sdk/SorvSdk_v2Detail.h"
#include "login/sdk/SorvShareKey.h"
#include "platform/fs/StoreWrites.h"

namespace sorvel {

using namespace sdk_v2_detail;

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t byAppid,
                                                       uint32_t forAppid, uint32_t bitmap, uint32_t otherNum,
                                                       const uint32_t* otherList, const Receiver& receiver) {
  if (auto ctx = context(0); ctx && ctx->isInProcoess_v2 == 1) {
    SORV_LOG(1, "login in process, refused");
    return kSorvCodeBusy;
  }
  if (account.empty()) {
    SORV_LOG(1, "no account, refused");
    return kSorvCodeNoAccount;
  }
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    auto ctx = context(0);
    ctx->setFromQueue(from);
    ctx->setLoginUserAccount(SorvSdk::trim(account));
    ctx->dwLoginAppid = forAppid;
    ctx->dwLoginBitmap = bitmap;
    ctx->setOtherAppids(otherNum, otherList);
    chooseReceiver(*ctx, receiver);
    const auto list = ctx->otherAppids();
    const int32_t code = sdk_->loginByExchangeSig(*ctx->loginUserAccount(), byAppid, forAppid, bitmap,
                                                  static_cast<uint32_t>(list.size()), list.data());
    if (code == 0) {
      ctx->isInProcoess_v2 = 1;
    } else {
      ++dwFailedCount_;
    }
    return code;
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t byAppid,
                                                       uint32_t forAppid, uint32_t bitmap, uint32_t otherNum,
                                                       const uint32_t* otherList, const Receiver& receiver,
                                                       int32_t* tag) {
  if (account.empty()) {
    SORV_LOG(1, "no account, refused");
    return kSorvCodeNoAccount;
  }
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    int32_t chosen = 0;
    const int32_t code =
        sdk_->loginByExchangeSig(SorvSdk::trim(account), byAppid, forAppid, bitmap, otherNum, otherList, &chosen);
    if (code != 0) {
      ++dwFailedCount_;
      return code;
    }
    if (tag) *tag = chosen;
    markStarted(chosen, from, account, forAppid, bitmap, otherNum, otherList, receiver);
    return code;
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       uint32_t otherNum, const uint32_t* otherList,
                                                       const Receiver& receiver) {
  return getUserSigAndBasicInfoByExchage_v2(account, 0, appid, bitmap, otherNum, otherList, receiver);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       const Receiver& receiver) {
  return getUserSigAndBasicInfoByExchage_v2(account, 0, appid, bitmap, 0, nullptr, receiver);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       const Receiver& receiver, int32_t* tag) {
  return getUserSigAndBasicInfoByExchage_v2(account, 0, appid, bitmap, 0, nullptr, receiver, tag);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByPxr_v2(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2,
                                                   const std::string& account, uint32_t appid, uint32_t bitmap,
                                                   uint32_t otherNum, const uint32_t* otherList,
                                                   const Receiver& receiver) {
  if (auto ctx = context(0); ctx && ctx->isInProcoess_v2 == 1) return kSorvCodeBusy;
  if (account.empty()) {
    SORV_LOG(1, "Input error, userAccount=nil!");
    return kSorvCodeNoAccount;
  }
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
  return startTagless(account, appid, bitmap, otherNum, otherList, receiver, [&](SorvelCustomDataForV2& ctx) {
    const auto list = ctx.otherAppids();
    return sdk_->loginByExchangeSig(tgt, d2, *ctx.loginUserAccount(), appid, bitmap,
                                    static_cast<uint32_t>(list.size()), list.data());
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByPxr_v2(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2,
                                                   const std::string& account, uint32_t appid, uint32_t bitmap,
                                                   uint32_t otherNum, const uint32_t* otherList,
                                                   const Receiver& receiver, int32_t* tag) {
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    int32_t chosen = 0;
    const int32_t code =
        sdk_->loginByExchangeSig(tgt, d2, SorvSdk::trim(account), appid, bitmap, otherNum, otherList, &chosen);
    if (code != 0) {
      ++dwFailedCount_;
      return code;
    }
    if (tag) *tag = chosen;
    markStarted(chosen, from, account, appid, bitmap, otherNum, otherList, receiver);
    return code;
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByJump_v2(const Bytes& jumpBuff, const std::string& account,
                                                    uint32_t appid, uint32_t bitmap, uint32_t otherNum,
                                                    const uint32_t* otherList, const Receiver& receiver) {
  if (auto ctx = context(0); ctx && ctx->isInProcoess_v2 == 1) return kSorvCodeBusy;
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
  return startTagless(account, appid, bitmap, otherNum, otherList, receiver, [&](SorvelCustomDataForV2& ctx) {
    const auto list = ctx.otherAppids();
    return sdk_->loginByExchangeSig(jumpBuff, *ctx.loginUserAccount(), appid, bitmap,
                                    static_cast<uint32_t>(list.size()), list.data());
  });
}

namespace {
void logOpenBitmap(uint32_t byAppid, uint32_t bitmap) {
  if (bitmap != SorvSdk_v2::kGetOpenKey && bitmap != SorvSdk_v2::kGetToken)
    SORV_LOG(1, "tagopen dwBitmap: 0x%x != SORV_GET_OPENKEY && != SORV_GET_TOKEN", bitmap);
  SORV_LOG(2, "tagopen byAppid: 0x%x dwBitmap: 0x%x", byAppid, bitmap);
}
}  // namespace

int32_t SorvSdk_v2::getOpenSig_v2(const std::string& account, uint32_t byAppid, uint32_t openAppid, uint32_t bitmap,
                                  const Receiver& receiver) {
  logOpenBitmap(byAppid, bitmap);
  onRunQueue([&] { sdk_->setLoginSubAppid(openAppid); });
  return getUserSigAndBasicInfoByExchage_v2(account, byAppid, kOpenPlatformForAppid, bitmap, 0, nullptr, receiver);
}

int32_t SorvSdk_v2::getOpenSig_v2(const std::string& account, uint32_t byAppid, uint32_t openAppid, uint32_t bitmap,
                                  const Receiver& receiver, int32_t* tag) {
  logOpenBitmap(byAppid, bitmap);
  onRunQueue([&] { sdk_->setLoginSubAppid(openAppid); });
  return getUserSigAndBasicInfoByExchage_v2(account, byAppid, kOpenPlatformForAppid, bitmap, 0, nullptr, receiver,
                                            tag);
}

}  // namespace sorvel
