#pragma once
// The main login object: one per process, shared by every public interface object. It owns the
// pool of login processes, turns each login request into the settings of one process and one
// protocol command (the login state machine), answers the engine's callbacks and reports to its
// receiver through `SorvCallbackProtocol`, and answers ticket questions from the stored tickets.
//
// Threads: the public interface calls everything on its serial run queue, and the engine's
// callbacks arrive there too; the object takes no lock of its own. The pool's lookups and pending
// settings are taken under the pool's lock, so `setLoginSubAppid` and `customDataByTag` may also be
// called from other threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/core/MemSig.h"
#include "login/core/MemUserAppidSig.h"
#include "login/core/OpenSSLRSAWrapper.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/UserLoginProcessManager.h"
#include "login/sdk/SorvCallbackProtocol.h"
#include "login/sdk/SorvelCustomDataForV2.h"

namespace sorvel {

class RemortServerList;

// Login states of a process (`iLoginState`).
enum SorvLoginState : int32_t {
  kSorvStateIdle = 0,
  kSorvStatePasswd = 1,
  kSorvStateNameToUin = 2,
  kSorvStateExchange = 3,
  kSorvStateExchangeD2 = 6,
  kSorvStateQuickLogin = 9,
  kSorvStateSmsVerifyAccount = 10,
  kSorvStateSmsVerifyRefresh = 11,
  kSorvStateSmsVerifyCode = 12,
};

// Login flags of a password login.
enum SorvLoginFlag : int32_t {
  kSorvFlagPasswdText = 1,
  kSorvFlagPasswdMd5 = 3,
  kSorvFlagPwdSig = 16,
  kSorvFlagSmsVerify = 32,
};

// Request codes.
inline constexpr int32_t kSorvCodeOk = 0;
inline constexpr int32_t kSorvCodeBadTicket = 5;
inline constexpr int32_t kSorvCodeBusy = 6;
inline constexpr int32_t kSorvCodeBadArgument = 16;
inline constexpr int32_t kSorvCodeResetBusy = 18;
inline constexpr int32_t kSorvCodeNoConnection = 19;
inline constexpr int32_t kSorvCodeNoAccount = 22;

inline constexpr uint32_t kSorvBitmapBase = 0xC0;
inline constexpr uint32_t kSorvOtherAppidBitmap = 0x400;
inline constexpr uint32_t kSorvDomainBit = 0x100000;
inline constexpr uint16_t kSorvClientVer = 8001;

class SorvSdk : public SorvSelfCallBackProcotol {
 public:
  using Process = UserLoginProcess;
  using ProcessPtr = std::shared_ptr<UserLoginProcess>;
  using Password = UserLoginProcess::Password;
  using Bytes = std::vector<uint8_t>;

  // `initWithBasicInfo:andClientType:andDelegate:`. The client type is not used (always 1). The
  // receiver is held weakly; every process of the pool reports to it.
  SorvSdk(const std::string& version, uint32_t clientType, std::shared_ptr<SorvCallbackProtocol> delegate);
  ~SorvSdk() override;
  SorvSdk(const SorvSdk&) = delete;
  SorvSdk& operator=(const SorvSdk&) = delete;

  // The dotted version text read by the `inet_network` rules; 0xFFFFFFFF when it does not parse.
  static uint32_t versionNumber(const std::string& version);

  // ----- Construction and lifetime.
  void setSdkDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue);
  // The run queue set above (none until then), for users that must touch the stores there.
  std::shared_ptr<platform::DispatchQueue> sdkDispatchQueue() const;
  std::shared_ptr<SorvelCustomDataForV2> customDataByTag(int32_t tag) const;
  // The process's context, made when the process has none (after a reset).
  static std::shared_ptr<SorvelCustomDataForV2> contextOf(UserLoginProcess& process);
  bool resetLoginProcess();
  bool resetLoginProcess(int32_t tag);
  // Clears tmpProcess and resets the process (the reset every flow ends with).
  bool resetProcess(UserLoginProcess& process);

