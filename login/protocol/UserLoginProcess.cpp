/*
 * Sits between the protocol engine and the delegate for one login. Each command method notes its
 * number and arguments before calling the engine, so that a failure with result 256 can be
 * answered by sending the same command once more. Other outcomes go on to the delegate, apart from
 * the password flag, which is stored in the platform configuration. Alongside this it keeps up to
 * two open process-log records, a current and a next one, which network reports and results are
 * written into. The account, password and ticket properties have their own mutex; the retry and
 * log fields are used without it.
 */
#include "login/protocol/UserLoginProcess.h"

#include <chrono>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"

namespace sorvel {

// The index the next object will take. Objects get 0, 10, 20 and so on.
int32_t g_dwLoginProcessCount = 0;

namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
// Returns a reference to the shared slot, so sinkMutex() must be held for as long as the reference
// is used.
std::function<void(const ProcessLogRecord&)>& loginInfoSink() {
  static std::function<void(const ProcessLogRecord&)> sink;
  return sink;
}

// A start that lies after the present counts as 0 instead of wrapping to a huge number. The 32-bit
// result itself wraps after about 49.7 days.
uint32_t millisSince(platform::Clock::TimePoint start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::clockNow() - start).count();
  return static_cast<uint32_t>(ms < 0 ? 0 : ms);
}

// Stops at the first zero byte or at the end of the array, so a field filled to its last byte,
// with no terminator, is still read within bounds.
template <size_t N>
std::string fieldText(const std::array<char, N>& field) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::string(field.data(), n);
}

// A missing or unreadable field counts as 0, so a running total needs no separate first step.
uint64_t numberOf(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end()) return 0;
  // stoull throws both when there are no digits and when the number is too large for its type.
  try {
    return std::stoull(it->second);
  } catch (...) {
    return 0;
  }
}

// The numbers are those the command methods put into nowCltFunction_. Each text is used as a
// format with a single unsigned argument, so it must hold exactly one %u.
const char* resendLine(int32_t command) {
  switch (command) {
    case 1: return "LOGIN_WITH_PASSWD  trying %u times";
    case 2: return "CHECH_PIC  trying %u times";
    case 3: return "REFRESH_PIC  trying %u times";
    case 4: return "NAME_TO_UIN  trying %u times";
    case 5: return "EXCHANGE_SIG  trying %u times";
    case 6: return "EXCHANGE_SIG_A1  trying %u times";
    case 7: return "CHECK_ChALLENGE  trying %u times";
    case 8: return "CHECK_SMS  trying %u times";
    case 9: return "REFRESH_SMS  trying %u times";
    case 10: return "EXCHANGE_SIG_D2  trying %u times";
    case 11: return "QUICK_LOGIN  trying %u times";
    case 12: return "SMS_VERIRY_LOGIN_CHECK_ACCOUNT  trying %u times";
    case 13: return "SMS_VERIRY_LOGIN_CHECK_CODE  trying %u times";
    case 14: return "SMS_VERIRY_LOGIN_REFRESH_CODE  trying %u times";
    case 15: return "NEGOTIATE_SEC_GUID  trying %u times";
    default: return "trying %u times";
  }
}

}  // namespace

UserLoginProcess::UserLoginProcess(uint16_t clientVer, const std::string&, uint32_t pubNo, uint32_t clientType,
                                   SorvSelfCallBackProcotol* delegate)
    : theDelegate_(delegate) {
  tmpTGTGT_ = std::make_shared<MemSig>();
  // The engine receives this object as its callback target, so its outcomes arrive at the protocol
  // methods further down.
  sorvProtocol_ = SorvProtocol::initWithClientVer(clientVer, pubNo, clientType, this);
  processLog_ = ProcessLogReport::make();
  dwProcessIndex_ = g_dwLoginProcessCount;
  // In 64 bits: the counter may have run up to the largest 32-bit value.
  const int64_t next = int64_t{g_dwLoginProcessCount} + 20;
  // Looks two steps ahead and starts again at 10, not 0. From 2147483620, adding 20 still fits, so
  // the counter becomes 2147483630; from there adding 20 gives 2147483650, which is too large, and
  // the counter goes back to 10.
  g_dwLoginProcessCount =
      next > 0 && next <= INT32_MAX ? static_cast<int32_t>(int64_t{g_dwLoginProcessCount} + 10) : 10;
}

// The engine was given a pointer to this object, so it is reset before the members its callbacks
// use are destroyed.
UserLoginProcess::~UserLoginProcess() { sorvProtocol_->resetProtocol(); }

