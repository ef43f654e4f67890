#pragma once
// The public login interface. An application makes one with `initWithBasicInfo_v2` (or several:
// they share one main login object and one serial run queue, "com.vornex.sorvel_run_queue").
// Construction agrees the share key with the login server's public key (with the fallback pair
// when that fails).
//
// Every request runs synchronously on the run queue and returns its code at once; results come
// later, asynchronously, on the queue the request came from (the run queue when the caller was on
// none), to the receiver of the request's login process through `SorvCallbackProtocol_v2`.
// Receivers are held weakly. A request made from the run queue itself is refused with 6.
//
// The main login object reports to a process-wide relay, which passes each callback to a live
// interface object (the first one made, or another once it is gone).

#include <atomic>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/core/SorvLog.h"
#include "login/sdk/SorvCallbackProtocol.h"
#include "login/sdk/SorvSdk.h"

namespace sorvel {

class SorvSdk_v2 : public SorvCallbackProtocol, public std::enable_shared_from_this<SorvSdk_v2> {
 public:
  using Bytes = std::vector<uint8_t>;
  using Password = SorvSdk::Password;
  using Receiver = std::shared_ptr<SorvCallbackProtocol_v2>;

  static constexpr const char* kRunQueueLabel = "com.vornex.sorvel_run_queue";

  // `initWithBasicInfo_v2:`: the client version text, e.g. "1.0.0.0".
  static std::shared_ptr<SorvSdk_v2> initWithBasicInfo_v2(const std::string& version);
  // `initWithBasicInfo_v2:withLogDelegaet:`: also installs the library's log receiver.
  static std::shared_ptr<SorvSdk_v2> initWithBasicInfo_v2(const std::string& version,
                                                          std::shared_ptr<SorvLogDelegate> logDelegate);
  // The same for an application's own class derived from this one (constructible from Private).
  template <typename Derived>
  requires std::derived_from<Derived, SorvSdk_v2>
  static std::shared_ptr<Derived> initWithBasicInfo_v2As(const std::string& version) {
    auto sdk = std::make_shared<Derived>(Private{});
    static_cast<SorvSdk_v2&>(*sdk).construct(version);
    return sdk;
  }
  ~SorvSdk_v2() override;
  SorvSdk_v2(const SorvSdk_v2&) = delete;
  SorvSdk_v2& operator=(const SorvSdk_v2&) = delete;

  // The main login object (no run-queue step).
  std::shared_ptr<SorvSdk> globalSorvelSdk() const;
  std::shared_ptr<platform::DispatchQueue> runQueue() const;

  Bytes guid() const;
  // The GUID's bytes as upper-case hexadecimal digits.
  std::string guidString() const;

  // Agrees a share key with the configured server key (SorvEcdhSettings). `*pubKeyLen` is the room
  // of `pubKey` on entry and the key's length on success.
  int32_t initECDHShareKey(uint8_t* shareKey, uint8_t* pubKey, uint32_t* pubKeyLen) const;

  void setLoginDelegate(const Receiver& receiver);
  // Nothing when no process has the tag.
  void setLoginDelegate(const Receiver& receiver, int32_t tag);
  Receiver defaultDeleaget() const;

  uint32_t dwFailedCount() const { return dwFailedCount_.load(); }
  OpenSSLRSAWrapper* rsawrapper() const { return rsawrapper_; }
  void setRsawrapper(OpenSSLRSAWrapper* wrapper) { rsawrapper_ = wrapper; }
  std::map<std::string, std::string> quickLoginDict() const;
  void setQuickLoginDict(std::map<std::string, std::string> dict);

