#pragma once
// The login library's record of one user (numeric id, main account, face, age, gender, nickname),
// archivable, and, as class operations, the codec of the shared account list: the small
// enciphered blob that the maker's apps on one device keep on a named pasteboard to show the
// accounts signed in on it.
//
// Account-list blob: the list text enciphered with SorvelRuvoEncrypt under the device GUID.
// List text, big-endian: u16 count, then per entry u16 length + face URL bytes, u16 length +
// nickname (UTF-8), u16 length (16) + the user id as 4 little-endian bytes enciphered under the
// caller's key, so other apps can show the accounts but not read their numbers. Every field holds
// at most 1024 bytes.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "login/core/SorvKeyServices.h"
#include "platform/plist/KeyedArchive.h"

namespace sorvel {

class SorvUserInfo : public platform::Archivable {
 public:
  // Result codes of the account-list operations.
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kErrDeleteUnreadable = -145;  // deleting from a blob that does not read
  static constexpr int32_t kErrArgument = -171;          // GUID, key or list missing or short
  static constexpr int32_t kErrNoMemory = -177;
  static constexpr int32_t kErrDecipher = -183;  // the blob does not decipher under the GUID
  static constexpr int32_t kErrEntry = -231;     // an entry's field cannot be read within bounds
  static constexpr int32_t kErrOutput = -310;    // the list cannot be written
  // The most bytes one field of an entry may hold.
  static constexpr size_t kMaxFieldBytes = 1024;

  using UserArray = std::vector<std::shared_ptr<SorvUserInfo>>;
  using UserDict = std::map<uint32_t, std::shared_ptr<SorvUserInfo>>;

  SorvUserInfo() = default;
  SorvUserInfo(const SorvUserInfo& other);
  SorvUserInfo& operator=(const SorvUserInfo& other);

  // Each field is read and set whole under the record's lock: the record is handed to the app
  // on its queue while the run queue may fill it after the next login.
  uint32_t dwUserUin() const;
  void setDwUserUin(uint32_t value);
  std::optional<std::string> sUserMainAccount() const;
  void setSUserMainAccount(std::optional<std::string> value);
  uint16_t wFaceId() const;
  void setWFaceId(uint16_t value);
  uint8_t cAge() const;
  void setCAge(uint8_t value);
  uint8_t cGender() const;
  void setCGender(uint8_t value);
  std::optional<std::string> sNickName() const;
  void setSNickName(std::optional<std::string> value);
  std::optional<std::string> sFaceUrl() const;
  void setSFaceUrl(std::optional<std::string> value);
  // In records read from the account list: the user id enciphered under the writer's key.
  std::optional<std::vector<uint8_t>> quickLoginData() const;
  void setQuickLoginData(std::optional<std::vector<uint8_t>> value);

  SorvUserInfo& userinfo() { return *this; }
  std::string description() const;

  // Archive keys "sUserMainAccount", "sNickName", "dwUserUin", "wFaceId", "cAge", "cGender",
  // "sFaceUrl"; quickLoginData is not archived.
  std::string className() const override { return "SorvUserInfo"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;

  // The records of a blob (uin 0, the enciphered id in quickLoginData); none when an argument is
  // missing or the blob does not read.
  static std::optional<UserArray> readUserInfoListFromPasteboard(SorvBytesArg guid, SorvBytesArg inData);
  // Puts `userInfo` into the list under its uin (replacing that uin's entry) and appends the new
  // blob to `outData`. A current blob that does not read counts as an empty list. 0 or -310.
  [[nodiscard]] static int32_t insertUserInfoToPasteboard(const SorvUserInfo& userInfo, SorvBytesArg guid,
                                                          SorvBytesArg key, SorvBytesArg inData,
                                                          std::vector<uint8_t>& outData);
  // Removes `uin` and appends the new blob; -145 when the current blob does not read.
  [[nodiscard]] static int32_t deleteUserInfoFromPasteboard(uint32_t uin, SorvBytesArg guid, SorvBytesArg key,
                                                            SorvBytesArg inData, std::vector<uint8_t>& outData);

  // Reads a blob's entries into `mArray` (those before a bad entry stay). 0, -171, -183 or -231.
  static int32_t _data2UserArray(SorvBytesArg inData, SorvBytesArg guid, UserArray* mArray);
  // As above, then deciphers each entry's id (the given key first, then the stored keys);
  // entries whose id does not decipher are left out.
  static int32_t _data2UserDict(SorvBytesArg inData, SorvBytesArg guid, SorvBytesArg key, UserDict* mDict);
  // Writes the list of `dict` (each id under `key`) enciphered under `guid`, appended to `outData`.
  // 0, -171 (GUID or key missing or shorter than 16 bytes) or -310.
  static int32_t _UserDict2Data(const UserDict& dict, SorvBytesArg guid, SorvBytesArg key,
                                std::vector<uint8_t>& outData);

 private:
  mutable std::mutex mutex_;
  uint32_t dwUserUin_ = 0;
  std::optional<std::string> sUserMainAccount_;
  uint16_t wFaceId_ = 0;
  uint8_t cAge_ = 0;
  uint8_t cGender_ = 0;
  std::optional<std::string> sNickName_;
  std::optional<std::string> sFaceUrl_;
  std::optional<std::vector<uint8_t>> quickLoginData_;
};

}  // namespace sorvel
