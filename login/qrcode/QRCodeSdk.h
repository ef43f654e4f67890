#pragma once
// Login by QR code, for two devices. The showing device fetches a QR picture (0x31) and asks at
// the picture's interval whether it was confirmed (0x12); a confirmed reply names the account and
// hands over its password ticket, which is saved as the account's remembered password signature
// before `auth_succ` is reported, so the app can sign in with it through the ordinary login. The
// scanning device, signed in, verifies the scanned code (0x13), shows the user which app asks and,
// on the user's word, confirms (0x14), uploading the account's password ticket when the verify
// reply asked for it. Every request is one package over the transfer carrier, role 114.
//
// One request at a time: idle -> verify sent -> verified (confirm allowed) / picture requested /
// query sent -> idle. A request refused at once (or whose package cannot be built) leaves the
// state as it was, and the process-wide need-ticket flag and scan key too. A first refusal of the
// key agreement (180) resends a picture or query request once, from inside the carrier's outcome,
// so it goes as type 3 with the server's back-signature; any other 180, or a resend that is
// refused, is reported as `qrCodeFailed`.
//
// Threads: requests may come from any thread. They read the ticket store and send on the login
// library's run queue (in place when called there); the carrier's outcome arrives on its adapter's
// queue. What a reply changes in the stores is applied on the run queue too, and the flow takes its
// new state there only after that: a request made once the new state can be seen runs after the
// stores, and one made before finds the request still out (6). The flow's own fields are under one
// mutex, never held across a call of the carrier. Every delegate call arrives on the main queue, in
// the order the outcomes came.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "login/core/MemSig.h"
#include "login/qrcode/QRCodeTlv.h"
#include "login/sdk/SorvTranSdk.h"

namespace platform {
class DispatchQueue;
}

namespace sorvel {

class QRCodeCmd;

// The app's side. The first five calls are always made; the others only where answers() says the
// delegate has them.
class QRCodeSdkDelegate {
 public:
  using Bytes = std::vector<uint8_t>;
  enum class Method { ShowQrPicSucc, ShowQrPicFailed, AuthSucc, AuthFailed };
  virtual ~QRCodeSdkDelegate() = default;
  virtual bool answers(Method) const { return false; }

  // A verification went through: the reply's time value and the name of the app that asks.
  virtual void qrCodeVerify_succ(uint32_t stTime, const std::optional<std::string>& appName) = 0;
  // 16 and the server's message, or a text of the message table when it sent none readable.
  virtual void qrCodeVerify_failed(int32_t code, const std::optional<std::string>& msg) = 0;
  virtual void qrCodeConfirm_succ(uint32_t stTime, const std::optional<std::string>& appName) = 0;
  virtual void qrCodeConfirm_failed(int32_t code, const std::optional<std::string>& msg) = 0;
  // 17 (no message) for a reply that does not read; 1 (network, no server) or 16 with the
  // carrier's message for a failed transfer.
  virtual void qrCodeFailed(int32_t code, const std::optional<std::string>& msg) = 0;

  // The picture (none when the reply had none), how long it stays valid, how often to ask.
  virtual void showQrPic_succ(const std::optional<Bytes>& picture, uint32_t expireTime, uint16_t queryTime) {}
  virtual void showQrPic_failed(uint8_t result, const std::optional<std::string>& msg) {}
  // The account that confirmed; its tickets are stored by now.
  virtual void auth_succ(uint64_t uin) {}
  virtual void auth_failed(uint8_t result, const std::optional<std::string>& msg) {}
};

class QRCodeSdk : public SorvTranCallbackProtocol, public std::enable_shared_from_this<QRCodeSdk> {
 public:
  using Bytes = std::vector<uint8_t>;
  using LoginObject = SorvTranSdk::LoginObject;

  enum State : int32_t { kIdle = 0, kVerifySent = 1, kVerified = 2, kPictureRequested = 3, kQuerySent = 4 };

  static constexpr uint32_t kRole = 114;
  static constexpr int32_t kNotLoginCode = 2;
  static constexpr int32_t kWrongState = 6;
  static constexpr int32_t kNotBuilt = 17;
  static constexpr int32_t kResultEcdhRefused = 180;
  static constexpr uint32_t kTgtBitmap = 0x40;
  static constexpr std::size_t kPackageCapacity = 1024;

  // `initWithQRCodeSdk:andDelegate:`: the login interface object (not owned) and the delegate
  // (held weakly). Makes the platform information when needed and a carrier of its own.
  static std::shared_ptr<QRCodeSdk> initWithQRCodeSdk(LoginObject sdk, std::weak_ptr<QRCodeSdkDelegate> delegate);
  ~QRCodeSdk() override;
  QRCodeSdk(const QRCodeSdk&) = delete;
  QRCodeSdk& operator=(const QRCodeSdk&) = delete;

  static std::optional<Bytes> parseQRCode(const std::optional<std::string>& text);
  static bool isValiedLoginQRCode(const std::optional<std::string>& text) { return parseQRCode(text).has_value(); }
  static uint32_t getAppidByLoginQRCode(const std::optional<std::string>& text);

