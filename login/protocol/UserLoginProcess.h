#pragma once
// One login conversation with the server: owns one protocol engine and is its delegate. It forwards
// each command to the engine under a command number, keeping what it needs to send the command
// again; forwards every engine callback to the main login object with itself as first argument
// (except the password flag, which it stores itself); sends the current command once more, in the
// key-agreement fallback form, when the server refuses the key agreement (result 256); keeps the
// login's temporary state and a process-log record with one network entry per exchange.
//
// Threads: everything runs on the login library's run queue, except the object properties, which
// may be read and written from any thread (each under the process's lock).

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "login/core/MemSig.h"
#include "login/protocol/ProcessLogReport.h"
#include "login/protocol/SorvProtocol.h"
#include "platform/dispatch/Clock.h"

namespace sorvel {

// The process-wide index counter: 0 for the first process, then 10, 20, ...
extern int32_t g_dwLoginProcessCount;

class UserLoginProcess : public SorvProtocolDelegate {
 public:
  using Bytes = std::vector<uint8_t>;
  using Password = std::variant<std::monostate, std::string, Bytes>;

  // `initWithClientVer:andAppVer:andPubNo:andClientType:andDelegate:`. The main login object is not
  // owned: it lives as long as the application.
  UserLoginProcess(uint16_t clientVer, const std::string& appVer, uint32_t pubNo, uint32_t clientType,
                   SorvSelfCallBackProcotol* delegate);
  ~UserLoginProcess() override;
  UserLoginProcess(const UserLoginProcess&) = delete;
  UserLoginProcess& operator=(const UserLoginProcess&) = delete;

  void resetLoginProcess();
  void setEcdhBackSig(const Bytes& sig) override;
  void resetEcdhBackSig();
  void reportLoginInfoWithSdk(SorvSelfCallBackProcotol* sdk);
  int uploadLog(SorvSelfCallBackProcotol* sdk);

  // ----- Process log.
  int setProcessBegin(const std::string& type);
  int setProcessBegin(const std::string& type, int32_t typeNumber, const std::optional<std::string>& name);
  int setProcessStep(const std::optional<std::string>& type, int16_t result);
  int setProcessEnd(const std::optional<std::string>& type, int16_t result);
  std::shared_ptr<ProcessLogRecord> nowLoginDic() const { return nowLoginDic_; }
  std::shared_ptr<ProcessLogRecord> nextLoginDic() const { return nextLoginDic_; }
  std::shared_ptr<ProcessLogReport> processLog() const { return processLog_; }
  int16_t nowRst() const { return nowRst_; }
  // Closed records also go here (the library's log delegate `loginInfo:`); empty: nowhere.
  static void setLoginInfoSink(std::function<void(const ProcessLogRecord&)> sink);

  // ----- Commands (the engine's result: 0 sent, 4 a record missing, 5 no connection).
  int loginWithPasswd(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig, uint8_t loginFlag);
  int checkPic();
  int refreshPic();
  int nameToUin();
  int exchangeSig(std::shared_ptr<MemSig> tgt);
  int exchangeSig(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig);
  int exchangeSig(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2);
  int checkChallenge(uint32_t calMillis);
  int checkSmsCode();
  int refreshSmsCode();
  int quickLogin(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig);
  int checkSmsVerifyLoginAccount();
  int checkSmsVerifyLoginCode();
  int refreshSmsVerifyLoginCode();
  int negotiateSecGUID();

  // ----- Forwarders to the engine.
  int setServerIp(const std::optional<std::string>& host, uint16_t port) {
    return sorvProtocol_->setServerIp(host, port);
  }
  int connectToRemortServer() { return sorvProtocol_->connectToRemortServer(); }
  void disconnect() { sorvProtocol_->disconnect(); }
  int genTGTGTbyPasswd(std::span<const uint8_t> pwdMd5, uint64_t uin, int32_t flag, MemSig* out, uint32_t sigSrc,
                       uint64_t mUin) {
    return sorvProtocol_->genTGTGTbyPasswd(pwdMd5, uin, flag, out, sigSrc, mUin);
  }
  int addBasicTlv(SorvProtocol::TlvPtr tlv) { return sorvProtocol_->addBasicTlv(std::move(tlv)); }
  SorvProtocol::TlvPtr basicTlvByTag(uint16_t tag) const { return sorvProtocol_->basicTlvByTag(tag); }
  const std::map<std::string, SorvProtocol::TlvPtr>* sigTlvDictByTag(uint16_t tag) const {
    return sorvProtocol_->sigTlvDictByTag(tag);
  }
  const SorvProtocol::SigTlvList& reslutSigTlvList() const { return sorvProtocol_->reslutSigTlvList(); }
  uint32_t pkgHeadUin() const { return sorvProtocol_->pkgHeadUin(); }
  // These three note what they set in the open process-log record first.
  void setPkgHeadUin(uint32_t uin);
  void setSrcAppid(uint32_t srcAppid, uint32_t srcSubAppid, uint32_t dstAppid, uint32_t dstSubAppid);
  void setOtherAppidList(const std::vector<uint32_t>* list, uint32_t num, uint32_t bitmap);

