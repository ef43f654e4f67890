// The password login requests, and the picture and web-verification steps.
#include "login/sdk/SorvSdk_v2.h"

#include <algorithm>
#include <mutex>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdk_v2Detail.h"

namespace sorvel {

using namespace sdk_v2_detail;

// Tagless form. The start block takes the account and the further app ids back from the context,
// so both must already be stored there when startTagless calls it; the dereference of
// loginUserAccount() depends on that.
int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     uint32_t otherNum, const uint32_t* otherList, const Password& pwd,
                                                     int32_t flag, const Receiver& receiver) {
  const StartArgs args{account, appid, bitmap, otherNum, otherList};
  return startTagless(
      args, receiver, [&] { return passwordChecks(account, flag, pwd, otherNum); },
      [&](SorvelCustomDataForV2& ctx) {
        // A named local, so the size and the pointer passed below describe the same list and stay
        // valid for the whole call.
        const auto list = ctx.otherAppids();
        return sdk_->loginWithPasswd(*ctx.loginUserAccount(), appid, pwd, bitmap, static_cast<uint32_t>(list.size()),
                                     list.data(), flag);
      });
}

// Tagged form. The start block here gets no context, so it trims the account itself and passes the
// caller's otherNum and otherList straight through; that array must stay readable until
// startTagged has run the block.
int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     uint32_t otherNum, const uint32_t* otherList, const Password& pwd,
                                                     int32_t flag, const Receiver& receiver, int32_t* tag) {
  const StartArgs args{account, appid, bitmap, otherNum, otherList};
  return startTagged(
      args, receiver, tag, [&] { return passwordChecks(account, flag, pwd, otherNum); },
      [&](int32_t* chosen) {
        return sdk_->loginWithPasswd(SorvSdk::trim(account), appid, pwd, bitmap, otherNum, otherList, flag, chosen);
      });
}

// Short form without further app ids: a count of 0 goes with the null list, so the pointer has
// nothing to offer and the full tagless form does the work.
int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     const Password& pwd, int32_t flag, const Receiver& receiver) {
  return getUserSigAndBasicInfoByLogin_v2(account, appid, bitmap, 0, nullptr, pwd, flag, receiver);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                     const Password& pwd, int32_t flag, const Receiver& receiver,
                                                     int32_t* tag) {
  return getUserSigAndBasicInfoByLogin_v2(account, appid, bitmap, 0, nullptr, pwd, flag, receiver, tag);
}

// Takes no app id or bitmap: both, and the further app ids, come from what context 0 already
// holds. That context must therefore have been filled before this call.
int32_t SorvSdk_v2::loginWithPasswd_v2(const std::string& account, const Password& pwd, int32_t flag,
                                       const Receiver& receiver) {
  // The account test too: the main object's first act is to remember the account.
  if (const int32_t refused = checkPasswordArguments(account, flag, pwd)) return refused;
  // Taken before entering runOnQueue, because inside the block the current queue would be the run
  // queue and not the caller's.
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    auto ctx = context(0);
    ctx->setFromQueue(from);
    // Must come before the login call below, which reads the trimmed account back from the
    // context.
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
  // The caller names the request by tag alone; followUp supplies the string that the main object
  // takes as its first argument. The next two methods work the same way.
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->refreshPictureData(a, tag); });
}

int32_t SorvSdk_v2::checkPictureAndLogin_v2(const std::string& code, const Receiver& receiver, int32_t tag) {
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->checkPictureAndLogin(a, code, tag); });
}

// The signature goes on as raw bytes, unchanged, under the same tag that followUp used to find the
// request.
int32_t SorvSdk_v2::checkWebVerifyAndLogin_v2(const Bytes& sig, const Receiver& receiver, int32_t tag) {
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->checkWebVerifyAndLogin(a, sig, tag); });
}

}  // namespace sorvel
