// The SMS requests: the SMS-verify login and the device-lock code.
#include "login/sdk/SorvSdk_v2.h"

#include <algorithm>
#include <mutex>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdk_v2Detail.h"

namespace sorvel {

using namespace sdk_v2_detail;

namespace {
// The stored SMS-verify digest, when the SMS-verify state is complete.
std::optional<SorvSdk_v2::Bytes> smsVerifyDigest(const std::string& account) {
  const auto md5 = sorvelPlatformInfo->mVerifyLoginPassWordMd5();
  const uint8_t flag = sorvelPlatformInfo->cSmsVerifyLoginFlag();
  // All three parts must hold: a flag of exactly 1, a digest present and a digest not empty. A
  // stored digest with flag 0 is therefore refused. The account plays no part in the decision and
  // appears only in the log.
  if (flag == 1 && md5 && !md5->empty()) return md5;
  SORV_LOG(1, "Phone err %s vs %s, flag %u lenth %u", account.c_str(),
           sorvelPlatformInfo->SmsVerifyLoginPhone().value_or("(null)").c_str(), flag,
           static_cast<unsigned>(md5 ? md5->size() : 0));
  return std::nullopt;
}
}  // namespace

// Last step of the SMS-verify login: the stored digest takes the password's place in the ordinary
// password login, and kSorvFlagSmsVerify marks it as such. An incomplete state returns
// kSorvCodeBusy before anything is sent.
int32_t SorvSdk_v2::getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid,
                                                                 uint32_t bitmap, uint32_t otherNum,
                                                                 const uint32_t* otherList, const Receiver& receiver) {
  const auto md5 = smsVerifyDigest(account);
  if (!md5) return kSorvCodeBusy;
  // Has to be finished before the login below starts. The trimmed account matches the form the
  // password login works with.
  onRunQueue([&] { sorvelPlatformInfo->clearNameToUin(SorvSdk::trim(account)); });
  SORV_LOG(2, "login usercount %s ddwMUin %llu.", account.c_str(),
           static_cast<unsigned long long>(sorvelPlatformInfo->ddwSmsVerifyLoginMUin()));
  return getUserSigAndBasicInfoByLogin_v2(account, appid, bitmap, otherNum, otherList, *md5, kSorvFlagSmsVerify,
                                          receiver);
}

// Same login with a tag reported back; the digest test again comes first, so on kSorvCodeBusy the
// tag is left untouched.
int32_t SorvSdk_v2::getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid,
                                                                 uint32_t bitmap, uint32_t otherNum,
                                                                 const uint32_t* otherList, const Receiver& receiver,
                                                                 int32_t* tag) {
  const auto md5 = smsVerifyDigest(account);
  if (!md5) return kSorvCodeBusy;
  // The digest is password-equivalent: its length only.
  SORV_LOG(2, "login usercount %s ddwMUin %llu   Md5: %s", account.c_str(),
           static_cast<unsigned long long>(sorvelPlatformInfo->ddwSmsVerifyLoginMUin()), SorvRedacted(*md5).c_str());
  return getUserSigAndBasicInfoByLogin_v2(account, appid, bitmap, otherNum, otherList, *md5, kSorvFlagSmsVerify,
                                          receiver, tag);
}

// Short form without further app ids; the tagged overload after it does the same.
int32_t SorvSdk_v2::getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid,
                                                                 uint32_t bitmap, const Receiver& receiver) {
  return getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(account, appid, bitmap, 0, nullptr, receiver);
}

int32_t SorvSdk_v2::getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid,
                                                                 uint32_t bitmap, const Receiver& receiver,
                                                                 int32_t* tag) {
  return getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(account, appid, bitmap, 0, nullptr, receiver, tag);
}

int32_t SorvSdk_v2::checkSmsVerifyLoginAccount_v2(const std::string& phone, uint32_t appid, const Receiver& receiver) {
  // The step keeps the context's bitmap and further app ids for the password login that follows.
  const StartArgs args{phone, appid, std::nullopt};
  // No argument checks are passed, unlike the password login. The block ignores the context it is
  // given and hands over the phone text exactly as received.
  return startTagless(args, receiver, nullptr,
                      [&](SorvelCustomDataForV2&) { return sdk_->checkSmsVerifyLoginAccount(phone, appid); });
}

int32_t SorvSdk_v2::checkSmsVerifyLoginAccount_v2(const std::string& phone, uint32_t appid, const Receiver& receiver,
                                                  int32_t* tag) {
  // The tag is required here, not optional as in the provider starts: it is dereferenced below to
  // find the context.
  if (!tag) return kSorvCodeBadArgument;
  // Read on the caller's side of the queue switch; inside the block it would be the run queue.
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    const int32_t code = sdk_->checkSmsVerifyLoginAccount(phone, appid, tag);
    // The queue, account and receiver are stored even when the step was refused; only the
    // in-flight mark depends on the code.
    if (auto ctx = context(*tag)) {
      // In flight only when sent: a refused step must not leave the slot busy.
      if (code == 0) ctx->isInProcoess_v2 = 1;
      ctx->setFromQueue(from);
      // Kept so that later steps can find the account by tag: the two methods below take a tag and
      // no phone number.
      ctx->setLoginUserAccount(phone);
      chooseReceiver(*ctx, receiver);
    }
    return code;
  });
}

// Relies on followUp to supply the first argument from the tag, so the tag must be the one
// reported by the check above.
int32_t SorvSdk_v2::refreshSmsVerifyLoginCode_v2(const Receiver& receiver, int32_t tag) {
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->refreshSmsVerifyLoginCode(a, tag); });
}

int32_t SorvSdk_v2::checkSmsVerifyLoginCode_v2(const std::string& code, const Receiver& receiver, int32_t tag) {
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->checkSmsVerifyLoginCode(a, code, tag); });
}

// ---------------------------------------------------------------------------------------------
// The device-lock SMS code

int32_t SorvSdk_v2::refreshSmsCode_v2(uint32_t smsAppid, const Receiver& receiver, int32_t tag) {
  // The app id for the SMS comes from the caller on each call, while the first argument still
  // comes through followUp.
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->refreshSmsCode(a, smsAppid, tag); });
}

// The code is passed on as typed, without trimming or a length test.
int32_t SorvSdk_v2::checkSmsCodeAndLogin_v2(const std::string& code, const Receiver& receiver, int32_t tag) {
  return followUp(tag, receiver, [&](const std::string& a) { return sdk_->checkSmsCodeAndLogin(a, code, tag); });
}

}  // namespace sorvel
