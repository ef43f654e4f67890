#pragma once
// The engine of the login command 0x810, one per login process: it holds the request records,
// builds and frames every request, and drives one exchange at a time: it owns the network adapter
// (made through SorvTransportServices, below this layer), picks the server, keeps the time-out,
// switches the network type for the one re-send, and feeds what the adapter reports to the
// exchange's state machine (SorvLoginExchange: bytes in, actions out, no I/O). A deciphered reply's
// records are filed and its reply code turns into exactly one callback to the delegate.
//
// Files: SorvProtocol.cpp (the driver: creation, connect, adapter events, lists),
// SorvProtocolRequests.cpp (the request builders and the frame), SorvProtocolReply.cpp (the records
// of a reply and its callback).
//
// Threads: every call, and every adapter event, runs on the login library's run queue (the queue
// handed down with setProtocolDispatchQueue); the engine takes no locks. Only the tips alert runs on
// the main queue, and it reads the basic list through the run queue.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "login/core/MemSig.h"
#include "login/core/SorvPkgHead.h"
#include "login/core/SorvTlv.h"
#include "login/protocol/SorvLoginExchange.h"
#include "login/protocol/SorvNetInfo.h"
#include "login/protocol/SorvProtocolCallbacks.h"
#include "login/protocol/SorvProtocolCore.h"
#include "login/transport/SocketNetworkAdapter.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"

namespace sorvel {

class SorvProtocol : public SocketNetworkAdapterProtocol, public std::enable_shared_from_this<SorvProtocol> {
 public:
  using Bytes = std::vector<uint8_t>;
  using TlvPtr = std::shared_ptr<SorvTlv>;
  using TlvList = std::map<std::string, TlvPtr>;
  using SigTlvList = std::map<std::string, std::map<std::string, TlvPtr>>;

  // Builder results.
  static constexpr int kSent = 0;
  static constexpr int kRecordMissing = 4;
  static constexpr int kNoConnection = 5;

  // Network-report codes.
  static constexpr int16_t kRstSocketError = -2001;
  static constexpr int16_t kRstDamaged = -2006;

  // `initWithClientVer:andPubNo:andClientType:andDelegate:`. The delegate is not owned: the login
  // process owns the engine and outlives it.
  static std::shared_ptr<SorvProtocol> initWithClientVer(uint16_t clientVer, uint32_t pubNo, uint32_t clientType,
                                                         SorvProtocolDelegate* delegate);
  ~SorvProtocol() override;
  SorvProtocol(const SorvProtocol&) = delete;
  SorvProtocol& operator=(const SorvProtocol&) = delete;

  // Always 1.
  int resetProtocol();
  int setServerIp(const std::optional<std::string>& host, uint16_t port);
  void setSrcAppid(uint32_t srcAppid, uint32_t srcSubAppid, uint32_t dstAppid, uint32_t dstSubAppid);
  // 0 connected or started, 1 the connect call failed, 5 no server to try.
  int connectToRemortServer();
  void disconnect();

  // The TGTGT ticket from a password MD5. 1 made, 0 without an output ticket or record 0x100.
  int genTGTGTbyPasswd(std::span<const uint8_t> pwdMd5, uint64_t uin, int32_t flag, MemSig* outTGTGT, uint32_t sigSrc,
                       uint64_t mUin);
  // 1 record 0x172 stored, 0 not in back-signature mode.
  int addEcdhBackSig();
  // 1 record 0x144 present (made once per reset), 0 failed.
  int genEncryptBody_0x144(const MemSig& sig, uint16_t subCmd);
  // Appends the frame of `body` to `sendPkg`. 0, or 4 when the key agreement's key is missing (then
  // nothing is appended).
  int geneECDHReqPkg(std::span<const uint8_t> body, Bytes& sendPkg);

  // ----- Requests (0 sent, 4 a record missing, 5 no connection).
  int loginWithPasswd(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig, uint8_t loginFlag);
  int checkPic();
  int refreshPic();
  int checkSmsCode();
  int refreshSmsCode();
  int nameToUin();
  int exchangeSig(std::shared_ptr<MemSig> tgt);
  int exchangeSig(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig);
  int exchangeSig(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2);
  int checkChallenge(uint32_t calMillis);
  int quickLogin(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig);
  int checkSmsVerifyLoginAccount();
  int checkSmsVerifyLoginCode();
  int refreshSmsVerifyLoginCode();
  int negotiateSecGUID();

  // ----- Adapter events.
  void onSocket(SocketNetworkAdapter& sock, Bytes data, int32_t tag) override;
  void onSocket(SocketNetworkAdapter& sock, const SorvNetworkError& error) override;
  void onSocketDidDisconnect(SocketNetworkAdapter& sock) override;
  void onSocket(SocketNetworkAdapter& sock, const std::string& host, uint16_t port) override;