  // Scanning device. 0 sent; 6 not idle; 2 not a login code; 17 no TGT ticket for the app or the
  // package not built; else the carrier's refusal.
  int32_t verifyQRCode(const std::optional<std::string>& text, const std::string& account, uint32_t appid);
  // Kept for the next confirmation: tags 1 to 64 with bytes; false otherwise.
  bool addConfirmUploadTlv(int32_t tag, const std::optional<Bytes>& data);
  // 0 sent; 6 not verified (or a request out); 2 not a login code; 17; else the carrier's refusal.
  // The caller's record goes with it for a tag from 1 to 63.
  int32_t confirmQRCode(const std::optional<std::string>& text, int32_t tag, const std::optional<Bytes>& data);

  // Showing device. 0 sent; 6 not idle; 17 (no QR signature yet, for the query; a package not
  // built); else the carrier's refusal.
  int32_t getQRPic(uint32_t appid, uint32_t subAppid, std::shared_ptr<QRParams> params);
  int32_t queryQRconfirm(uint32_t appid);

  // A record of the last 0x13 (0x12) reply, while that is the current command; none for a tag
  // that does not fit 16 bits.
  std::optional<Bytes> getVerifyTlvDataBy(int32_t tag) const;
  std::optional<Bytes> getQueryTlvDataBy(int32_t tag) const;

  int32_t iQRCodeState() const;
  uint16_t retryTimes() const;

  // SorvTranCallbackProtocol, on the carrier's queue.
  void tranSuccessWithData(const Bytes& data) override;
  void tranFailed(int32_t result, const std::optional<std::string>& msg) override;

  struct Private {};
  QRCodeSdk(Private, LoginObject sdk, std::weak_ptr<QRCodeSdkDelegate> delegate);

 private:
  enum class Kind { None, Picture, Query, Verify, Confirm };
  struct Prepared;

  // The login library's run queue, or none (then the caller's thread serves).
  std::shared_ptr<platform::DispatchQueue> loginQueue() const;
  // The main login object now; `holder` keeps one reached through an interface object alive.
  SorvSdk* mainObject(std::shared_ptr<SorvSdk>& holder) const;
  // Runs `body` on the run queue (in place when already there); 6 when that is refused.
  int32_t onLoginQueue(const std::function<int32_t()>& body) const;

  int32_t verifyOnQueue(const std::optional<std::string>& text, const std::string& account, uint32_t appid);
  int32_t confirmOnQueue(const std::optional<std::string>& text, int32_t tag, const std::optional<Bytes>& data);
  // Starts a prepared request: enters its state, sends, and on a refusal puts back the state and
  // the process-wide values it changed.
  int32_t start(Prepared prepared, State from, bool resend);
  std::optional<Prepared> preparePicture(uint32_t appid, uint32_t subAppid, std::shared_ptr<QRParams> params) const;
  std::optional<Prepared> prepareQuery(uint32_t appid) const;
  // Adds records 22, 24, 25 and 29 with the account's remembered password ticket, and gives the
  // ticket's key (none when there is none) as the scan key that deciphers the reply's block; no
  // answer at all when the stored ticket does not decode (the scan key is then left as it is).
  std::optional<std::optional<Bytes>> uploadPasswordTicket(std::map<uint16_t, Bytes>& records, uint64_t uin,
                                                           const MemSig& tgt) const;

  void handleReply(Kind kind, const std::shared_ptr<QRCodeCmd>& cmd);
  // Resends a picture or query request after a first 180, from inside the outcome: the carrier's
  // code (0 sent), or 17 when it could not be built.
  int32_t resendAfterRefusal();
  // Ends the outcome being handled: the flow takes `next` and may start another request.
  void finishOutcome(State next);
  // Posts a delegate call to the main queue.
  void report(std::function<void(QRCodeSdkDelegate&)> call) const;

  LoginObject sorvelSdkHelper_;
  std::weak_ptr<QRCodeSdkDelegate> qrCodeDelegate_;
  std::shared_ptr<SorvTranSdk> qrCodeTransportSdk_;

  mutable std::mutex mutex_;
  int32_t iQRCodeState_ = kIdle;
  // A request is with the carrier and its outcome not yet handled to the end (its stores applied):
  // other requests are refused meanwhile.
  bool outstanding_ = false;
  bool awaitingOutcome_ = false;  // the carrier's one outcome of the request has not come yet
  Kind kind_ = Kind::None;
  std::shared_ptr<QRCodeCmd> qrCodeCmd_;
  uint64_t ddwAccountUin_ = 0;
  std::shared_ptr<MemSig> accountTGTSig_;
  std::map<uint16_t, Bytes> uploadTlvDataDic_;
  uint16_t retryTimes_ = 0;
  uint32_t retryParams_dwAppid_ = 0;
  uint32_t retryParams_dwSubAppid_ = 0;
  std::shared_ptr<QRParams> retryParams_params_;
};

}  // namespace sorvel
