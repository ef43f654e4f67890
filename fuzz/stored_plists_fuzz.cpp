// Typed values read from the property lists the app and the login library keep: the server
// lists, the share accounts' auth list cache, the login library's config and user login info,
// and an app-group suite. Each lies in the home or the shared folder, where another process (or
// a damaged disk) may have left anything. The first byte picks the file; the rest is written as
// that file and its reader takes its values from it: wrong types and sizes read as absent, never
// as a crash. One file a run, read by its own reader (the login library's stores through a
// platform information made once), keeps a run to the code that reads it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "app/AuthListCache.h"
#include "fuzz/FuzzSupport.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"
#include "login/transport/TryServerSet.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/plist/PropertyList.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kSuite = "group.com.vornex.tolvadex";

void readServerList(const char* file) {
  sorvel::TryServerSet list;
  list.initIPListWithFileName(
      file, file == sorvel::RemortServerList::kFileFor3G ? 0 : 1, 1, "", [] { return 7u; },
      sorvel::SorvTransportSettings::builtIn());
  std::string host;
  uint16_t port = 0, timeout = 0;
  // Every host handed out is one a slot can hold; the walk wraps, so a few steps show it.
  bool more = list.getRemortHost(host, port, timeout);
  for (int step = 0; more && step < 8; ++step, more = list.getNextRemortHost(host, port, timeout)) {
    if (host.empty() || host.size() > sorvel::ServerHost::kMaxHostBytes || port == 0) std::abort();
  }
}

// The platform information is made once; each run reads the config and the login info again.
sorvel::SorvelPlatformInfo& platformInfo() {
  static sorvel::SorvelPlatformInfo* info = [] {
    auto* made = new sorvel::SorvelPlatformInfo();
    made->sorvelPlatformDataInit();
    return made;
  }();
  return *info;
}

void readPlatformInfo() {
  sorvel::SorvelPlatformInfo& info = platformInfo();
  info.reloadStoredFiles();
  for (uint32_t uin : {10001u, 0u}) {
    (void)info.pwdSigUser(uin);
    (void)info.noPicSigUser(uin);
    (void)info.generateSecGUID_DA1(uin, 16, 1);
  }
  for (uint32_t type : {0x40u, 0x80u, 0x2000u}) (void)info.sigVailidateBySigType(type);
  (void)info.getNoPwdFlagForUser("10001");
  (void)info.getNoPwdFlagForUser("somebody");
  (void)info.ksidForUser("10001");
  (void)info.lastLoginTime();
  (void)info.lastLoginSdkVer();
  (void)info.lastLoginAppVer();
  (void)info.lastLoginUserAccount();
  (void)info.loginUserList();
  (void)info.nameDictionary();
}

void readSuite() {
  platform::UserDefaults::resetStandardUserDefaultsForTesting();
  auto suite = platform::UserDefaults::initWithSuiteName(kSuite);
  if (!suite) std::abort();
  for (const auto& [key, value] : suite->dictionaryRepresentation()) {
    (void)suite->stringForKey(key);
    (void)suite->dataForKey(key);
    (void)suite->integerForKey(key);
    (void)suite->boolForKey(key);
    (void)suite->doubleForKey(key);
  }
  if (auto copy = suite->dataForKey(sorvel::SorvelPlatformInfo::kExtensionSigKey)) {
    (void)sorvel::SorvelPlatformInfo::decodeSigArchive(*copy);
  }
}

void updateAuthListCache() {
  // The cache keeps every readable entry and gains one for the type it records.
  platform::ShareUserInfo user;
  user.nickname = "fuzz";
  AuthListCache::update(6, user);
  auto bytes = platform::readFile(AuthListCache::path());
  auto list = bytes ? platform::readPropertyList(std::span<const uint8_t>(*bytes))
                    : platform::PlistResult<platform::PlistValue>{};
  if (!list || !list->array()) std::abort();
}

fs::path confFile(const char* name) {
  return platform::AppFolders::library() / sorvel::SorvelPlatformInfo::kConfFolder / name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  fuzz::useTempHome();
  (void)platformInfo();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
    case 1: {
      const char* file =
          data[0] % 6 == 0 ? sorvel::RemortServerList::kFileFor3G : sorvel::RemortServerList::kFileForWifiHttp;
      fuzz::putFile(confFile(file), in);
      readServerList(file);
      break;
    }
    case 2:
      fuzz::putFile(confFile(sorvel::SorvelPlatformInfo::kConfigFileName), in);
      readPlatformInfo();
      break;
    case 3:
      fuzz::putFile(confFile(sorvel::SorvelPlatformInfo::kLoginInfoFileName), in);
      readPlatformInfo();
      break;
    case 4:
      fuzz::putFile(AuthListCache::path(), in);
      updateAuthListCache();
      break;
    default:
      fuzz::putFile(platform::AppFolders::shared() / "AppGroups" / kSuite / "Library" / "Preferences" /
                        (std::string(kSuite) + ".plist"),
                    in);
      readSuite();
      break;
  }
  return 0;
}
