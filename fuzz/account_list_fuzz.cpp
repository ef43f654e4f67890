// The shared account list on the maker's pasteboard, written by any app on the device. The input
// is the list text; the harness enciphers it under the device GUID as a writer would, so the
// reader gets past the cipher to the entries (the input as it stands is tried as a blob too).
// Inserting a user into whatever was read must give a list that reads back with that user.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvUserInfo.h"

namespace {

// The same pair the seed maker writes its lists with.
constexpr std::array<uint8_t, 16> kGuid{0x47, 0x55, 0x49, 0x44, 0x2d, 0x6f, 0x66, 0x2d,
                                        0x64, 0x65, 0x76, 0x69, 0x63, 0x65, 0x2d, 0x31};
constexpr std::array<uint8_t, 16> kKey{0x6b, 0x65, 0x79, 0x2d, 0x6f, 0x66, 0x2d, 0x74,
                                       0x68, 0x65, 0x2d, 0x61, 0x70, 0x70, 0x2d, 0x31};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using sorvel::SorvUserInfo;
  const std::span<const uint8_t> guid(kGuid), key(kKey);
  const std::span<const uint8_t> raw(data, size);
  (void)SorvUserInfo::readUserInfoListFromPasteboard(guid, raw);

  const auto blob = sorvel::SorvelRuvoEncrypt(raw, sorvel::SorvKey(kGuid));
  if (auto users = SorvUserInfo::readUserInfoListFromPasteboard(guid, std::span<const uint8_t>(blob))) {
    for (const auto& user : *users) (void)user->description();
  }
  SorvUserInfo::UserDict dict;
  (void)SorvUserInfo::_data2UserDict(std::span<const uint8_t>(blob), guid, key, &dict);

  SorvUserInfo me;
  me.setDwUserUin(20001);
  me.setSNickName("fuzz");
  std::vector<uint8_t> out;
  if (SorvUserInfo::insertUserInfoToPasteboard(me, guid, key, std::span<const uint8_t>(blob), out) !=
      SorvUserInfo::kOk) {
    return 0;  // a list grown past its count or field limits is refused
  }
  SorvUserInfo::UserDict back;
  if (SorvUserInfo::_data2UserDict(std::span<const uint8_t>(out), guid, key, &back) != SorvUserInfo::kOk) std::abort();
  auto it = back.find(20001);
  if (it == back.end() || it->second->sNickName() != std::optional<std::string>("fuzz")) std::abort();
  std::vector<uint8_t> less;
  (void)SorvUserInfo::deleteUserInfoFromPasteboard(20001, guid, key, std::span<const uint8_t>(out), less);
  return 0;
}