// Returns the object to its state before a login, engine first. The process-log records,
// dwTmpAppid and the process index are not touched here, so an open record still has to be closed
// with setProcessEnd.
void UserLoginProcess::resetLoginProcess() {
  sorvProtocol_->resetProtocol();
  {
    std::lock_guard lock(propertyMutex_);
    tmpUserAccount_.reset();
    tmpUserPasswd_ = std::monostate{};
    tmpNoPicSig_.reset();
    tmpTGT_.reset();
    tmpD2_.reset();
    customUserData_.reset();
    // A new object rather than a cleared one: code still holding the old pointer keeps its own,
    // and tmpTGTGT() is non-null after a reset, as it is after construction.
    tmpTGTGT_ = std::make_shared<MemSig>();
  }
  hasNewTGTGT = 0;
  iLoginState = 0;
  iInProcess = 0;
  isInUse = false;
  retry_ = RetryValues{};
  retryTimes_ = 0;
  nowCltFunction_ = 0;
  isEcdhBack_ = 0;
  ecdhBackSig_.clear();
}

// The flag is set even for an empty signature. Both values stay until resetEcdhBackSig or
// resetLoginProcess clears them.
void UserLoginProcess::setEcdhBackSig(const Bytes& sig) {
  isEcdhBack_ = 1;
  ecdhBackSig_ = sig;
  SORV_LOG(2, "ECDHBackSig flag:%d, 0x172 len:%d", static_cast<int>(isEcdhBack_), static_cast<int>(sig.size()));
}

// Also forgets the last command and the used-up retry. A 256 arriving before another command
// starts is therefore reported at once, while the next command gets a resend of its own.
void UserLoginProcess::resetEcdhBackSig() {
  isEcdhBack_ = 0;
  ecdhBackSig_.clear();
  retry_ = RetryValues{};
  retryTimes_ = 0;
  nowCltFunction_ = 0;
}

void UserLoginProcess::reportLoginInfoWithSdk(SorvSelfCallBackProcotol* sdk) {
  processLog_->reportLog(sdk, tmpUserAccount().value_or(""), dwTmpAppid);
}

// Returns 0 whatever becomes of the report, so the result says nothing about the upload.
int UserLoginProcess::uploadLog(SorvSelfCallBackProcotol* sdk) {
  processLog_->reportErrorLog(sdk, tmpUserAccount().value_or(""), dwTmpAppid);
  return 0;
}

// ----- Process log.

void UserLoginProcess::setLoginInfoSink(std::function<void(const ProcessLogRecord&)> sink) {
  // An empty function turns reporting off. A setProcessEnd that has already copied the previous
  // sink may still call it afterwards.
  std::lock_guard lock(sinkMutex());
  loginInfoSink() = std::move(sink);
}

// -1 stands for "no number" and leaves out the "ltype" field.
int UserLoginProcess::setProcessBegin(const std::string& type) { return setProcessBegin(type, -1, std::nullopt); }

int UserLoginProcess::setProcessBegin(const std::string& type, int32_t typeNumber,
                                      const std::optional<std::string>& name) {
  auto record = std::make_shared<ProcessLogRecord>();
  // The first open record becomes the current one and a further one waits as next. A third begin
  // takes over the next slot, and the record it displaces can no longer be found by type.
  if (nowLoginDic_) {
    nextLoginDic_ = record;
    nextStartTime_ = platform::clockNow();
  } else {
    nowLoginDic_ = record;
    nowStartTime_ = platform::clockNow();
    // Cleared only when the new record is the current one; otherwise the running record would lose
    // its last network result.
    nowRst_ = 0;
  }
  processLog_->addObject(record);
  record->fields["type"] = type;
  record->fields["oper"] = sorvelPlatformInfo ? sorvelPlatformInfo->crtCarrierName() : std::string();
  // Printed as unsigned, so a negative number other than -1 comes out large: -2 is written as
  // 4294967294.
  if (typeNumber != -1) record->fields["ltype"] = SorvFormat("%u", static_cast<unsigned>(typeNumber));
  if (name) record->fields["email"] = *name;
  // The absolute start comes from the wall clock, whereas the duration in "used" is measured from
  // the time point saved above.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count();
  record->fields["start"] = SorvFormat("%lu", static_cast<unsigned long>(seconds));
  record->log.clear();
  return 1;
}

