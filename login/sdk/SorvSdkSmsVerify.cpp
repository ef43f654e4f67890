// SMS steps: the device-lock code and the SMS-verify login (account, code refresh, code).
#include "login/sdk/SorvSdk.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdkDetail.h"

namespace sorvel {

using namespace sdk_detail;

// ---------------------------------------------------------------------------------------------
// SMS steps

int32_t SorvSdk::refreshSmsCode(const std::string&, uint32_t smsAppid, int32_t tag) {
  // The account argument is not used; the tag alone says which login is meant. The first callback
  // puts the app id into that process's records, the second names the request that carries them.
  return followUp(
      tag,
      [&](UserLoginProcess& p) {
        auto record = std::make_shared<SorvTlv_0x17a>();
        record->dwSmsAppId = smsAppid;
        p.addBasicTlv(record);
      },
      [](UserLoginProcess& p) { return p.refreshSmsCode(); });
}

int32_t SorvSdk::checkSmsCodeAndLogin(const std::string&, const std::string& code, int32_t tag) {
  return followUp(
      tag,
      [&](UserLoginProcess& p) {
        auto record = std::make_shared<SorvTlv_0x17c>();
        record->sSmsCode = code;
        p.addBasicTlv(record);
        const bool prepared = negotiateSecGUID(p);
        SORV_LOG(3, "negotiateSecGUID: %d", prepared ? 1 : 0);
      },
      [](UserLoginProcess& p) { return p.checkSmsCode(); });
}

// Starting from -1 asks for the default process. The tag that comes back, 0 unless the process was
// busy, is dropped here.
int32_t SorvSdk::checkSmsVerifyLoginAccount(const std::string& phone, uint32_t appid) {
  int32_t tag = -1;
  return checkSmsVerifyLoginAccount(phone, appid, &tag);
}

// The tag goes both ways. With -1 the default process is used and 0 is written back; any other
// value is not looked up but replaced by the index of an empty process. A busy refusal leaves it
// at -1, so the caller can try again with the same variable.
int32_t SorvSdk::checkSmsVerifyLoginAccount(const std::string& phoneIn, uint32_t appid, int32_t* tag) {
  if (!tag) return kSorvCodeBadArgument;
  ProcessPtr process;
  if (*tag == -1) {
    process = userLoginProcessManager_->defaultUserLoginProcess();
    // Not over a request that is out on the same engine.
    if (process->iInProcess == 1) return kSorvCodeBusy;
    *tag = 0;
  } else {
    process = userLoginProcessManager_->emptyUserLoginProcess();
    *tag = process->dwProcessIndex();
  }
  process->setProcessBegin("smsverifylogin");
  const std::string phone = trim(phoneIn);
  process->iLoginState = kSorvStateSmsVerifyAccount;
  auto bits = basicRecord<SorvTlv_0x100>(*process, 0x100);
  bits->dwGetSig = kSorvBitmapBase;
  bits->dwAppID = appid;
  auto record = std::make_shared<SorvTlv_String>(0x112);
  record->sString = phone;
  process->addBasicTlv(record);
  if (sorvelPlatformInfo->lang() != 0) applyLanguage(*process);
  return sendStep(*process, static_cast<uint8_t>(process->checkSmsVerifyLoginAccount()));
}

int32_t SorvSdk::refreshSmsVerifyLoginCode(const std::string&, int32_t tag) {
  auto process = processByTag(tag);
  // A tag without a process gives the same code as a request still out, so the caller cannot tell
  // the two apart.
  if (!process || process->iInProcess == 1) return kSorvCodeBusy;
  process->iLoginState = kSorvStateSmsVerifyRefresh;
  if (sorvelPlatformInfo->lang() != 0) applyLanguage(*process);
  return sendStep(*process, static_cast<uint8_t>(process->refreshSmsVerifyLoginCode()));
}

int32_t SorvSdk::checkSmsVerifyLoginCode(const std::string& account, const std::string& code, int32_t tag) {
  auto process = processByTag(tag);
  if (!process || process->iInProcess == 1) return kSorvCodeBusy;
  // Drawn before the process is touched, so a failure here leaves its state and records as they
  // were.
  const auto random = SorvRandStr(16);
  if (!random) return kSorvCodeBadArgument;  // no secure random bytes: no password is made
  process->iLoginState = kSorvStateSmsVerifyCode;
  auto record = std::make_shared<SorvTlv_0x127>();
  record->msgCode = code;
  // The version and random data of the 0x126 record are handed back in 0x127. Without that record
  // both fields keep their defaults.
  if (auto given = std::dynamic_pointer_cast<SorvTlv_0x126>(process->basicTlvByTag(0x126))) {
    record->wVer = given->wVer;
    record->randData = given->randData;
  }
  process->addBasicTlv(record);
  // The MD5 of the 16 random bytes takes the place of a password hash; nobody typed this password.
  const auto p = SorvelMd5HashBuffer(*random);
  Bytes joined(p.begin(), p.end());
  const uint64_t mUin = sorvelPlatformInfo->ddwSmsVerifyLoginMUin();
  // Appends the number as eight bytes, highest first, whatever the machine's own byte order. 10001
  // (0x2711) adds 00 00 00 00 00 00 27 11, so the second MD5 runs over 16 + 8 = 24 bytes.
  for (int shift = 56; shift >= 0; shift -= 8) joined.push_back(static_cast<uint8_t>(mUin >> shift));
  const auto s = SorvelMd5HashBuffer(joined);
  auto ms2 = std::make_shared<SorvTlv_0x184>();
  ms2->sMS2.assign(s.begin(), s.end());
  process->addBasicTlv(ms2);
  if (sorvelPlatformInfo->lang() != 0) applyLanguage(*process);
  const int32_t result = sendStep(*process, static_cast<uint8_t>(process->checkSmsVerifyLoginCode()));
  if (result == 0) {
    // The new password is kept only once its request is on its way.
    sorvelPlatformInfo->setCSmsVerifyLoginFlag(1);
    sorvelPlatformInfo->setSmsVerifyLoginPhone(trim(account));
    // What is kept is p, the hash before the number was mixed in; s went only into the 0x184
    // record.
    sorvelPlatformInfo->setMVerifyLoginPassWordMd5(Bytes(p.begin(), p.end()));
  }
  return result;
}

}  // namespace sorvel
