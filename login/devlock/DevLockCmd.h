#pragma once
// The device lock's command: builds the four requests (status query, SMS request, SMS check or
// opening with a key, close) and reads the replies. A package is a start byte 0x02, a 110-byte
// head, a 16-bit record count, the records and an end byte 0x03, big-endian; its length field
// counts every byte of it.
//
// The command holds the records replies bring, so later requests can echo them (the query
// signature 8, the key 0xb) and the flow can read them. A reply is read whole before it changes
// anything: its head goes to `replyHead`, never over the fields the next request is built from
// (whose app id picks the tickets), and its records are taken in only once every one decoded.
// Records that answer one request (1 result, 6 SMS limits, 0xF) are dropped when the next reply
// is taken in, so a reply without them is never read with an earlier reply's; the status reply's
// records last until the next status query resets the command. Request records (2, 5, 7) in a
// reply are skipped, so a reply cannot change what the client sends.
//
// Not locked: the device-lock flow uses it under its own lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "login/devlock/DevLockTlv.h"
#include "login/sdk/SorvTranSdk.h"

namespace sorvel {

class SorvErrInfo;

// The head fields of the last reply that decoded.
struct DevLockReplyHead {
  uint32_t dwUin = 0;
  uint16_t wSysType = 0;
  uint16_t wMsgType = 0;
  uint32_t dwAppId = 0;
  uint32_t dwPkgSeq = 0;
  uint16_t wLocalID = 0;
  uint16_t wDevLockVer = 0;
  int8_t cEncrypt = 0;
  int8_t cReTry = 0;
};

class DevLockCmd {
 public:
  using Bytes = std::vector<uint8_t>;
  using LoginObject = SorvTranSdk::LoginObject;
  using RecordList = std::map<std::string, std::shared_ptr<DevLockTlv_base>>;

  static constexpr size_t kHeadSize = 110;      // offsets 1 to 110: length field to reserved bytes
  static constexpr size_t kPackageExtra = 112;  // a package is this much longer than its body
  static constexpr int kMissingRecord = -2;
  static constexpr int kTooLong = -1;

  // `initWithSdk:andSwqAppid:andSwqSubAppId:andSmsAppId:`. The login object is not owned (it
  // outlives the command); none (a null SorvSdk*) leaves every account and ticket look-up empty.
  DevLockCmd(LoginObject sdk, uint32_t appId, uint32_t subAppId, uint32_t smsAppId);

  // Drops every held record but 5 and zeroes the account, system type and flags.
  void resetProtocol();
  // A name account's number text from the name dictionary; otherwise the account itself.
  std::string getUinAccount(const std::string& account) const;
  // Appends record 2 (app information, with the account's "TGT" ticket for dwAppId when there is one).
  int addClientAppInfoTlv(const std::string& account, Bytes& pkg) const;

  // Each appends one package: 0; -2 (kMissingRecord) when a record the body needs is not held;
  // -1 (kTooLong) when a value or the package does not fit its length field. Nothing is appended
  // on failure.
  int encodeQueryDevLockStatus(const std::string& account, Bytes& pkg);
  int closeDevLockSec(const std::string& account, Bytes& pkg);
  int encodeAskDevLockSms(const std::string& account, Bytes& pkg);
  int encodeCheckDevLockSms(const std::string& account, Bytes& pkg, const std::optional<std::string>& code,
                            const std::optional<Bytes>& sppKey);

  // Reads the reply head at the front of `in` (the whole reply): 0, with `in` at the record count
  // and replyHead, dwPkgSeq, cEncrypt and cReTry set; -1 short, -2 wrong start byte, -3 a length
  // other than the reply's or fewer than 64 reserved bytes. On failure nothing is stored.
  int decodeDevLockHead(std::span<const uint8_t>& in);
  // Appends the head (offsets 1 to 110) and advances the sequence counter.
  int encodeDevLockHead(Bytes& buf, uint16_t pkgLen) const;
  // Holds the record under its tag text in place of any record held there.
  bool addBasicTlv(std::shared_ptr<DevLockTlv_base> record);
  // Reads the record count and the records; true when every one decoded, and only then are they
  // taken in. Bytes after the last record are not read.
  bool decodeDevLockTlvList(std::span<const uint8_t>& in);

  // Held record 8 when it holds bytes.
  std::optional<Bytes> getQuerySig() const;
  // Count and time limit of held record 6; false when there is none or an output is missing.
  bool getSmsInfo(uint16_t* availMsgCnt, uint16_t* timeLimit) const;
  // Held record 0xb when it holds bytes and record 3 is held.
  std::optional<Bytes> getSppKey() const;
  // The result of held record 1, its texts into `tips`; false when there is no record 1 or no tips.
  bool getServerResult(uint32_t* result, SorvErrInfo* tips) const;

  const RecordList& devLockTlvList() const { return devLockTlvList_; }
  // The held record of a tag when it is of class T, else null.
  template <typename T>
  const T* held(uint16_t tag) const {
    auto it = devLockTlvList_.find(tagText(tag));
    return it == devLockTlvList_.end() ? nullptr : dynamic_cast<const T*>(it->second.get());
  }
  static std::string tagText(uint16_t tag);

  // The process-wide sequence counter: each request advances it twice (1, 3, 5, ... from 0).
  static uint32_t iDevLockSeq() { return iDevLockSeq_.load(); }
  static void resetSequenceForTesting() { iDevLockSeq_.store(0); }

  // Head of the requests.
  uint32_t dwUin = 0;
  uint16_t wSysType = 0;
  uint16_t wMsgType = 0;  // of the request last built
  uint32_t dwAppId = 0;
  uint32_t dwSubAppId = 0;
  uint16_t wLocalID = 0;
  uint16_t wDevLockVer = 1;
  uint32_t dwSmsAppId = 0;
  // From the last reply head.
  uint32_t dwPkgSeq = 0;
  int8_t cEncrypt = 0;
  int8_t cReTry = 0;
  DevLockReplyHead replyHead;

  uint16_t wMsgType_QueryStatus = 5;
  uint16_t wMsgType_GetSms = 7;
  uint16_t wMsgType_CheckSms = 8;
  uint16_t wMsgType_CloseStatus = 12;

 private:
  // Builds a body of `count` records written by `records` and appends the framed package.
  template <typename Records>
  int buildPackage(uint16_t msgType, uint16_t count, Bytes& pkg, Records&& records);
  LoginObject sorvSdkHelper_;
  RecordList devLockTlvList_;
  static std::atomic<uint32_t> iDevLockSeq_;
};

}  // namespace sorvel
