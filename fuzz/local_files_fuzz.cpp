// Files and stores that lie where other processes (other apps, a damaged disk, an earlier crash)
// may have left anything, read through the code that reads them in the app. The first byte picks
// the store; the rest is its content:
//   0  the process report read back ("SorvelConf/sorvel_login_log"), then made into a report
//   1  the app-URL scheme table ("AppUrls/Schemes"), then a registration over it
//   2  one message in this app's app-URL inbox, then the inbox taken
//   3  the data of the push client's archived keychain items
//   4  the analytics client's value on its named pasteboard
// None may crash; what the readers hand on holds the rules they promise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "analytics/KwdHelper.h"
#include "analytics/KwdKeyChain.h"
#include "analytics/KwdPasteboard.h"
#include "fuzz/FuzzSupport.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/FileProcessLogReport.h"
#include "platform/keychain/ArchivedKeychain.h"
#include "platform/keychain/Keychain.h"
#include "platform/log/SystemLog.h"
#include "platform/net/Url.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/urls/AppUrls.h"
#include "push/YrkState.h"

namespace {

constexpr const char* kBundle = "com.vornex.tolvadex";

void processReport(std::span<const uint8_t> content) {
  fuzz::putFile(sorvel::SorvelPlatformInfo::dataSafeFilePathWithName(sorvel::FileProcessLogReport::kFileName), content);
  auto report = sorvel::FileProcessLogReport::init();
  if (report->pendingRecords().size() > 20) std::abort();  // the newest 20 are kept
  if (report->startReport()) {
    (void)report->jsonLoginString();
    if (auto body = report->jsonLoginData(); body && body->size() > sorvel::FileProcessLogReport::kMaxCompressed + 4) {
      std::abort();
    }
    report->reportFailed();
  }
}

void schemeTable(std::span<const uint8_t> content) {
  fuzz::putFile(platform::AppUrls::folder() / "Schemes", content);
  for (const char* scheme : {"vornex1101234567", "ruz", "sorvelmjy", "x"}) {
    if (auto app = platform::AppUrls::appForScheme(scheme); app && !platform::AppUrls::isValidBundleIdentifier(*app)) {
      std::abort();
    }
  }
  (void)platform::AppUrls::canOpenURL(*platform::Url::parse("ruz://open"));
  // A registration over whatever was there takes the scheme.
  if (platform::AppUrls::registerSchemes("com.fuzz.other", {"FuzzScheme"}) &&
      platform::AppUrls::appForScheme("fuzzscheme") != std::optional<std::string>("com.fuzz.other")) {
    std::abort();
  }
}

void inbox(std::span<const uint8_t> content) {
  const auto folder = platform::AppUrls::folder() / "Inbox" / kBundle;
  fuzz::putFile(folder / "00000000000000000001-0000000001-0000000001", content);
  for (const auto& opened : platform::AppUrls::takeInbox(kBundle)) {
    if (!platform::Url::parse(opened.url)) std::abort();  // only URLs are delivered
  }
  std::error_code ec;
  if (!std::filesystem::is_empty(folder, ec)) std::abort();  // a damaged message is dropped, not kept
}

void keychainItems(std::span<const uint8_t> content) {
  const std::vector<uint8_t> data(content.begin(), content.end());
  for (const char* item : {yrk::YrkStore::kTokenItem, yrk::YrkStore::kAppKeyItem, yrk::YrkStore::kRegisteredItem,
                           yrk::YrkStore::kRetryItem}) {
    platform::ArchivedKeychain::remove(item);
    auto q = platform::ArchivedKeychain::query(item);
    q[std::string(platform::kSecValueData)] = data;
    (void)platform::Keychain::add(q);
  }
  auto& store = yrk::YrkStore::getInstance();
  (void)store.getLocalToken();
  (void)store.getLocalAppKey();
  (void)store.ifDeviceTokenRegistered();
  (void)store.getDeviceTokenRetryNum();
  (void)KwdKeyChain::load(yrk::YrkStore::kTokenItem);
}

void namedPasteboard(std::span<const uint8_t> content) {
  auto board = platform::Pasteboard::pasteboardWithName(KwdPasteboard::getCompanyDomain(), true);
  if (!board || !board->setData(content, KwdHelper::kMidKey)) std::abort();
  (void)KwdPasteboard::get(KwdHelper::kMidKey);
  if (KwdHelper::getInstance().getMid().empty()) std::abort();  // "0" when there is none
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::useTempHome();
  fuzz::quietLoginLog();
  platform::setSystemLogSink([](std::string_view) {});
  sorvel::InitSorvelPlatformInfo();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> content(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: processReport(content); break;
    case 1: schemeTable(content); break;
    case 2: inbox(content); break;
    case 3: keychainItems(content); break;
    default: namedPasteboard(content); break;
  }
  return 0;
}
