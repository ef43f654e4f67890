// The password login and its picture and web-verification steps.
#include "login/sdk/SorvSdk.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "login/core/ErrorLogReport.h"
#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdkDetail.h"

namespace sorvel {

using namespace sdk_detail;

namespace {

// Length of `text` in UTF-16 units, and the byte length of its first `units` units, never ending
// inside a character.
size_t utf16Length(const std::string& text) {
  // The lead byte alone gives the length of a character. Those of four bytes lie outside the basic
  // plane and take two UTF-16 units, the rest take one: "a", "é" and an emoji are 1 + 2 + 4 = 7
  // bytes but 1 + 1 + 2 = 4 units.
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}
std::string cutToUtf16Units(const std::string& text, size_t maxUnits) {
  size_t units = 0, i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const size_t u = len == 4 ? 2 : 1;
    // A character that does not fit whole is left out. After 15 letters with a limit of 16, an
    // emoji would need units 16 and 17, so the cut falls before it.
    if (units + u > maxUnits) break;
    units += u;
    // A last character with missing bytes would step past the end, so the index is held to the
    // text size.
    i = std::min(text.size(), i + len);
  }
  return text.substr(0, i);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Password login

int32_t SorvSdk::loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd, uint32_t bitmap,
                                 int32_t flag) {
  // Runs on the shared default process, so no tag is needed to find it again.
  return startPasswordLogin(*userLoginProcessManager_->defaultUserLoginProcess(), account, appid, passwd, bitmap, flag,
                            0);
}

// Takes a separate process for this login. The caller gets its index only on success, and on
// failure the process is given back at once.
int32_t SorvSdk::loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd, uint32_t bitmap,
                                 int32_t flag, int32_t* tag) {
  auto process = userLoginProcessManager_->emptyUserLoginProcess();
  const int32_t code = startPasswordLogin(*process, account, appid, passwd, bitmap, flag, 0);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  if (code != 0) process->isInUse = false;
  return code;
}

int32_t SorvSdk::loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd, uint32_t bitmap,
                                 uint32_t otherNum, const uint32_t* otherList, int32_t flag) {
  auto process = userLoginProcessManager_->defaultUserLoginProcess();
  // Repeats the test in startPasswordLogin, because storing the list below would otherwise replace
  // the app ids of a login still under way.
  if (process->iInProcess == 1 ||
      (process->iLoginState != kSorvStateIdle && process->iLoginState != kSorvStateSmsVerifyCode))
    return kSorvCodeBusy;
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  return startPasswordLogin(*process, account, appid, passwd, bitmap, flag, 0);
}

// Combines the separate process with extra app ids. There is no busy test before the list is
// stored, as the process was just taken for this call; startPasswordLogin still makes its own.
int32_t SorvSdk::loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd, uint32_t bitmap,
                                 uint32_t otherNum, const uint32_t* otherList, int32_t flag, int32_t* tag) {
  auto process = userLoginProcessManager_->emptyUserLoginProcess();
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  const int32_t code = startPasswordLogin(*process, account, appid, passwd, bitmap, flag, 0);
  if (code == 0 && tag) *tag = process->dwProcessIndex();
  if (code != 0) process->isInUse = false;
  return code;
}

// Continues on the process the tag names instead of taking a new one. An unknown tag is answered
// with the busy code.
int32_t SorvSdk::loginBySmsVerifyLogin(const std::string& account, uint32_t appid, const Password& passwd,
                                       uint32_t bitmap, int32_t flag, int32_t tag) {
  auto process = processByTag(tag);
  if (!process) return kSorvCodeBusy;
  return startPasswordLogin(*process, account, appid, passwd, bitmap, flag, 0);
}