// With no type given, the current record is meant. With a type, the current record is tried before
// the next one, so it wins when both have the same type. isNext tells the caller which start time
// belongs to the result.
std::shared_ptr<ProcessLogRecord> UserLoginProcess::recordFor(const std::optional<std::string>& type,
                                                              bool& isNext) const {
  isNext = false;
  if (!nowLoginDic_ && !nextLoginDic_) return nullptr;
  if (!type) return nowLoginDic_;
  auto typeOf = [](const std::shared_ptr<ProcessLogRecord>& r) -> const std::string* {
    if (!r) return nullptr;
    auto it = r->fields.find("type");
    return it == r->fields.end() ? nullptr : &it->second;
  };
  if (const std::string* t = typeOf(nowLoginDic_); t && *t == *type) return nowLoginDic_;
  if (const std::string* t = typeOf(nextLoginDic_); t && *t == *type) {
    isNext = true;
    return nextLoginDic_;
  }
  return nullptr;
}

// "rst1" is the caller's result and "rst2" the result of the latest network report. nowRst_ is one
// value shared by both open records.
void UserLoginProcess::writeResult(ProcessLogRecord& record, platform::Clock::TimePoint start, int16_t result) const {
  record.fields["used"] = SorvFormat("%u", millisSince(start));
  record.fields["rst1"] = SorvFormat("%d", result);
  record.fields["rst2"] = SorvFormat("%d", nowRst_);
}

// The record stays open; a later step or the end overwrites the same three fields.
int UserLoginProcess::setProcessStep(const std::optional<std::string>& type, int16_t result) {
  bool isNext = false;
  auto record = recordFor(type, isNext);
  if (!record) return 0;
  writeResult(*record, isNext ? nextStartTime_ : nowStartTime_, result);
  processLog_->writeTofile();
  return 1;
}

// Closes one record and leaves the other, if there is one, as the current record.
int UserLoginProcess::setProcessEnd(const std::optional<std::string>& type, int16_t result) {
  bool isNext = false;
  auto record = recordFor(type, isNext);
  if (!record) return 0;
  // Moves the ending record into the current slot so that the rest handles one case. With A
  // current and B next, ending B makes B current and A next; B is finished and dropped, and A
  // returns to the current slot with its own start time.
  if (isNext) {
    std::swap(nowLoginDic_, nextLoginDic_);
    std::swap(nowStartTime_, nextStartTime_);
  }
  if (!nowLoginDic_) return 0;
  writeResult(*nowLoginDic_, nowStartTime_, result);
  // Copied under the lock and called outside it, so a sink may itself call setLoginInfoSink
  // without a deadlock.
  std::function<void(const ProcessLogRecord&)> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = loginInfoSink();
  }
  if (sink) sink(*nowLoginDic_);
  processLog_->writeTofile();
  nowRst_ = 0;
  nowLoginDic_.reset();
  nowStartTime_ = {};
  // The start time has to move together with its record, or "used" would be measured from the
  // wrong moment.
  if (nextLoginDic_) {
    nowLoginDic_ = std::move(nextLoginDic_);
    nowStartTime_ = nextStartTime_;
    nextLoginDic_.reset();
    nextStartTime_ = {};
  }
  return 1;
}

void UserLoginProcess::networkInfo(const SorvNetInfo& info) {
  // Kept even when no record is open, although opening a current record sets it back to 0.
  nowRst_ = info.wRst;
  if (!nowLoginDic_) return;
  ProcessLogRecord::Entry entry;
  entry["cmd"] = SorvFormat("0x%x", static_cast<unsigned>(info.wCmd));
  entry["sub"] = SorvFormat("0x%x", static_cast<unsigned>(info.wSubCmd));
  entry["rst2"] = SorvFormat("%d", info.wRst);
  entry["used"] = SorvFormat("%u", info.dwUsed);
  entry["slen"] = SorvFormat("%u", static_cast<unsigned>(info.wSendDataLen));
  entry["rlen"] = SorvFormat("%u", static_cast<unsigned>(info.wResvDataLen));
  if (info.wTry != 0) entry["try"] = SorvFormat("%u", static_cast<unsigned>(info.wTry));
  // Connection details are written only for reports that carry them, and the host name only where
  // it differs from the address.
  if (info.cConn != 0) {
    const std::string ip = fieldText(info.acHostIp);
    const std::string host = fieldText(info.acHostName);
    entry["conn"] = SorvFormat("%u", static_cast<unsigned>(info.cConn));
    entry["port"] = SorvFormat("%u", static_cast<unsigned>(info.wPort));
    entry["ip"] = ip;
    entry["net"] = SorvFormat("%u", static_cast<unsigned>(info.cNetType));
    entry["wap"] = SorvFormat("%u", static_cast<unsigned>(info.cNetwork));
    if (host != ip) entry["host"] = host;
  }
  if (info.acErrorStr[0] != 0) entry["str"] = fieldText(info.acErrorStr);
  if (info.dwCalUsed != 0) entry["cal"] = SorvFormat("%u", info.dwCalUsed);
  auto& fields = nowLoginDic_->fields;
  // Totals are kept as decimal text and added in 64 bits: "120" with 80 more bytes becomes "200".
  // The first report starts from 0.
  fields["tslen"] = std::to_string(numberOf(fields, "tslen") + info.wSendDataLen);
  fields["trlen"] = std::to_string(numberOf(fields, "trlen") + info.wResvDataLen);
  nowLoginDic_->log.push_back(std::move(entry));
}

