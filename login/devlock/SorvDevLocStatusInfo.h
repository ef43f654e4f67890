#pragma once
// An account's device lock as a status reply describes it: whether the lock is set up and may be
// set, the protection and warning texts, the bound mobile phone with its SMS limits, and a guide
// text with its link. Handed to the application with the status callback; filled once, then only
// read. The phone and guide fields mean what SorvMbPhoneInfo's fields of the same names mean.

#include <cstdint>
#include <string>

namespace sorvel {

struct SorvDevLocStatusInfo {
  uint32_t dwDevSetup = 0;  // set-up state, as the server reports it
  int8_t cAllowSet = 0;     // 1 when the lock may be set
  std::string sProtectInfo;
  std::string sWarnTitle;
  std::string sWarnMsg;
  uint16_t wWarnInfoType = 0;
  std::string sWarnInfo;  // a link
  // The bound mobile phone: empty and 0 when the reply names none.
  std::string sCountryCode;
  std::string sPhoneNo;
  uint32_t dwMbPhoneStatus = 0;
  uint16_t wAvailMsgCnt = 0;
  uint16_t wTimeLimit = 0;
  uint16_t wMbGuideType = 0;
  std::string sMbGuideMsg;
  uint16_t wMbGuideInfoType = 0;
  std::string sMbGuideInfo;  // a link

  bool operator==(const SorvDevLocStatusInfo&) const = default;
};

}  // namespace sorvel
