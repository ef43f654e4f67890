/*
 * Connects the message table to the app's language setting, and record 0x165 to the message table.
 */
#include "login/protocol/SorvProtocolHooks.h"

#include <mutex>

#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvWording.h"

namespace sorvel {

int32_t SorvLibraryLanguage() {
  // Looked up at each call; until the platform information exists the answer is 0.
  const SorvelPlatformInfo* info = sorvelPlatformInfo;
  return info ? info->lang() : 0;
}

void SorvStartProtocolLibrary() {
  InitSorvelPlatformInfo();
  static std::once_flag once;
  std::call_once(once, [] {
    SorvWording::singleton().setLangSource(SorvLibraryLanguage);
    SorvTlv_0x165::setWordingSource([](std::string_view key) { return SorvWording::singleton().wording(key); });
  });
}

}  // namespace sorvel