// ----- Commands.

int UserLoginProcess::loginWithPasswd(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig, uint8_t loginFlag) {
  // The arguments are copied before they are moved into the engine, because resendCurrent needs
  // them again. The command number is also set before the call, so a failure reported from inside
  // it would find the right command.
  retry_.sig = tgtgt;
  retry_.noPicSig = noPicSig;
  // Stored signed and cast back on a resend, which restores the value: 200 is kept as -56 and
  // becomes 200 again.
  cRetryFlag = static_cast<int8_t>(loginFlag);
  nowCltFunction_ = 1;
  return sorvProtocol_->loginWithPasswd(std::move(tgtgt), std::move(noPicSig), loginFlag);
}

// Takes no arguments, so the number alone is enough to repeat it, and retry_ keeps what an earlier
// command stored.
int UserLoginProcess::checkPic() {
  nowCltFunction_ = 2;
  return sorvProtocol_->checkPic();
}

int UserLoginProcess::refreshPic() {
  nowCltFunction_ = 3;
  return sorvProtocol_->refreshPic();
}

int UserLoginProcess::nameToUin() {
  nowCltFunction_ = 4;
  return sorvProtocol_->nameToUin();
}

// The three exchangeSig overloads have separate numbers, 5, 6 and 10, because a resend must pick
// the same overload again.
int UserLoginProcess::exchangeSig(std::shared_ptr<MemSig> tgt) {
  retry_.sig = tgt;
  nowCltFunction_ = 5;
  return sorvProtocol_->exchangeSig(std::move(tgt));
}

int UserLoginProcess::exchangeSig(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig) {
  retry_.sig = tgtgt;
  retry_.noPicSig = noPicSig;
  nowCltFunction_ = 6;
  return sorvProtocol_->exchangeSig(std::move(tgtgt), std::move(noPicSig));
}

int UserLoginProcess::exchangeSig(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2) {
  retry_.sig = tgt;
  retry_.sig2 = d2;
  nowCltFunction_ = 10;
  return sorvProtocol_->exchangeSig(std::move(tgt), std::move(d2));
}

// The measured time is kept so that a resend reports the same value.
int UserLoginProcess::checkChallenge(uint32_t calMillis) {
  retry_.millis = calMillis;
  nowCltFunction_ = 7;
  return sorvProtocol_->checkChallenge(calMillis);
}

int UserLoginProcess::checkSmsCode() {
  nowCltFunction_ = 8;
  return sorvProtocol_->checkSmsCode();
}

int UserLoginProcess::refreshSmsCode() {
  nowCltFunction_ = 9;
  return sorvProtocol_->refreshSmsCode();
}

int UserLoginProcess::quickLogin(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig) {
  retry_.sig = tgtgt;
  retry_.noPicSig = noPicSig;
  nowCltFunction_ = 11;
  return sorvProtocol_->quickLogin(std::move(tgtgt), std::move(noPicSig));
}

int UserLoginProcess::checkSmsVerifyLoginAccount() {
  nowCltFunction_ = 12;
  return sorvProtocol_->checkSmsVerifyLoginAccount();
}

int UserLoginProcess::checkSmsVerifyLoginCode() {
  nowCltFunction_ = 13;
  return sorvProtocol_->checkSmsVerifyLoginCode();
}

int UserLoginProcess::refreshSmsVerifyLoginCode() {
  nowCltFunction_ = 14;
  return sorvProtocol_->refreshSmsVerifyLoginCode();
}

// 15 is the highest number protocolLoginFailed accepts. A new command needs that range check
// extended, plus a case in resendCurrent and one in resendLine.
int UserLoginProcess::negotiateSecGUID() {
  nowCltFunction_ = 15;
  return sorvProtocol_->negotiateSecGUID();
}