int32_t SorvSdk::loginBySmsVerifyLogin(const std::string& account, uint32_t appid, const Password& passwd,
                                       uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList, int32_t flag,
                                       int32_t tag) {
  auto process = processByTag(tag);
  if (!process) return kSorvCodeBusy;
  // The state that waits for an SMS code is let through along with idle, since this login is the
  // step that follows it.
  if (process->iInProcess == 1 ||
      (process->iLoginState != kSorvStateIdle && process->iLoginState != kSorvStateSmsVerifyCode))
    return kSorvCodeBusy;
  const std::vector<uint32_t> list(otherList, otherList ? otherList + otherNum : otherList);
  process->setOtherAppidList(&list, otherNum, kSorvOtherAppidBitmap);
  // The 1 means that setProcessBegin is not called again for this process.
  return startPasswordLogin(*process, account, appid, passwd, bitmap, flag, 1);
}

// Carries out each password login: check, keep the inputs in the process, find the account's
// store, fill in the request, send. A name without a known number leaves the path early to ask for
// the number. The inputs are kept first because sendPasswordLogin reads the password back from the
// process, not from the argument.
int32_t SorvSdk::startPasswordLogin(UserLoginProcess& process, const std::string& accountIn, uint32_t appid,
                                    const Password& passwd, uint32_t bitmap, int32_t flag, int32_t from) {
  const std::string account = trim(accountIn);
  // Class test and guard come before any side effect: a refused start changes nothing.
  if (const int32_t refused = passwordClassRefusal(flag, passwd)) return refused;
  if ((process.iLoginState != kSorvStateIdle && process.iLoginState != kSorvStateSmsVerifyCode) ||
      process.iInProcess == 1)
    return kSorvCodeBusy;

  if (!sorvelPlatformInfo->setLastLoginUserAccount(account)) SORV_LOG(1, "last login account write failed");
  // Written as 1 or 0 each time, so a flag left by an earlier SMS login does not carry over.
  contextOf(process)->cSmsVerifyLoginFlag = flag == kSorvFlagSmsVerify ? 1 : 0;
  if (from == 0) process.setProcessBegin("login", flag == kSorvFlagPwdSig ? 2 : 1, account);
  keepPasswordLogin(process, account, appid, passwd, bitmap, flag);

  auto store = passwordStore(process, account);
  // No store means that the account is a name whose number is unknown, so this round sends the
  // number request instead of the login.
  if (!store) return askNumberOfName(process, appid, bitmap);
  const uint32_t uin = store->userUin();
  process.setPkgHeadUin(uin);
  process.setSrcAppid(appid, process.dwTmpSubAppid, appid, process.dwTmpSubAppid);
  setBitmap(process, bitmap, appid);
  setFaceTypeIfNeeded(process, appid);
  if (sorvelPlatformInfo->lang() != 0) applyLanguage(process);
  applySKeyDomains(process);
  applyLocalDA1(process, uin);
  process.iLoginState = kSorvStatePasswd;
  return sendPasswordLogin(process, *store, appid, flag);
}

// Matches the kind of password to the flag: text for the text flag, at least 16 bytes for the MD5
// and SMS flags, and bytes or nothing for other flags. Later code calls std::get on the variant
// without testing it again, so this must run first.
int32_t SorvSdk::passwordClassRefusal(int32_t flag, const Password& passwd) {
  const bool textFlag = flag == kSorvFlagPasswdText;
  const bool md5Flag = flag == kSorvFlagPasswdMd5 || flag == kSorvFlagSmsVerify;
  if (textFlag && std::holds_alternative<Bytes>(passwd)) return kSorvCodeBadArgument;
  if (!textFlag && std::holds_alternative<std::string>(passwd)) return kSorvCodeBadArgument;
  if ((textFlag || md5Flag) && std::holds_alternative<std::monostate>(passwd)) return kSorvCodeBadArgument;
  // The tests above leave Bytes as the only kind possible here, so std::get cannot throw. The size
  // matters because sendPasswordLogin copies 16 bytes without a check of its own.
  if (md5Flag && std::get<Bytes>(passwd).size() < 16) return kSorvCodeBadArgument;
  return 0;
}

