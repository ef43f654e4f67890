#pragma once
// The SMS record of a login that needs an SMS code: handed to the application with reply code 160.
// Filled on the run queue, then only read.

#include <cstdint>
#include <optional>
#include <string>

namespace sorvel {

struct SorvMbPhoneInfo {
  std::optional<std::string> sProtectInfo;
  std::optional<std::string> sCountryCode;
  std::optional<std::string> sPhoneNo;
  uint32_t dwMbPhoneStatus = 0;
  uint16_t wAvailMsgCnt = 0;
  uint16_t wTimeLimit = 0;
  uint16_t wMbGuideType = 0;
  std::optional<std::string> sMbGuideMsg;
  uint16_t wMbGuideInfoType = 0;
  std::optional<std::string> sMbGuideInfo;
  std::optional<std::string> sUnionVerifyUrl;
};

}  // namespace sorvel