  // ----- Settings.
  void setLogLevel(int32_t level);
  void setDeviceIMEI(const std::string&) {}
  void setLoginSubAppid(uint32_t subAppid);
  void setDelegate(std::shared_ptr<SorvCallbackProtocol> receiver);
  void setClientPicInfo(uint16_t picType, uint8_t capType, uint8_t picRetType);
  void setFaceImgType(uint16_t type);
  void setLanguage(int32_t language);
  bool addSKeyDomain(const std::string& domain);
  void clearSKeyDomainList();
  // All further requests go to one server (host type 20): this one, or with no host the one held
  // before; the test-environment alert follows. False, and nothing changes, for a host the server
  // list refuses (longer than its field).
  [[nodiscard]] bool setRemortServer(const std::optional<std::string>& host, uint16_t port);
  void setSorvelTimeout(uint16_t seconds);

  // ----- Account helpers.
  bool isNameAccount(const std::string& account) const;
  bool isNeedLoginWithPasswd(const std::string& account, uint32_t appid) const;
  std::shared_ptr<MemUserAppidSig> initMemUserAppidSig() const;
  std::shared_ptr<SorvUserInfo> getBasicUserInfo(const std::string& account) const;
  bool clearUserLoginData(const std::string& account, uint32_t appid);
  bool clearUserLoginData(const std::string& account);
  std::optional<std::string> ksidString() const;
  void clearKsid();
  bool negotiateSecGUID(UserLoginProcess& process);
  int32_t returnValue(uint8_t sendResult, UserLoginProcess& process);
  // Removes an account from the shared account list (quick login between apps installs it).
  static void setAccountListRemover(std::function<void(const std::string&)> remover);
  // Puts a signed-in account on the shared account list (logins of the list's own app id).
  static void setAccountListInserter(std::function<void(const SorvUserInfo&)> inserter);
  // The largest challenge modulus the search takes on, in bits (a larger one fails the step).
  static void setChallengeModulusLimitBits(uint32_t bits);
  static uint32_t challengeModulusLimitBits();

  // Account resolution: the trimmed text, and the number text (none: an unknown name).
  static std::string trim(const std::string& text);
  std::optional<std::string> numberTextOf(const std::string& trimmedAccount) const;
  std::shared_ptr<MemUserAppidSig> storeOf(const std::string& numberText) const;