// Only the current record notes the number, and only if one is already open; the engine gets it
// either way.
void UserLoginProcess::setPkgHeadUin(uint32_t uin) {
  if (nowLoginDic_) nowLoginDic_->fields["uin"] = SorvFormat("%u", uin);
  sorvProtocol_->setPkgHeadUin(uin);
}

// Only the destination pair is logged, in hexadecimal; the engine receives all four ids.
void UserLoginProcess::setSrcAppid(uint32_t srcAppid, uint32_t srcSubAppid, uint32_t dstAppid, uint32_t dstSubAppid) {
  if (nowLoginDic_) {
    nowLoginDic_->fields["app"] = SorvFormat("0x%x", dstAppid);
    nowLoginDic_->fields["subapp"] = SorvFormat("0x%x", dstSubAppid);
  }
  sorvProtocol_->setSrcAppid(srcAppid, srcSubAppid, dstAppid, dstSubAppid);
}

void UserLoginProcess::setOtherAppidList(const std::vector<uint32_t>* list, uint32_t num, uint32_t bitmap) {
  SORV_LOG(2, "setOtherAppidList num=%u", num);
  sorvProtocol_->setOtherAppidList(list, num, bitmap);
}

// ----- Engine callbacks.

void UserLoginProcess::caculateChallenge(UserLoginProcess*) {
  // The pointer passed in is ignored here and in the callbacks below; the delegate is always given
  // this object.
  if (theDelegate_) theDelegate_->caculateChallenge(this);
}

void UserLoginProcess::protocolLoginSuccessSig(UserLoginProcess*) {
  if (theDelegate_) theDelegate_->protocolLoginSuccessSig(this);
}

void UserLoginProcess::protocolNegotiateSecGUID(UserLoginProcess*) {
  if (theDelegate_) theDelegate_->protocolNegotiateSecGUID(this);
}

// Goes through the public command methods, which store their number and arguments anew, so the
// retry state looks the same after a resend. It reads from a copy because those methods write to
// retry_. Returns the command's result, or -1 when no command is known.
int UserLoginProcess::resendCurrent() {
  RetryValues kept = retry_;
  switch (nowCltFunction_) {
    case 1: return loginWithPasswd(kept.sig, kept.noPicSig, static_cast<uint8_t>(cRetryFlag));
    case 2: return checkPic();
    case 3: return refreshPic();
    case 4: return nameToUin();
    case 5: return exchangeSig(kept.sig);
    case 6: return exchangeSig(kept.sig, kept.noPicSig);
    case 7: return checkChallenge(kept.millis);
    case 8: return checkSmsCode();
    case 9: return refreshSmsCode();
    case 10: return exchangeSig(kept.sig, kept.sig2);
    case 11: return quickLogin(kept.sig, kept.noPicSig);
    case 12: return checkSmsVerifyLoginAccount();
    case 13: return checkSmsVerifyLoginCode();
    case 14: return refreshSmsVerifyLoginCode();
    case 15: return negotiateSecGUID();
    default: return -1;
  }
}

// Result 256 is held back while the one resend is under way: the first 256 repeats the command and
// the delegate hears nothing if that starts with 0. A second 256 finds retryTimes_ at 1, clears
// the retry state and is reported. Any other result goes straight to the delegate and leaves the
// retry state alone.
void UserLoginProcess::protocolLoginFailed(UserLoginProcess*, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  SORV_LOG(1, "failed rst=%d, code=%d, msg=%s, tag=%d", result, errInfo ? errInfo->wErrorCode() : 0,
           errInfo ? errInfo->sErrorMsg().value_or("").c_str() : "", dwProcessIndex_);
  if (result == 256) {
    if (nowCltFunction_ < 1 || nowCltFunction_ > 15) {
      SORV_LOG(0, "Error function name.");
    } else if (retryTimes_ == 0) {
      // Set before the resend, so a 256 reported from within it cannot start another one.
      retryTimes_ = 1;
      SorvLogEmit(1, __FILE__, __LINE__, __func__, resendLine(nowCltFunction_), unsigned{retryTimes_});
      if (resendCurrent() == 0) return;
    }
    SORV_LOG(0, "PROTOCOL_CLT_RETRY retry ERROR!!!");
    // Cleared before the delegate is called, so a command the delegate starts from its callback
    // keeps the number and arguments it stores.
    retryTimes_ = 0;
    nowCltFunction_ = 0;
    retry_ = RetryValues{};
  }
  if (theDelegate_) theDelegate_->protocolLoginFailed(this, result, std::move(errInfo));
}

