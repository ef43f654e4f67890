#pragma once
// One user's ticket store: the user record and the user's tickets by app id, with expiry and
// priority, archivable; and the two small enciphered blobs made from one ticket: the remembered
// password ticket and the jump-login buffer handed to other apps.
//
// Ticket blob, big-endian, enciphered with SorvelRuvoEncrypt: u32 user id, u32 app id, u16 + the
// ticket's name (UTF-8), u16 + its session key, u16 + the ticket. The plain text holds at most
// 10230 bytes, so the cipher text fits 10240; longer ones are refused both ways.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "login/core/MemSig.h"
#include "login/core/SorvKeyServices.h"
#include "login/core/SorvUserInfo.h"
#include "platform/plist/KeyedArchive.h"

namespace sorvel {

inline constexpr std::string_view kSorvJumpSigName = "TGT";

class MemUserAppidSig : public platform::Archivable {
 public:
  static constexpr size_t kMaxBlobPlainBytes = 10230;
  static constexpr size_t kMaxBlobCipherBytes = 10240;

  MemUserAppidSig() = default;
  // initWithBasicInfo:andPubNo:andClientType:: the values are not used.
  MemUserAppidSig(uint32_t basicInfo, uint32_t pubNo, uint32_t clientType) {}

  // The classes a ticket archive may hold, for decoding the sig file and its copies.
  static platform::ArchiveClassList archiveClasses();

  const std::shared_ptr<SorvUserInfo>& userInfo() const { return userInfo_; }
  const std::shared_ptr<MemAppidSigManager>& userSigList() const { return userSigList_; }

  void setUserUin(uint32_t uin) { userInfo_->setDwUserUin(uin); }
  uint32_t userUin() const { return userInfo_->dwUserUin(); }

  void setSig(std::shared_ptr<MemSig> sig) { userSigList_->setMemSig(std::move(sig)); }
  std::shared_ptr<MemSig> sigByAppid(uint32_t appid, std::string_view sigName) const {
    return userSigList_->memSigByAppid(appid, sigName);
  }
  void removeSigByAppid(uint32_t appid) { userSigList_->removeMemSigByAppid(appid); }
  void setOpenSig(std::shared_ptr<MemSig> sig) { userSigList_->setOpenSig(std::move(sig)); }
  std::shared_ptr<MemSig> openSigByAppid(uint32_t appid) const { return userSigList_->openSigByAppid(appid); }
  void setSKeySig(std::shared_ptr<MemSig> sig) { userSigList_->setSKeySig(std::move(sig)); }
  std::shared_ptr<MemSig> skeySigByDomain(std::string_view domain) const {
    return userSigList_->skeySigByDomain(domain);
  }
  uint32_t topPriorityAppid() const { return userSigList_->topPriorityAppid(); }
  // Priority and lifetime (seconds) of an app id's entry, stamped now; nothing without an entry.
  void setPriority(uint32_t priority, uint32_t time, uint32_t appid) {
    userSigList_->setMemPriority(priority, time, appid);
  }

  // True when now is at or past the app id's expiry (an app id never stored is expired).
  bool hasExpireByAppid(uint32_t appid, uint32_t appExpTime) const;
  // True when now is at or past the entry's time plus the validity stored for the ticket type.
  bool hasExpireBySigType(uint32_t sigType, uint32_t appid) const;

  // Appends the blob of `sig` for this user, under the first 16 bytes of `key`, or the built-in
  // key when it is shorter. False, appending nothing, when the blob would be too long.
  [[nodiscard]] bool encodeUserPwdSig(const MemSig& sig, SorvBytesArg key, std::vector<uint8_t>& outDataBuff) const;
  // Deciphers (given key, stored keys, built-in key) and reads a password-ticket blob of this user
  // into `outPwdSig`. 0, or -1 (nothing changed) when it does not decipher, does not read, is too
  // long or belongs to another user. `sigAppId` is not used.
  [[nodiscard]] int32_t decodeUserPwdSigData(std::span<const uint8_t> blob, uint32_t sigAppId, SorvBytesArg key,
                                             MemSig& outPwdSig) const;
  // Appends the blob of this user's "TGT" ticket of `appid`; false without one.
  [[nodiscard]] bool encodeUserJumpLoginBuff(uint32_t appid, SorvBytesArg key, std::vector<uint8_t>& outDataBuff) const;
  // As decodeUserPwdSigData, for any user: the blob's user id becomes this record's.
  [[nodiscard]] int32_t decodeUserJumpLoginBuff(std::span<const uint8_t> blob, SorvBytesArg key, MemSig& outPwdSig);

  // Kept for callers of the keychain era; tickets live in the sig file only.
  void writeToKeychainByAppid(uint32_t appid) {}
  void writeToKeychainForceByAppid(uint32_t appid) {}

  void printUserAndSig() const;
  void printUserInfo() const;

  std::string className() const override { return "MemUserAppidSig"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;

 private:
  std::shared_ptr<SorvUserInfo> userInfo_ = std::make_shared<SorvUserInfo>();
  std::shared_ptr<MemAppidSigManager> userSigList_ = std::make_shared<MemAppidSigManager>();
};

}  // namespace sorvel