// Stores the login's inputs in the process, where later steps read them.
void SorvSdk::keepPasswordLogin(UserLoginProcess& process, const std::string& account, uint32_t appid,
                                const Password& passwd, uint32_t bitmap, int32_t flag) {
  process.iLoginState = kSorvStatePasswd;
  Password password = passwd;
  if (flag == kSorvFlagPasswdText) {
    const auto& text = std::get<std::string>(passwd);
    // Text passwords are limited to 16 UTF-16 units. The cut text is what gets stored and hashed,
    // so a password of 20 ASCII letters logs in with its first 16.
    if (utf16Length(text) > 16) password = cutToUtf16Units(text, 16);
  }
  process.setTmpUserAccount(account);
  if (auto log = ErrorLogReport::singleton()) log->setUserAccount(account);
  process.setTmpUserPasswd(password);
  process.dwTmpAppid = appid;
  process.dwTmpByAppid = appid;
  process.tmpflag = static_cast<uint32_t>(flag);
  process.dwTmpBitmap = bitmap;
}

// Returns the ticket store for the account, creating it when needed. Null has one meaning only: a
// name whose number is not known yet.
std::shared_ptr<MemUserAppidSig> SorvSdk::passwordStore(UserLoginProcess& process, const std::string& account) {
  std::shared_ptr<MemUserAppidSig> store;
  if (!isNameAccount(account)) {
    store = storeOf(account);
    if (!store) {
      store = initMemUserAppidSig();
      sorvelPlatformInfo->sigDictionary()[account] = store;
    }
    // Set on a found store too, so that its number agrees with the key it is filed under.
    store->setUserUin(leadingNumber(account));
    return store;
  }
  // The name is added before the number is looked up, so the process holds it both for the login
  // and for the number request.
  auto name = std::make_shared<SorvTlv_String>(0x112);
  name->sString = account;
  process.addBasicTlv(name);
  const auto number = numberTextOf(account);
  if (!number) return nullptr;
  store = storeOf(*number);
  // A name shares the store of its number, so tickets saved under either form of the account are
  // found by both.
  if (!store) {
    store = initMemUserAppidSig();
    store->setUserUin(leadingNumber(*number));
    sorvelPlatformInfo->sigDictionary()[*number] = store;
  }
  return store;
}

// Sends the name-to-number request in place of the login. The packet head carries 0 since no
// number is known, and the state is changed so that the process is no longer marked as a password
// login.
int32_t SorvSdk::askNumberOfName(UserLoginProcess& process, uint32_t appid, uint32_t bitmap) {
  process.iLoginState = kSorvStateNameToUin;
  process.setPkgHeadUin(0);
  process.setSrcAppid(appid, process.dwTmpSubAppid, appid, process.dwTmpSubAppid);
  setBitmap(process, bitmap, appid);
  if (sorvelPlatformInfo->lang() != 0) applyLanguage(process);
  const int32_t code = returnValue(static_cast<uint8_t>(process.nameToUin()), process);
  if (code != 0) return startFailed(process, "login", code);
  return code;
}