// Errors of this kind are never resent, whatever the result number.
void UserLoginProcess::protocolLoginError(UserLoginProcess*, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  if (theDelegate_) theDelegate_->protocolLoginError(this, result, std::move(errInfo));
}

void UserLoginProcess::protocolShowPicture(UserLoginProcess*) {
  if (theDelegate_) theDelegate_->protocolShowPicture(this);
}

void UserLoginProcess::protocolInputSmsCode(UserLoginProcess*, std::shared_ptr<SorvMbPhoneInfo> phone) {
  if (theDelegate_) theDelegate_->protocolInputSmsCode(this, std::move(phone));
}

void UserLoginProcess::protocolInputSmsCodeBySmsVerifyLogin(UserLoginProcess*) {
  if (theDelegate_) theDelegate_->protocolInputSmsCodeBySmsVerifyLogin(this);
}

void UserLoginProcess::protocolSetPwdFlag(UserLoginProcess*, int8_t flag) {
  const std::optional<std::string> account = tmpUserAccount();
  if (!account || !sorvelPlatformInfo) {
    SORV_LOG(1, "password flag %d not stored: no account", flag);
    return;
  }
  // The cast through uint8_t prevents sign extension: a flag of -1 is stored as 255, not
  // 4294967295.
  if (!sorvelPlatformInfo->setNoPwdFlagToConfig(static_cast<uint32_t>(static_cast<uint8_t>(flag)), *account))
    SORV_LOG(1, "password flag %d not stored for the account", flag);
}

// ----- Properties.

std::optional<std::string> UserLoginProcess::tmpUserAccount() const {
  std::lock_guard lock(propertyMutex_);
  return tmpUserAccount_;
}
void UserLoginProcess::setTmpUserAccount(std::optional<std::string> v) {
  std::lock_guard lock(propertyMutex_);
  tmpUserAccount_ = std::move(v);
}
// The lock protects the pointer, not the object behind it; the caller shares that object with this
// class. The same holds for the tmpD2 and tmpTGT getters.
std::shared_ptr<MemSig> UserLoginProcess::tmpTGTGT() const {
  std::lock_guard lock(propertyMutex_);
  return tmpTGTGT_;
}
void UserLoginProcess::setTmpTGTGT(std::shared_ptr<MemSig> v) {
  std::lock_guard lock(propertyMutex_);
  tmpTGTGT_ = std::move(v);
}
std::optional<UserLoginProcess::Bytes> UserLoginProcess::tmpNoPicSig() const {
  std::lock_guard lock(propertyMutex_);
  return tmpNoPicSig_;
}
void UserLoginProcess::setTmpNoPicSig(std::optional<Bytes> v) {
  std::lock_guard lock(propertyMutex_);
  tmpNoPicSig_ = std::move(v);
}
// Hands out a copy, which resetLoginProcess does not clear.
UserLoginProcess::Password UserLoginProcess::tmpUserPasswd() const {
  std::lock_guard lock(propertyMutex_);
  return tmpUserPasswd_;
}
void UserLoginProcess::setTmpUserPasswd(Password v) {
  std::lock_guard lock(propertyMutex_);
  tmpUserPasswd_ = std::move(v);
}
std::shared_ptr<MemSig> UserLoginProcess::tmpD2() const {
  std::lock_guard lock(propertyMutex_);
  return tmpD2_;
}
void UserLoginProcess::setTmpD2(std::shared_ptr<MemSig> v) {
  std::lock_guard lock(propertyMutex_);
  tmpD2_ = std::move(v);
}
std::shared_ptr<MemSig> UserLoginProcess::tmpTGT() const {
  std::lock_guard lock(propertyMutex_);
  return tmpTGT_;
}
void UserLoginProcess::setTmpTGT(std::shared_ptr<MemSig> v) {
  std::lock_guard lock(propertyMutex_);
  tmpTGT_ = std::move(v);
}
// Copying a std::any runs the copy constructor of the value inside it while the lock is held, so
// that constructor should not call these accessors.
std::any UserLoginProcess::customUserData() const {
  std::lock_guard lock(propertyMutex_);
  return customUserData_;
}
void UserLoginProcess::setCustomUserData(std::any v) {
  std::lock_guard lock(propertyMutex_);
  // The replaced value is destroyed here, also with the lock held.
  customUserData_ = std::move(v);
}

}  // namespace sorvel