  // ----- Engine callbacks.
  void caculateChallenge(UserLoginProcess*) override;
  void protocolLoginSuccessSig(UserLoginProcess*) override;
  void protocolNegotiateSecGUID(UserLoginProcess*) override;
  void protocolLoginFailed(UserLoginProcess*, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) override;
  void protocolLoginError(UserLoginProcess*, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) override;
  void protocolShowPicture(UserLoginProcess*) override;
  void protocolInputSmsCode(UserLoginProcess*, std::shared_ptr<SorvMbPhoneInfo> phone) override;
  void protocolInputSmsCodeBySmsVerifyLogin(UserLoginProcess*) override;
  void protocolSetPwdFlag(UserLoginProcess*, int8_t flag) override;
  void networkInfo(const SorvNetInfo& info) override;
  bool isLoginProcess() const override { return true; }
  uint32_t isEcdhBack() const override { return isEcdhBack_; }
  Bytes ecdhBackSig() const override { return ecdhBackSig_; }

  // ----- State.
  const std::shared_ptr<SorvProtocol>& sorvProtocol() const { return sorvProtocol_; }
  int32_t dwProcessIndex() const { return dwProcessIndex_; }
  int32_t nowCltFunction() const { return nowCltFunction_; }
  uint16_t retryTimes() const { return retryTimes_; }
  SorvSelfCallBackProcotol* theDelegate() const { return theDelegate_; }

  // Object properties (any thread).
  std::optional<std::string> tmpUserAccount() const;
  void setTmpUserAccount(std::optional<std::string> v);
  std::shared_ptr<MemSig> tmpTGTGT() const;
  void setTmpTGTGT(std::shared_ptr<MemSig> v);
  std::optional<Bytes> tmpNoPicSig() const;
  void setTmpNoPicSig(std::optional<Bytes> v);
  Password tmpUserPasswd() const;
  void setTmpUserPasswd(Password v);
  std::shared_ptr<MemSig> tmpD2() const;
  void setTmpD2(std::shared_ptr<MemSig> v);
  std::shared_ptr<MemSig> tmpTGT() const;
  void setTmpTGT(std::shared_ptr<MemSig> v);
  std::any customUserData() const;
  void setCustomUserData(std::any v);

  // Plain fields of the main login object (run queue).
  int8_t hasNewTGTGT = 0;
  uint32_t dwTmpBitmap = 0;
  uint32_t tmpflag = 0;
  uint32_t dwTmpAppid = 0;
  uint32_t dwTmpSubAppid = 1;
  uint32_t dwTmpByAppid = 0;
  // Held only: the receiver of the public interface's callbacks for this process.
  std::weak_ptr<void> sdkDelegate;
  int32_t iLoginState = 0;
  int32_t iInProcess = 0;
  bool isInUse = false;
  int8_t cRetryFlag = 0;

 private:
  // What a command keeps for its one re-send.
  struct RetryValues {
    std::shared_ptr<MemSig> sig;
    std::shared_ptr<MemSig> sig2;
    std::optional<Bytes> noPicSig;
    uint32_t millis = 0;
  };
  int resendCurrent();
  std::shared_ptr<ProcessLogRecord> recordFor(const std::optional<std::string>& type, bool& isNext) const;
  void writeResult(ProcessLogRecord& record, platform::Clock::TimePoint start, int16_t result) const;

  SorvSelfCallBackProcotol* theDelegate_ = nullptr;
  std::shared_ptr<SorvProtocol> sorvProtocol_;
  int16_t nowRst_ = 0;
  platform::Clock::TimePoint nowStartTime_{};
  std::shared_ptr<ProcessLogRecord> nowLoginDic_;
  platform::Clock::TimePoint nextStartTime_{};
  std::shared_ptr<ProcessLogRecord> nextLoginDic_;
  std::shared_ptr<ProcessLogReport> processLog_;
  int32_t dwProcessIndex_ = 0;
  RetryValues retry_;
  uint32_t isEcdhBack_ = 0;
  Bytes ecdhBackSig_;
  uint16_t retryTimes_ = 0;
  int32_t nowCltFunction_ = 0;

  mutable std::mutex propertyMutex_;
  std::optional<std::string> tmpUserAccount_;
  std::shared_ptr<MemSig> tmpTGTGT_;
  std::optional<Bytes> tmpNoPicSig_;
  Password tmpUserPasswd_;
  std::shared_ptr<MemSig> tmpD2_;
  std::shared_ptr<MemSig> tmpTGT_;
  std::any customUserData_;
};

}  // namespace sorvel
