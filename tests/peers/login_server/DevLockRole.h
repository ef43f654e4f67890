#pragma once
// The device-lock role (505) of the test login server, on the test side's own codec
// (tests/support/login/DevLockCodec.h). It keeps a lock per account and answers like a lock
// server would:
//   5  status query: the account's set-up state, phone, protection text, guide, a fresh query
//      signature (8) and, when the account has one, the key that opens the lock (0xb);
//   7  SMS request: with the signature it handed out, "sends" the account's SMS code and answers
//      the SMS limits (6); result 5 once no message is left;
//   8  SMS check: with the signature, the right code (after an SMS) or the key opens the lock;
//      a wrong code or key answers 1209;
//   12 close: the lock is off.
// Each request's app information (2) must carry the "TGT" ticket the server issued to the account
// for the app id. Requests are recorded as read; tests change the next replies with tweakNext()
// (drop records, another result or message type, other bytes, a fault of the transfer reply).
//
// Use:
//   LoginServerPeer server;
//   DevLockRole devlock(server);                       // installs the role's handler
//   devlock.addAccount({.uin = 10001});
//   devlock.tweakNext([](DevLockReplyDraft& d) { d.drop(0xE); });

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/LoginServerPeer.h"
#include "tests/support/login/DevLockCodec.h"

namespace kuile::test {

struct DevLockTestAccount {
  uint32_t uin = 0;
  uint32_t devSetup = 0;  // 1 while the lock is open
  int8_t allowSet = 1;
  std::string protectInfo = "您的账号受设备锁保护";
  std::string warnTitle = "设备锁提醒";
  std::string warnMsg = "开启设备锁后，在新设备登录需要短信验证";
  std::string warnInfo = "https://devlock.example/help";
  std::optional<DevLockMobileInfo> phone = DevLockMobileInfo{"86", "138****5678", 1, 5, 60};
  std::string protectText = "设备锁正在保护您的账号";  // record 0x12; empty: not sent
  DevLockGuideInfo guide{1, "绑定手机后可开启设备锁", 2, "https://devlock.example/guide"};
  uint16_t availMsgCnt = 5;
  uint16_t timeLimit = 60;
  std::string smsCode = "246810";
  DevLockBytes key = {};  // sent as 0xb in the status reply when not empty
};

// One request as the role read it.
struct DevLockRequestSeen {
  uint32_t transferUin = 0;  // the account of the transfer head
  std::optional<DevLockPackage> package;
  std::string error;  // empty when the package read
  std::optional<DevLockAppInfo> appInfo;
  bool loginKeyIsTgt = false;  // record 2 carried the TGT issued to the account for its app id
  std::optional<uint32_t> smsAppId;
  std::optional<std::string> smsCode;
  std::optional<DevLockBytes> querySig;
  std::optional<DevLockBytes> key;
  uint32_t result = 0;  // the result answered in record 1
};

// One reply before it goes out; the tweak of a test may change any of it.
struct DevLockReplyDraft {
  DevLockHead head;
  std::vector<DevLockBytes> records;
  std::optional<DevLockBytes> bytes;  // the whole package instead of head and records
  LoginReply transfer;                // the transfer reply that carries it (its data is set after)
  void drop(uint16_t tag);
  // Replaces the result record.
  void result(uint32_t code, std::string title = "", std::string msg = "");
};

class DevLockRole {
 public:
  using Tweak = std::function<void(DevLockReplyDraft&)>;

  explicit DevLockRole(LoginServerPeer& server);
  ~DevLockRole();
  DevLockRole(const DevLockRole&) = delete;
  DevLockRole& operator=(const DevLockRole&) = delete;

  void addAccount(DevLockTestAccount account);
  std::optional<DevLockTestAccount> account(uint32_t uin) const;
  // Applied to the coming replies, one tweak each, in order.
  void tweakNext(Tweak tweak);
  std::vector<DevLockRequestSeen> requests() const;
  // The codes "sent" to an account's phone, oldest first.
  std::vector<std::string> smsSent(uint32_t uin) const;

  struct State;

 private:
  LoginServerPeer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace kuile::test
