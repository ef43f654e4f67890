// The password login requests, and the picture and web-verification steps.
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

int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     uint32_t otherNum, const uint32_t* otherList,
                                                     const Password& pwd, int32_t flag, const Receiver& receiver) {
  if (auto ctx = context(0); ctx && ctx->isInProcoess_v2 == 1) {
    SORV_LOG(1, "login in process, refused");
    return kSorvCodeBusy;
  }
  if (const int32_t refused = checkPasswordArguments(account, flag, pwd)) return refused;
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    auto ctx = context(0);
    ctx->setFromQueue(from);
    ctx->setLoginUserAccount(SorvSdk::trim(account));
    ctx->dwLoginAppid = appid;
    ctx->dwLoginBitmap = bitmap;
    ctx->setOtherAppids(otherNum, otherList);
    chooseReceiver(*ctx, receiver);
    const auto list = ctx->otherAppids();
    const int32_t code = sdk_->loginWithPasswd(*ctx->loginUserAccount(), appid, pwd, bitmap,
                                               static_cast<uint32_t>(list.size()), list.data(), flag);
    if (code == 0) {
      ctx->isInProcoess_v2 = 1;
    } else {
      ++dwFailedCount_;
    }
    return code;
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     uint32_t otherNum, const uint32_t* otherList,
                                                     const Password& pwd, int32_t flag, const Receiver& receiver,
                                                     int32_t* tag) {
  if (const int32_t refused = checkPasswordArguments(account, flag, pwd)) return refused;
  if (const int32_t refused = checkOtherAppids(otherNum)) return refused;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    int32_t chosen = 0;
    const int32_t code = sdk_->loginWithPasswd(SorvSdk::trim(account), appid, pwd, bitmap, otherNum, otherList, flag,
                                               &chosen);
    if (code != 0) {
      ++dwFailedCount_;
      return code;
    }
    if (tag) *tag = chosen;
    markStarted(chosen, from, account, appid, bitmap, otherNum, otherList, receiver);
    return code;
  });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     const Password& pwd, int32_t flag, const Receiver& receiver) {
  return getUserSigAndBasicInfoByLogin_v2(account, appid, bitmap, 0, nullptr, pwd, flag, receiver);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     const Password& pwd, int32_t flag, const Receiver& receiver,
                                                     int32_t* tag) {
  return getUserSigAndBasicInfoByLogin_v2(account, appid, bitmap, 0, nullptr, pwd, flag, receiver, tag);
}

int32_t SorvSdk_v2::loginWithPasswd_v2(const std::string& account, const Password& pwd, int32_t flag,
                                       const Receiver& receiver) {
  // The account test too: the main object's first act is to remember the account.
  if (const int32_t refused = checkPasswordArguments(account, flag, pwd)) return refused;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    auto ctx = context(0);
    ctx->setFromQueue(from);
    ctx->setLoginUserAccount(SorvSdk::trim(account));
    chooseReceiver(*ctx, receiver);
    const auto list = ctx->otherAppids();
    return sdk_->loginWithPasswd(*ctx->loginUserAccount(), ctx->dwLoginAppid, pwd, ctx->dwLoginBitmap,
                                 static_cast<uint32_t>(list.size()), list.data(), flag);
  });
}

// ---------------------------------------------------------------------------------------------
// Picture and web verification

int32_t SorvSdk_v2::refreshPictureData_v2(const Receiver& receiver, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return kSorvCodeBusy;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    ctx->setFromQueue(from);
    chooseReceiver(*ctx, receiver);
    return sdk_->refreshPictureData(ctx->loginUserAccount().value_or(""), tag);
  });
}

int32_t SorvSdk_v2::checkPictureAndLogin_v2(const std::string& code, const Receiver& receiver, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return kSorvCodeBusy;
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    ctx->setFromQueue(from);
    chooseReceiver(*ctx, receiver);
    return sdk_->checkPictureAndLogin(ctx->loginUserAccount().value_or(""), code, tag);
  });
}

int32_t SorvSdk_v2::checkWebVerifyAndLogin_v2(const Bytes& sig, const Receiver& receiver, int32_t tag) {
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->checkWebVerifyAndLogin(a, sig, tag); });
}

}  // namespace sorvel