  // ----- Requests.
  int32_t getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                           uint32_t otherNum, const uint32_t* otherList, const Password& pwd,
                                           int32_t flag, const Receiver& receiver);
  int32_t getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                           uint32_t otherNum, const uint32_t* otherList, const Password& pwd,
                                           int32_t flag, const Receiver& receiver, int32_t* tag);
  int32_t getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t byAppid, uint32_t forAppid,
                                             uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList,
                                             const Receiver& receiver);
  int32_t getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t byAppid, uint32_t forAppid,
                                             uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList,
                                             const Receiver& receiver, int32_t* tag);
  int32_t refreshPictureData_v2(const Receiver& receiver, int32_t tag = 0);
  int32_t checkPictureAndLogin_v2(const std::string& code, const Receiver& receiver, int32_t tag = 0);
  bool resetLoginProcess_v2();
  bool resetLoginProcess_v2(int32_t tag);

  // Shorter password-login and exchange forms (no further app ids).
  int32_t getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                           const Password& pwd, int32_t flag, const Receiver& receiver);
  int32_t getUserSigAndBasicInfoByLogin_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                           const Password& pwd, int32_t flag, const Receiver& receiver, int32_t* tag);
  // By-app id 0.
  int32_t getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                             uint32_t otherNum, const uint32_t* otherList, const Receiver& receiver);
  // (Its tag form would read the same as the full tagless form: use that with by-app id 0.)
  int32_t getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                             const Receiver& receiver);
  int32_t getUserSigAndBasicInfoByExchage_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                             const Receiver& receiver, int32_t* tag);
  // The exchange with the service framework's TGT and D2 tickets.
  int32_t getUserSigAndBasicInfoByPxr_v2(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2,
                                         const std::string& account, uint32_t appid, uint32_t bitmap, uint32_t otherNum,
                                         const uint32_t* otherList, const Receiver& receiver);
  int32_t getUserSigAndBasicInfoByPxr_v2(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2,
                                         const std::string& account, uint32_t appid, uint32_t bitmap, uint32_t otherNum,
                                         const uint32_t* otherList, const Receiver& receiver, int32_t* tag);
  // The jump login with a buffer another app made (getJumpLoginBuff_v2).
  int32_t getUserSigAndBasicInfoByJump_v2(const Bytes& jumpBuff, const std::string& account, uint32_t appid,
                                          uint32_t bitmap, uint32_t otherNum, const uint32_t* otherList,
                                          const Receiver& receiver);
  // The password login with the stored SMS-verify digest (flag 32).
  int32_t getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       uint32_t otherNum, const uint32_t* otherList,
                                                       const Receiver& receiver);
  int32_t getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       uint32_t otherNum, const uint32_t* otherList,
                                                       const Receiver& receiver, int32_t* tag);
  int32_t getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       const Receiver& receiver);
  int32_t getUserSigAndBasicInfoBySmsVerifyLoginReg_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                       const Receiver& receiver, int32_t* tag);
  // Open-platform tickets for `openAppid` (the exchange for the open platform's app id).
  static constexpr uint32_t kOpenPlatformForAppid = 715019303;
  static constexpr uint32_t kGetOpenKey = 0x4000;
  static constexpr uint32_t kGetToken = 0x8000;
  int32_t getOpenSig_v2(const std::string& account, uint32_t byAppid, uint32_t openAppid, uint32_t bitmap,
                        const Receiver& receiver);
  int32_t getOpenSig_v2(const std::string& account, uint32_t byAppid, uint32_t openAppid, uint32_t bitmap,
                        const Receiver& receiver, int32_t* tag);
  // The SMS-verify account step. Tag form: -1 asks for the default process (0 is written back).
  int32_t checkSmsVerifyLoginAccount_v2(const std::string& phone, uint32_t appid, const Receiver& receiver);
  int32_t checkSmsVerifyLoginAccount_v2(const std::string& phone, uint32_t appid, const Receiver& receiver,
                                        int32_t* tag);

  // Follow-up steps (tag 0: the default process).
  int32_t refreshSmsCode_v2(uint32_t smsAppid, const Receiver& receiver, int32_t tag = 0);
  int32_t checkSmsCodeAndLogin_v2(const std::string& code, const Receiver& receiver, int32_t tag = 0);
  int32_t checkWebVerifyAndLogin_v2(const Bytes& sig, const Receiver& receiver, int32_t tag = 0);
  int32_t refreshSmsVerifyLoginCode_v2(const Receiver& receiver, int32_t tag = 0);
  int32_t checkSmsVerifyLoginCode_v2(const std::string& code, const Receiver& receiver, int32_t tag = 0);

  // The password login again on the default process with the context's app id, bitmap and list.
  int32_t loginWithPasswd_v2(const std::string& account, const Password& pwd, int32_t flag, const Receiver& receiver);
  bool isNeedLoginWithPasswd_v2(const std::string& account, uint32_t appid);
  bool checkLocalSigValid_v2(const std::string& account, uint32_t appid, uint32_t sigType);
  std::optional<Bytes> getJumpLoginBuff_v2(const std::string& account, uint32_t appid);
  bool clearUserLoginData_v2(const std::string& account);
  bool switchUser_v2(const std::string& account);
  bool IsUserSetPasswd(const std::string& account);
  void SetUserHasPasswd(const std::string& account);
  void SetUserPasswdTest(const std::string& account, uint32_t flag);
  void setCanWebVerify(uint8_t can);

  // ----- Queries and settings (none touches a request context).
  bool hasPasswordSig_v2(const std::string& account);
  void clearPasswordSig_v2(const std::string& account);
  std::optional<std::string> lastLoginUser();
  std::vector<std::shared_ptr<MemSig>> getMemUserSig_v2(const std::string& account, uint32_t appid, uint32_t bitmap);
  std::vector<std::shared_ptr<MemSig>> getMemUserSig_v2(const std::string& account, uint32_t appid, uint32_t bitmap,
                                                        uint32_t otherNum, const uint32_t* otherList);
  std::vector<std::shared_ptr<MemSig>> getMemOpenSig_v2(const std::string& account, uint32_t num, const uint32_t* list);
  std::vector<std::shared_ptr<MemSig>> getMemSKeySig_v2(const std::string& account,
                                                        const std::vector<std::string>& domains);
  std::shared_ptr<SorvUserInfo> getBasicUserInfo_v2(const std::string& account);
  bool isNameAccount(const std::string& account);
  uint8_t serverReplyErrorCode();
  int32_t serverReplyErrorActionType();
  uint32_t serverTime();
  std::vector<std::string> loginUserHistory();
  std::optional<Bytes> ksid();
  void setFaceImgType(uint16_t type);
  void setSorvelTimeout(uint16_t seconds);
  void setLogLevel(int32_t level);
  // SorvSdk::setRemortServer on the run queue: false for a host the server list refuses.
  [[nodiscard]] bool setRemortServer(const std::optional<std::string>& host, uint16_t port);
  void setLanguage(int32_t language);
  bool addSKeyDomain(const std::string& domain);
  void clearSKeyDomainList();
  // Stores the app-group id and, when tickets are loaded, writes the app-group copy at once.
  void setExtensionShareGroupId(const std::string& groupId);

  // Runs `body` synchronously on the run queue; 6 when that is refused (called from the run queue).
  int32_t runOnQueue(const std::function<int32_t()>& body) const;
  // Runs `body` on the run queue; false when that is refused.
  bool onRunQueue(const std::function<void()>& body) const;
  // On the run queue: runs a request's body with the stores' writes held, and commits them when it
  // stored something and no login is under way.
  void holdingStores(const std::function<void()>& body) const;

  // ----- SorvCallbackProtocol (from the main login object, on the run queue).
  void loginSuccessSig(std::vector<std::shared_ptr<MemSig>> sigs, std::shared_ptr<SorvUserInfo> info,
                       std::optional<SorvBytes> passwdSig, int32_t tag) override;
  void loginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) override;
  void showPicture(SorvBytes picture, SorvWordingDict wording, int32_t tag) override;
  void inputSmsCode(std::shared_ptr<SorvMbPhoneInfo> phone, int32_t tag) override;
  void inputSmsCodeError(std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) override;
  void inputSmsCodeBySmsVerifyLogin(uint16_t msgCount, uint16_t timeout, std::string msg, int32_t tag) override;
  void inputSmsCodeErrorBySmsVerifyLogin(std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) override;
  void SmsCodeSuccessBySmsVerifyLogin(int32_t tag) override;
  void SmsVerifyLoginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) override;
  void quickLoginSuccess(uint64_t uin, uint32_t appid, SorvBytes data, int32_t tag) override;
  void quickLoginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) override;
  void showWebVerify(std::string url, int32_t tag) override;

  // ----- Quick login between apps. Provider: the answer URL reaches the receiver's
  // quickLoginEnd_v2 on the main queue. Requester: the forms run on the run queue.
  int32_t quickLoginStart_v2(const std::string& url, const std::string& account,
                             const std::optional<std::string>& sourceApplication, const Receiver& receiver,
                             int32_t* tag);
  int32_t quickLoginActiveStart_v2(const std::string& account, uint32_t selfAppid, uint32_t selfSubAppid,
                                   uint32_t dstAppid, uint32_t dstSubAppid, const std::string& dstSourceApplication,
                                   const std::string& dstScheme, const Receiver& receiver, int32_t* tag);
  int32_t quickLoginCancelled_v2(const std::string& url, const Receiver& receiver, int32_t* tag);
  bool canQuickLogin_v2(const std::string& scheme);
  std::optional<std::vector<std::shared_ptr<SorvUserInfo>>> readUserListFromPasteboard_v2();
  int32_t deleteUserFromPasteboard_v2(const std::string& account);
  bool quickLogin_v2(uint32_t appid, uint32_t subAppid, const std::string& scheme, int32_t useApp = 1);
  int32_t quickLoginResult_v2(const std::string& url, int32_t* outAction, uint64_t* outUin);
  // Outside the run queue, touching nothing shared (SorvQuickLogin has them).
  static std::map<std::string, std::string> getQuickLoginAdUrl(const std::string& account, const std::string& bundleId);
  static int32_t getQuickLoginBuffInfo_Ruvav_v2(const std::string& base64, SorvUserInfo& info);

  // Drops the shared main object, run queue and relay once no interface object is left, so that a
  // test starts from a fresh library.
  static void resetSharedForTesting();

  struct Private {};
  explicit SorvSdk_v2(Private) {}

 private:
  void construct(const std::string& version);
  void chooseReceiver(SorvelCustomDataForV2& ctx, const Receiver& receiver) const;
  // What a start keeps in its request context.
  struct StartArgs {
    const std::string& account;
    uint32_t appid = 0;
    std::optional<uint32_t> bitmap;  // none: the context keeps its bitmap and further app ids
    uint32_t otherNum = 0;
    const uint32_t* otherList = nullptr;
  };
  // The context of a tag-form start that was sent: in flight, with the caller's queue, arguments and receiver.
  void markStarted(int32_t tag, const std::shared_ptr<platform::DispatchQueue>& from, const StartArgs& args,
                   const Receiver& receiver);
  std::shared_ptr<SorvelCustomDataForV2> context(int32_t tag) const;
  // The interface's own checks of a password login: 22, 16 or 0; flag 7 becomes 16.
  static int32_t checkPasswordArguments(const std::string& account, int32_t& flag, const Password& pwd);
  // 16 for more further app ids than a context holds.
  static int32_t checkOtherAppids(uint32_t otherNum);
  // The password forms' checks: the account and password class, then the further app ids.
  static int32_t passwordChecks(const std::string& account, int32_t& flag, const Password& pwd, uint32_t otherNum);
  // The exchange forms' checks: an account (22, logged as `refusal`), then the further app ids.
  static int32_t exchangeChecks(const std::string& account, uint32_t otherNum, const char* refusal);
  // A follow-up step on the process of `tag`, with the context's account.
  int32_t followUp(int32_t tag, const Receiver& receiver,
                   const std::function<int32_t(const std::string& account)>& step);
  // The opening every tagless start shares: 6 while the default process's request is in flight,
  // then the form's own `checks` (a code other than 0 refuses); on the run queue the default context
  // takes the caller's queue, the arguments and the receiver, and `start` runs. Sent: the context
  // is in flight; refused: the failed count grows.
  int32_t startTagless(const StartArgs& args, const Receiver& receiver, const std::function<int32_t()>& checks,
                       const std::function<int32_t(SorvelCustomDataForV2&)>& start);
  // The same for the tag forms: `start` takes a pooled process and writes its tag; once sent the
  // tag goes back through `tag` and the process's context is marked.
  int32_t startTagged(const StartArgs& args, const Receiver& receiver, int32_t* tag,
                      const std::function<int32_t()>& checks, const std::function<int32_t(int32_t* chosen)>& start);
  using Delivery = std::function<void(SorvCallbackProtocol_v2&, SorvSdk_v2&)>;
  // Queues `call` on the context's queue (or the run queue), to the receiver the context holds then.
  void deliver(const std::shared_ptr<SorvelCustomDataForV2>& ctx, Delivery call);
  // The first form the receiver answers, delivered; false when it answers none.
  bool deliverFirst(const std::shared_ptr<SorvelCustomDataForV2>& ctx,
                    std::initializer_list<std::pair<SorvCallbackProtocol_v2::Method, Delivery>> forms);

  // Queues the answer URL to the context's receiver on the main queue; the context is captured, so
  // a reset of its process right after cannot lose it.
  void deliverQuickLoginEnd(const std::shared_ptr<SorvelCustomDataForV2>& ctx, std::string url, int32_t tag);
  // The frame of the provider's starts: the chosen process's context marked in flight (when sent),
  // with the caller's queue and receiver.
  int32_t providerStart(const Receiver& receiver, int32_t* tag,
                        const std::function<int32_t(const Receiver&, int32_t*)>& start);

  std::shared_ptr<SorvSdk> sdk_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::atomic<uint32_t> dwFailedCount_{0};
  OpenSSLRSAWrapper* rsawrapper_ = nullptr;
  mutable std::mutex mutex_;
  std::weak_ptr<SorvCallbackProtocol_v2> defaultDeleaget_;
  std::map<std::string, std::string> quickLoginDict_;
};

}  // namespace sorvel