  // ----- Lists and small operations.
  // Files a record by its tag; always 1.
  int addBasicTlv(TlvPtr tlv);
  TlvPtr basicTlvByTag(uint16_t tag) const;
  const std::map<std::string, TlvPtr>* sigTlvDictByTag(uint16_t tag) const;
  const TlvList& basicInfoTlvList() const { return basicInfoTlvList_; }
  const SigTlvList& reslutSigTlvList() const { return reslutSigTlvList_; }
  void setPkgHeadUin(uint32_t uin);
  uint32_t pkgHeadUin() const { return pkgHead_.pkgUin(); }
  void setOtherAppidList(const std::vector<uint32_t>* list, uint32_t num, uint32_t bitmap);
  void setProtocolDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue);
  void printAppid() const;

  uint8_t cReplyCode() const { return cReplyCode_; }
  int32_t replyCodeActionType() const { return replyCodeActionType_; }
  int8_t cRetryFlag() const { return cRetryFlag_; }
  void setCRetryFlag(int8_t flag) { cRetryFlag_ = flag; }
  int32_t nowFunction() const { return static_cast<int32_t>(exchange_.step()); }
  SorvLoginStep step() const { return exchange_.step(); }
  uint16_t retryTimes() const { return exchange_.retryTimes(); }
  const std::array<uint8_t, 16>& sKey() const { return sKey_; }
  const std::array<uint8_t, 16>& A1_Key() const { return A1_Key_; }
  double timeOut() const { return timeOut_; }
  const SorvNetInfo& stInfo() const { return stInfo_; }
  const std::optional<std::string>& nowHost() const { return nowHost_; }
  uint16_t nowPort() const { return nowPort_; }
  std::shared_ptr<SocketNetworkAdapter> socketAdapter() const { return socketAdapter_; }
  std::shared_ptr<platform::DispatchQueue> processQueue() const { return processQueue_; }
  const SorvPkgHead& pkgHead() const { return pkgHead_; }
  uint32_t dwDstSigAppid() const { return dwDstSigAppid_; }

  // What the tips alert's button opens; the default only logs. Only http and https addresses reach it.
  using OpenUrl = std::function<bool(const std::string& url)>;
  static void setOpenUrlHandler(OpenUrl handler);

  struct Private {};
  SorvProtocol(Private, uint16_t clientVer, uint32_t pubNo, uint32_t clientType, SorvProtocolDelegate* delegate);

 private:
  class Request;
  friend class Request;

  // Common steps 1-3; 5 when no connection.
  int beginRequest(bool& connected);
  // Common steps 9-14 over a finished body; 4 leaves nothing behind.
  int finishRequest(Request& req, const char* service);
  void clearInFlight();
  // The reply side.
  void readReply(const SorvExchangeAction& reply);
  // The one re-send of a password login or a name lookup after a socket error.
  int resendOverOtherNetwork();
  bool decodeTlvList(std::span<const uint8_t>& in, bool restricted);
  bool decodeInnerList(std::span<const uint8_t> value, uint16_t outerTag, bool restricted);
  void afterDecodedReply(bool restricted);
  void recvPkgError(std::span<const uint8_t> data);
  void networkInfoReport(int16_t code, const std::optional<std::string>& errorStr);
  void updateIPList();
  bool onDevLockSmsCheck(SorvMbPhoneInfo& info) const;
  void uploadLogDays(const SorvTlv& record);
  void showTipsAlert(std::shared_ptr<SorvTlv> record);
  void failure(int32_t result, std::shared_ptr<SorvErrInfo> errInfo);
  bool isCurrent(const SocketNetworkAdapter& sock) const { return socketAdapter_.get() == &sock; }
  void setA1FromKey(std::span<const uint8_t> key);

  SorvPkgHead pkgHead_;
  uint8_t cReplyCode_ = 0;
  int32_t replyCodeActionType_ = 0;
  TlvList basicInfoTlvList_;
  uint32_t dwSrcSigAppid_ = 0, dwSrcSigSubAppid_ = 0, dwDstSigAppid_ = 0, dwDstSigSubAppid_ = 0;
  SigTlvList reslutSigTlvList_;
  std::shared_ptr<SocketNetworkAdapter> socketAdapter_;
  double timeOut_ = 10.0;
  std::array<uint8_t, 16> sKey_{};
  std::array<uint8_t, 16> A1_Key_{};
  SorvProtocolDelegate* protocolDelegate_ = nullptr;
  std::shared_ptr<platform::DispatchQueue> processQueue_;
  std::shared_ptr<MemSig> retryPara_;
  std::optional<Bytes> retryPara2_;
  int8_t cRetryFlag_ = 0;
  // The exchange in flight: its step, its state and its one re-send.
  SorvLoginExchange exchange_;
  std::optional<std::string> nowHost_;
  uint16_t nowPort_ = 0;
  platform::Clock::TimePoint startTime_{};
  SorvNetInfo stInfo_;
};

}  // namespace sorvel
