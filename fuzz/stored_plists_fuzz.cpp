// Typed values read from the property lists the app and the login library keep: the server
// lists, the share accounts' auth list cache, the login library's config and user login info,
// and an app-group suite. Each lies in the home or the shared folder, where another process (or
// a damaged disk) may have left anything. The input is written as every one of those files, and
// every reader takes its values from it: wrong types and sizes read as absent, never as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "app/AuthListCache.h"
#include "fuzz/FuzzSupport.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/RemortServerList.h"
#include "login/sdk/SorvTransportSettings.h"
#include "login/sdk/TryServerSet.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/plist/PropertyList.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kSuite = "group.com.vornex.tolvadex";

void readServerLists() {
  const auto& settings = sorvel::SorvTransportSettings::builtIn();
  for (const char* file : {sorvel::RemortServerList::kFileFor3G, sorvel::RemortServerList::kFileForWifiHttp}) {
    sorvel::TryServerSet list;
    list.initIPListWithFileName(file, file == sorvel::RemortServerList::kFileFor3G ? 0 : 1, 1, "", [] { return 7u; },
                                settings);
    std::string host;
    uint16_t port = 0, timeout = 0;
    // Every host handed out is one a slot can hold; the walk wraps, so a few steps show it.
    bool more = list.getRemortHost(host, port, timeout);
    for (int step = 0; more && step < 8; ++step, more = list.getNextRemortHost(host, port, timeout)) {
      if (host.empty() || host.size() > sorvel::ServerHost::kMaxHostBytes || port == 0) std::abort();
    }
  }
}

void readPlatformInfo() {
  sorvel::SorvelPlatformInfo info;
  info.sorvelPlatformDataInit();
  if (info.guid().size() != sorvel::SorvelPlatformInfo::kGuidLength) std::abort();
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  fuzz::useTempHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const fs::path conf = platform::AppFolders::library() / sorvel::SorvelPlatformInfo::kConfFolder;
  for (const char* name : {sorvel::RemortServerList::kFileFor3G, sorvel::RemortServerList::kFileForWifiHttp,
                           sorvel::SorvelPlatformInfo::kConfigFileName, sorvel::SorvelPlatformInfo::kLoginInfoFileName}) {
    fuzz::putFile(conf / name, in);
  }
  fuzz::putFile(AuthListCache::path(), in);
  fuzz::putFile(platform::AppFolders::shared() / "AppGroups" / kSuite / "Library" / "Preferences" / (std::string(kSuite) + ".plist"),
                in);

  readServerLists();
  readPlatformInfo();
  readSuite();

  // The cache keeps every readable entry and gains one for the type it records.
  platform::ShareUserInfo user;
  user.nickname = "fuzz";
  AuthListCache::update(6, user);
  auto bytes = platform::readFile(AuthListCache::path());
  auto list = bytes ? platform::readPropertyList(std::span<const uint8_t>(*bytes)) : platform::PlistResult<platform::PlistValue>{};
  if (!list || !list->array()) std::abort();
  return 0;
}