  // ----- Starts (tagless: the default process; with a tag pointer: a pooled process).
  int32_t loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd, uint32_t bitmap,
                          int32_t flag);
  int32_t loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd, uint32_t bitmap,
                          int32_t flag, int32_t* tag);
  int32_t loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd, uint32_t bitmap,
                          uint32_t otherNum, const uint32_t* otherList, int32_t flag);
  int32_t loginWithPasswd(const std::string& account, uint32_t appid, const Password& passwd, uint32_t bitmap,
                          uint32_t otherNum, const uint32_t* otherList, int32_t flag, int32_t* tag);
  // On the process of the tag (tag 0 for the default).
  int32_t loginBySmsVerifyLogin(const std::string& account, uint32_t appid, const Password& passwd, uint32_t bitmap,
                                int32_t flag, int32_t tag = 0);
  int32_t loginBySmsVerifyLogin(const std::string& account, uint32_t appid, const Password& passwd, uint32_t bitmap,
                                uint32_t otherNum, const uint32_t* otherList, int32_t flag, int32_t tag = 0);
  int32_t loginByExchangeSig(const std::string& account, uint32_t byAppid, uint32_t forAppid, uint32_t bitmap);
  int32_t loginByExchangeSig(const std::string& account, uint32_t byAppid, uint32_t forAppid, uint32_t bitmap,
                             int32_t* tag);
  int32_t loginByExchangeSig(const std::string& account, uint32_t byAppid, uint32_t forAppid, uint32_t bitmap,
                             uint32_t otherNum, const uint32_t* otherList, int32_t* tag = nullptr);
  // The jump login: a buffer another app made with userSigBuff.
  int32_t loginByExchangeSig(const Bytes& jumpBuff, const std::string& account, uint32_t appid, uint32_t bitmap,
                             uint32_t otherNum, const uint32_t* otherList, int32_t* tag = nullptr);
  int32_t loginByExchangeSig(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2, const std::string& account,
                             uint32_t appid, uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList,
                             int32_t* tag = nullptr);
  std::optional<Bytes> userSigBuff(const std::string& account, uint32_t appid) const;

  // ----- Follow-up steps (tag 0: the default process).
  int32_t refreshPictureData(const std::string& account, int32_t tag = 0);
  int32_t checkPictureAndLogin(const std::string& account, const std::string& code, int32_t tag = 0);
  int32_t checkWebVerifyAndLogin(const std::string& account, const Bytes& sig, int32_t tag = 0);
  int32_t refreshSmsCode(const std::string& account, uint32_t smsAppid, int32_t tag = 0);
  int32_t checkSmsCodeAndLogin(const std::string& account, const std::string& code, int32_t tag = 0);

  // ----- SMS-verify steps. The tag form: -1 asks for the default process (0 is written back),
  // any other value for a pooled one.
  int32_t checkSmsVerifyLoginAccount(const std::string& phone, uint32_t appid);
  int32_t checkSmsVerifyLoginAccount(const std::string& phone, uint32_t appid, int32_t* tag);
  int32_t refreshSmsVerifyLoginCode(const std::string& account, int32_t tag = 0);
  int32_t checkSmsVerifyLoginCode(const std::string& account, const std::string& code, int32_t tag = 0);

  // ----- Ticket queries.
  platform::PlistValue::Dictionary sdkNameDictionary() const;
  const SorvelPlatformInfo::SigDictionary& sdkSigDictionary() const;
  uint32_t serverTime() const;
  uint32_t sdkVerForApp() const;
  uint32_t sdkPubNoForApp() const;
  uint32_t sdkClientTypeForApp() const;
  std::shared_ptr<RemortServerList> sdkServerInfo() const;
  bool hasRememberPwdSig(const std::string& account) const;
  void clearRememberPwdSig(const std::string& account);
  static std::optional<std::string> sigTypeToName(uint32_t sigType);
  static uint16_t sigTypeToTlvT(uint32_t sigType);
  // The walk order of userSigArray.
  static const std::vector<uint32_t>& sigWalkOrder();
  bool userSigArray(std::vector<std::shared_ptr<MemSig>>& out, const std::string& account, uint32_t appid,
                    uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList, int32_t expireTime) const;
  bool userOpenSigArray(std::vector<std::shared_ptr<MemSig>>& out, const std::string& account, uint32_t num,
                        const uint32_t* list) const;
  bool userSKeySigArray(std::vector<std::shared_ptr<MemSig>>& out, const std::string& account,
                        const std::vector<std::string>& domains) const;
  uint8_t serverReplyErrorCode() const;
  int32_t serverReplyErrorActionType() const;
  void forwardLoginFailed(UserLoginProcess& process, int32_t result, std::shared_ptr<SorvErrInfo> errInfo);
  void forwardQuickLoginFailed(UserLoginProcess& process, int32_t result, std::shared_ptr<SorvErrInfo> errInfo);
  void forwardSmsVerifyLoginFailed(UserLoginProcess& process, int32_t result, std::shared_ptr<SorvErrInfo> errInfo);

  // ----- Engine callbacks: each answer ends in at most one call of the process's receiver.
  void caculateChallenge(UserLoginProcess* process) override;
  void protocolLoginSuccessSig(UserLoginProcess* process) override;
  void protocolNegotiateSecGUID(UserLoginProcess* process) override;
  void protocolLoginFailed(UserLoginProcess* process, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) override;
  void protocolLoginError(UserLoginProcess* process, int32_t result, std::shared_ptr<SorvErrInfo> errInfo) override;
  void protocolShowPicture(UserLoginProcess* process) override;
  void protocolInputSmsCode(UserLoginProcess* process, std::shared_ptr<SorvMbPhoneInfo> phone) override;
  void protocolInputSmsCodeBySmsVerifyLogin(UserLoginProcess* process) override;
  void protocolSetPwdFlag(UserLoginProcess* process, int8_t flag) override;
  // The SMS-verify code was accepted (from the success answer in that state).
  void protocolSmsCodeSuccessBySmsVerifyLogin(UserLoginProcess* process);

  // The challenge search: the first X from S upward (at most 10,001 tries) with G^X mod N = Y.
  struct ChallengeAnswer {
    Bytes x;  // shortest big-endian
    uint32_t tries = 0;
  };
  // None on a big-number error or a modulus above the limit.
  static std::optional<ChallengeAnswer> solveChallenge(const Bytes& g, const Bytes& n, const Bytes& y, const Bytes& s);

  // ----- Quick login between apps (formats: SorvQuickLogin.h). Provider side: the starts take a
  // pooled process (its tag through `tag`) and keep the request's parameters in its context.
  int32_t quickLoginStart(const std::string& url, const std::string& account,
                          const std::optional<std::string>& sourceApplication,
                          std::weak_ptr<SorvCallbackProtocol_v2> receiver, int32_t* tag);
  int32_t quickLoginCancelled(const std::string& url, std::weak_ptr<SorvCallbackProtocol_v2> receiver, int32_t* tag);
  // The provider signs its account in to a named app without a request (answers use the built-in
  // key, quicktype 2): source app id 16 and the pool's sub-app id, or the given own ones.
  int32_t quickLoginActiveStart(const std::string& account, const std::string& sourceApplication, uint32_t appid,
                                uint32_t subAppid, const std::string& scheme,
                                std::weak_ptr<SorvCallbackProtocol_v2> receiver, int32_t* tag);
  int32_t quickLoginActiveStart(const std::string& account, uint32_t selfAppid, uint32_t selfSubAppid,
                                uint32_t dstAppid, uint32_t dstSubAppid, const std::string& dstSourceApplication,
                                const std::string& dstScheme, std::weak_ptr<SorvCallbackProtocol_v2> receiver,
                                int32_t* tag);

  int32_t startQuickLogin(UserLoginProcess& process, const std::string& account, uint32_t byAppid, uint32_t bySubAppid,
                          uint32_t forAppid, uint32_t forSubAppid, uint32_t from);
  // The value of record 0x153's device flag (0: an ordinary device).
  static void setDeviceRootFlag(uint16_t flag);
  // The shared account list: accounts signed in with app id 16, on a named persistent pasteboard.
  static constexpr const char* kAccountListPasteboard = "com.vornex.sorvel.acclist";
  static constexpr const char* kAccountListType = "com.vornex.sorvel.acclist.data";
  // 0 done; -3921 no account, -3936 unknown name, -3941 a number below 10,000, -3948 no
  // pasteboard, -3964 the list did not decode or encode (the pasteboard is left as it was).
  static int32_t deleteUserFromPasteboard(const std::string& account);
  static void _insertUser2Pasteboard(const SorvUserInfo* userInfo);
  // Installs the two above as the account list's remover and inserter.
  static void installAccountList();
  // Requester side.
  bool canQuickLogin(const std::string& scheme) const;
  // None when there is no list or it does not read.
  std::optional<std::vector<std::shared_ptr<SorvUserInfo>>> readUserListFromPasteboard() const;
  bool quickLogin(uint32_t appid, uint32_t subAppid, const std::string& scheme, int32_t useApp);
  // 0 stored (or cancelled, or no items), 17 refused, else the answer's result. An answer is read
  // only while a request of this app waits for one, and only once.
  int32_t quickLoginResult(const std::string& url, int32_t* outAction, uint64_t* outUin);
  // The file that marks a request of this app as waiting (beside the key pair).
  std::filesystem::path quickLoginPendingPath() const;

  UserLoginProcessManager& userLoginProcessManager() { return *userLoginProcessManager_; }
  std::shared_ptr<UserLoginProcess> tmpProcess() const { return tmpProcess_.lock(); }
  // The process-wide RSA helper.
  OpenSSLRSAWrapper& rsawrapper() const { return OpenSSLRSAWrapper::shareInstance(); }
  // The receiver of a process (its sdkDelegate).
  static std::shared_ptr<SorvCallbackProtocol> receiverOf(const UserLoginProcess& process);

 private:
  // Request preparation: the locale record, the domain list and the device A1 of a process.
  void applyLanguage(UserLoginProcess& process);
  void applySKeyDomains(UserLoginProcess& process);
  void applyLocalDA1(UserLoginProcess& process, uint32_t uin);
  // The password login's steps: the class test (16 or 0), what is kept for a re-send, the
  // account's store (none: a name whose number is still to be asked for), the ask, the send.
  static int32_t passwordClassRefusal(int32_t flag, const Password& passwd);
  void keepPasswordLogin(UserLoginProcess& process, const std::string& account, uint32_t appid, const Password& passwd,
                         uint32_t bitmap, int32_t flag);
  std::shared_ptr<MemUserAppidSig> passwordStore(UserLoginProcess& process, const std::string& account);
  int32_t askNumberOfName(UserLoginProcess& process, uint32_t appid, uint32_t bitmap);
  int32_t sendPasswordLogin(UserLoginProcess& process, MemUserAppidSig& store, uint32_t appid, int32_t flag);
  // Shared bodies; `from` 0: the body begins the process record itself.
  int32_t startPasswordLogin(UserLoginProcess& process, const std::string& account, uint32_t appid,
                             const Password& passwd, uint32_t bitmap, int32_t flag, int32_t from);
  int32_t startExchange(UserLoginProcess& process, const std::string& account, uint32_t byAppid, uint32_t forAppid,
                        uint32_t bitmap, int32_t from);
  int32_t startExchange(UserLoginProcess& process, std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2,
                        const std::string& account, uint32_t appid, uint32_t bitmap, int32_t from);
  ProcessPtr processByTag(int32_t tag) const;
  int32_t startFailed(UserLoginProcess& process, const char* record, int32_t code);
  int32_t sendStep(UserLoginProcess& process, uint8_t sendResult);
  int32_t followUp(int32_t tag, const std::function<void(UserLoginProcess&)>& addRecord,
                   const std::function<int(UserLoginProcess&)>& send);
  void setBitmap(UserLoginProcess& process, uint32_t bitmap, uint32_t appid);
  void setFaceTypeIfNeeded(UserLoginProcess& process, uint32_t appid);
  std::shared_ptr<MemUserAppidSig> storeForUin(uint32_t uin);
  // The success answers: the password login again once the name's number is known, a quick login
  // answered, a login completed (its tickets stored and handed to the receiver).
  void restartAfterNameToUin(UserLoginProcess& process);
  void quickLoginDone(UserLoginProcess& process);
  void loginDone(UserLoginProcess& process);
  // The last account, the shared account list and the secure-GUID values after a login.
  void keepLoginTraces(UserLoginProcess& process, MemUserAppidSig& store, uint32_t uin);
  // Stores the result records by the ticket table; `list` gets the tickets handed to the receiver.
  void walkResultRecords(UserLoginProcess& process, MemUserAppidSig& store, std::vector<std::shared_ptr<MemSig>>* list,
                         bool tgtgtOnly);
  void fillUserInfo(UserLoginProcess& process, MemUserAppidSig& store);
  std::optional<Bytes> encodePasswordTicket(UserLoginProcess& process, MemUserAppidSig& store, uint32_t uin);

  std::unique_ptr<UserLoginProcessManager> userLoginProcessManager_;
  std::weak_ptr<UserLoginProcess> tmpProcess_;
};

}  // namespace sorvel