// Builds the credential in one of two ways and sends the login. With a password or digest it is
// generated afresh; with other flags it is decoded from a saved password ticket.
int32_t SorvSdk::sendPasswordLogin(UserLoginProcess& process, MemUserAppidSig& store, uint32_t appid, int32_t flag) {
  const uint32_t uin = store.userUin();
  const Password password = process.tmpUserPasswd();
  std::optional<std::array<uint8_t, 16>> md5;
  if (flag == kSorvFlagPasswdText) {
    // The digest keeps the shipped bytes: the UTF-8 text over as many bytes as it has UTF-16 units
    // (the server's stored digest may have been made the same way).
    const auto& text = std::get<std::string>(password);
    // For ASCII text both lengths agree and the whole text is hashed. "é1" has 3 bytes but 2
    // units, so only the two bytes of "é" count. The minimum guards broken text, where a lone
    // four-byte lead is 1 byte but 2 units.
    const size_t n = std::min(text.size(), utf16Length(text));
    md5 = SorvelMd5HashBuffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), n));
  } else if (flag == kSorvFlagPasswdMd5 || flag == kSorvFlagSmsVerify) {
    std::array<uint8_t, 16> d{};
    // passwordClassRefusal has made sure of 16 bytes; anything after them is ignored.
    std::memcpy(d.data(), std::get<Bytes>(password).data(), 16);
    md5 = d;
  }
  std::optional<Bytes> noPicSig;
  if (md5) {
    // An object already in the process is filled again, and a new one is made and attached only
    // when there is none.
    auto tgtgt = process.tmpTGTGT();
    if (!tgtgt) {
      tgtgt = std::make_shared<MemSig>();
      process.setTmpTGTGT(tgtgt);
    }
    process.genTGTGTbyPasswd(*md5, uin, 1, tgtgt.get(), flag == kSorvFlagSmsVerify ? 3 : 1,
                             sorvelPlatformInfo->ddwSmsVerifyLoginMUin());
  } else {
    Bytes blob;
    // A ticket saved for this number wins over one the caller passes in. With neither, the blob is
    // empty and the decoder decides the outcome.
    if (auto stored = sorvelPlatformInfo->pwdSigUser(uin); stored && !stored->empty()) {
      blob = *stored;
    } else if (const auto* given = std::get_if<Bytes>(&password)) {
      blob = *given;
    }
    auto tgtgt = std::make_shared<MemSig>();
    const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
    if (store.decodeUserPwdSigData(blob, appid, std::span<const uint8_t>(key), *tgtgt) < 0)
      return startFailed(process, "login", kSorvCodeBadTicket);
    // Attached only after decoding succeeded, so a bad ticket does not replace the one the process
    // had.
    process.setTmpTGTGT(tgtgt);
    // Looked up only for a saved ticket. A login by password or digest sends without it.
    noPicSig = sorvelPlatformInfo->noPicSigUser(uin);
  }
  const int result = process.loginWithPasswd(process.tmpTGTGT(), noPicSig, static_cast<uint8_t>(flag & 0xFF));
  if (result != 0) return startFailed(process, "login", result);
  // In flight while the request is out, so that a follow-up step cannot send over it.
  process.iInProcess = 1;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Picture and web verification

int32_t SorvSdk::refreshPictureData(const std::string&, int32_t tag) {
  // The tag alone picks the process and the account is ignored. Nothing has to be added to the
  // process first, hence the null preparation step.
  return followUp(tag, nullptr, [](UserLoginProcess& p) { return p.refreshPic(); });
}

// Adds the typed code as a record and then has checkPic send it. The first lambda captures by
// reference, so it is valid only while this call runs.
int32_t SorvSdk::checkPictureAndLogin(const std::string&, const std::string& code, int32_t tag) {
  return followUp(
      tag,
      [&](UserLoginProcess& p) {
        auto record = std::make_shared<SorvTlv_0x2>();
        record->wPicSigVer = 2;
        record->sCode = code;
        // The signature that came with the picture is returned alongside the code. If the process
        // holds no such record, the field keeps its default.
        if (auto picture = std::dynamic_pointer_cast<SorvTlv_0x105>(p.basicTlvByTag(0x105)))
          record->acEncryptKey = picture->acSig;
        p.addBasicTlv(record);
      },
      [](UserLoginProcess& p) { return p.checkPic(); });
}

// Ends in the same checkPic call as the picture step; only the record added beforehand differs,
// and it holds the web page's result unchanged.
int32_t SorvSdk::checkWebVerifyAndLogin(const std::string&, const Bytes& sig, int32_t tag) {
  return followUp(
      tag, [&](UserLoginProcess& p) { p.addBasicTlv(std::make_shared<SorvTlv_Buff>(0x193, sig)); },
      [](UserLoginProcess& p) { return p.checkPic(); });
}

}  // namespace sorvel
