// The ticket-exchange requests: by stored ticket, open-platform tickets, TGT and D2, jump buffer.
#include "login/sdk/SorvSdk_v2.h"

#include <algorithm>
#include <mutex>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdk_v2Detail.h"

namespace sorvel {

using namespace sdk_v2_detail;

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t byAppid, uint32_t forAppid,
                                                       uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList,
                                                       const Receiver& receiver) {
  // The context keeps forAppid as its app id; byAppid is not stored and only goes into the call
  // below. StartArgs holds a reference to the account and the bare list pointer, which is enough
  // because the request runs synchronously, before this method returns.
  const StartArgs args{account, forAppid, bitmap, otherNum, otherList};
  // The checks run in order: an empty account gives 22 even when there are also too many further
  // app ids, which alone would give 16.
  return startTagless(
      args, receiver, [&] { return exchangeChecks(account, otherNum, "no account, refused"); },
      [&](SorvelCustomDataForV2& ctx) {
        // startTagless has already put the arguments into the default context, so account and list
        // are read back from there. The local list keeps the storage behind data() alive during
        // the call, and its size is passed rather than otherNum, so count and pointer always
        // match.
        const auto list = ctx.otherAppids();
        return sdk_->loginByExchangeSig(*ctx.loginUserAccount(), byAppid, forAppid, bitmap,
                                        static_cast<uint32_t>(list.size()), list.data());
      });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t byAppid, uint32_t forAppid,
                                                       uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList,
                                                       const Receiver& receiver, int32_t* tag) {
  const StartArgs args{account, forAppid, bitmap, otherNum, otherList};
  // No context can be read here, because the process is only chosen inside loginByExchangeSig,
  // which writes its tag to `chosen`. So the account is trimmed on the spot and the caller's list
  // is passed directly; startTagged fills the context once the request was sent.
  return startTagged(
      args, receiver, tag, [&] { return exchangeChecks(account, otherNum, "no account, refused"); },
      [&](int32_t* chosen) {
        return sdk_->loginByExchangeSig(SorvSdk::trim(account), byAppid, forAppid, bitmap, otherNum, otherList, chosen);
      });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       uint32_t otherNum, const uint32_t* otherList,
                                                       const Receiver& receiver) {
  // The extra 0 in second place is the by-app id. It also makes this a seven-argument call ending
  // in a receiver, which selects the full tagless form.
  return getUserSigAndBasicInfoByExchage_v2(account, 0, appid, bitmap, otherNum, otherList, receiver);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       const Receiver& receiver) {
  // A count of 0 goes with the null list, so there are no further app ids to read.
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
  const StartArgs args{account, appid, bitmap, otherNum, otherList};
  // Same frame as the stored-ticket exchange, but the caller supplies both tickets and there is no
  // by-app id. The refusal text only changes the log; the code is still 22.
  return startTagless(
      args, receiver, [&] { return exchangeChecks(account, otherNum, "Input error, userAccount=nil!"); },
      [&](SorvelCustomDataForV2& ctx) {
        const auto list = ctx.otherAppids();
        return sdk_->loginByExchangeSig(tgt, d2, *ctx.loginUserAccount(), appid, bitmap,
                                        static_cast<uint32_t>(list.size()), list.data());
      });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByPxr_v2(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2,
                                                   const std::string& account, uint32_t appid, uint32_t bitmap,
                                                   uint32_t otherNum, const uint32_t* otherList,
                                                   const Receiver& receiver, int32_t* tag) {
  const StartArgs args{account, appid, bitmap, otherNum, otherList};
  // Only the number of further app ids is checked before a process is chosen, so 16 is the one
  // code these checks can give.
  return startTagged(
      args, receiver, tag, [&] { return checkOtherAppids(otherNum); },
      [&](int32_t* chosen) {
        return sdk_->loginByExchangeSig(tgt, d2, SorvSdk::trim(account), appid, bitmap, otherNum, otherList, chosen);
      });
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoByJump_v2(const Bytes& jumpBuff, const std::string& account, uint32_t appid,
                                                    uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList,
                                                    const Receiver& receiver) {
  const StartArgs args{account, appid, bitmap, otherNum, otherList};
  // Runs on the default process, so it is refused with 6 while another request is in flight there.
  // The buffer is handed on unread; here only the further app ids are checked.
  return startTagless(
      args, receiver, [&] { return checkOtherAppids(otherNum); },
      [&](SorvelCustomDataForV2& ctx) {
        const auto list = ctx.otherAppids();
        return sdk_->loginByExchangeSig(jumpBuff, *ctx.loginUserAccount(), appid, bitmap,
                                        static_cast<uint32_t>(list.size()), list.data());
      });
}

namespace {
void logOpenBitmap(uint32_t byAppid, uint32_t bitmap) {
  // The comparison is for equality, not for a set bit: 0x4000 or 0x8000 alone passes quietly,
  // while both together, 0xC000, match neither and are logged. Nothing is refused, and the request
  // goes on with the bitmap as given.
  if (bitmap != SorvSdk_v2::kGetOpenKey && bitmap != SorvSdk_v2::kGetToken)
    SORV_LOG(1, "tagopen dwBitmap: 0x%x != SORV_GET_OPENKEY && != SORV_GET_TOKEN", bitmap);
  SORV_LOG(2, "tagopen byAppid: 0x%x dwBitmap: 0x%x", byAppid, bitmap);
}
}  // namespace

int32_t SorvSdk_v2::getOpenSig_v2(const std::string& account, uint32_t byAppid, uint32_t openAppid, uint32_t bitmap,
                                  const Receiver& receiver) {
  logOpenBitmap(byAppid, bitmap);
  // The exchange has no parameter for the open app's id, so it is set on the main login object
  // first, as its own run-queue step, to be in place when the exchange starts. Called from the run
  // queue, this step is refused, and the exchange below then returns 6.
  onRunQueue([&] { sdk_->setLoginSubAppid(openAppid); });
  // The context's app id becomes kOpenPlatformForAppid, not openAppid, which travels only as the
  // sub app id set above.
  return getUserSigAndBasicInfoByExchage_v2(account, byAppid, kOpenPlatformForAppid, bitmap, 0, nullptr, receiver);
}

int32_t SorvSdk_v2::getOpenSig_v2(const std::string& account, uint32_t byAppid, uint32_t openAppid, uint32_t bitmap,
                                  const Receiver& receiver, int32_t* tag) {
  logOpenBitmap(byAppid, bitmap);
  // Set before the process is chosen, and on the main object rather than on a tag, so it is not
  // tied to the process this request gets.
  onRunQueue([&] { sdk_->setLoginSubAppid(openAppid); });
  return getUserSigAndBasicInfoByExchage_v2(account, byAppid, kOpenPlatformForAppid, bitmap, 0, nullptr, receiver, tag);
}

}  // namespace sorvel
