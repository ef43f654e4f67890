#include "login/protocol/SorvProtocolHooks.h"

#include <mutex>
#include <string>

#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvWording.h"
#include "platform/device/DeviceProfile.h"

namespace sorvel {

int32_t SorvLibraryLanguage() {
  if (const SorvelPlatformInfo* info = sorvelPlatformInfo; info && info->lang() != 0) return info->lang();
  for (const std::string& lang : platform::Device::preferredLanguages()) {
    if (lang.rfind("zh-Hant", 0) == 0 || lang.rfind("zh-TW", 0) == 0 || lang.rfind("zh-HK", 0) == 0) return 1028;
    if (lang.rfind("zh", 0) == 0) return 2052;
    if (lang.rfind("en", 0) == 0) return 1033;
  }
  return 0;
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
