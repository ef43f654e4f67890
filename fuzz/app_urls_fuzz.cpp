// URLs other apps open this app with, handed to the handlers the app hands them to, with what the
// opening app left on the general pasteboard. Input: the first byte picks the handler (and, for
// the messenger, whether the opener is the messenger app), the first line after it is the URL, and
// the rest is the pasteboard's "content":
//   0  the messenger bridge (JyApiInterface::handleOpenURL)
//   1  the chat bridge (LmoApi::handleOpenURL), which reads its record from the pasteboard
//   2  the main login object's quick-login requester, with a request of ours waiting
//   3  its quick-login provider (a cancelled request, and a start from an app that owns no scheme)
//   4  the open platform (VornexOAuth::HandleOpenURL), with a session and the app's hooks
// None may crash or leave the machine; the requester takes an answer at most once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/OpenPlatformHooks.h"
#include "bridges/chat/LmoApi.h"
#include "bridges/messenger/JyApi.h"
#include "bridges/messenger/JyApiDatastore.h"
#include "fuzz/FuzzSupport.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdk.h"
#include "login/sdk/SorvSdk_v2.h"
#include "openplatform/VornexOAuth.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/SystemLog.h"
#include "platform/pasteboard/Pasteboard.h"

namespace {

struct World {
  std::shared_ptr<sorvel::SorvSdk_v2> login;
  std::shared_ptr<sorvel::SorvCallbackProtocol_v2> receiver = std::make_shared<sorvel::SorvCallbackProtocol_v2>();
  std::shared_ptr<openplatform::VornexSessionDelegate> sessionDelegate =
      std::make_shared<openplatform::VornexSessionDelegate>();
  std::shared_ptr<openplatform::VornexOAuth> session;
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    made->login = sorvel::SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    lumo::LmoApi::registerApp(std::string("lm1"));  // the app id of the chat records seeds
    installOpenPlatformHooks();
    made->session =
        openplatform::VornexOAuth::create(std::string(platform::BundleInfo::kOpenPlatformAppId), made->sessionDelegate);
    return made;
  }();
  return *w;
}

void messenger(const platform::Url& url, bool fromMessenger) {
  static const jyapi::JyApiInterfaceDelegate delegate{[](const auto&) {}, [](const auto&) {}, nullptr};
  const std::optional<std::string> source =
      fromMessenger ? jyapi::JyApiSettings::current().messengerBundleId : std::string("com.example.other");
  (void)jyapi::JyApiInterface::handleOpenURL(url, &delegate, source);
}

void chat(const platform::Url& url) {
  static const lumo::LmoApiDelegate delegate{[](const auto&) {}, [](const auto&) {}};
  (void)lumo::LmoApi::handleOpenURL(url, &delegate);
}

void requester(const std::string& url) {
  World& w = world();
  const auto pending = w.login->globalSorvelSdk()->quickLoginPendingPath();
  fuzz::putFile(pending, fuzz::bytesOf("1"));
  int32_t action = 0;
  uint64_t uin = 0;
  (void)w.login->quickLoginResult_v2(url, &action, &uin);
  // The answer was taken: the same one again finds no request waiting.
  if (w.login->quickLoginResult_v2(url, &action, &uin) != 17) std::abort();
}

void provider(const std::string& url) {
  World& w = world();
  int32_t tag = 0;
  (void)w.login->quickLoginCancelled_v2(url, w.receiver, &tag);
  // No app here owns a scheme, so a start never gets past its check to the network.
  (void)w.login->quickLoginStart_v2(url, "10001", std::string("com.example.other"), w.receiver, &tag);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::useTempHome();
  fuzz::refuseOutsideNetwork();
  fuzz::quietLoginLog();
  platform::setSystemLogSink([](std::string_view) {});
  openplatform::OpenPlatformSettings settings;
  settings.connectCgiHost = settings.reportHost = settings.mobileApiHost =
      "http://127.0.0.1:" + std::to_string(fuzz::refusingPort());
  openplatform::OpenPlatformSettings::set(settings);
  sorvel::InitSorvelPlatformInfo();
  (void)world();
  platform::MainQueue::runUntilIdle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto [line, rest] = fuzz::splitLine(fuzz::textOf(data + 1, size - 1));
  const std::string text(line);
  if (!platform::Pasteboard::generalPasteboard()->setData(fuzz::bytesOf(rest), "content")) std::abort();
  switch (data[0] % 5) {
    case 2: requester(text); break;
    case 3: provider(text); break;
    default: {
      const auto url = platform::Url::parse(text);
      if (!url) break;
      if (data[0] % 5 == 0) messenger(*url, (data[0] & 0x80) != 0);
      else if (data[0] % 5 == 1) chat(*url);
      else (void)openplatform::VornexOAuth::HandleOpenURL(*url);
      break;
    }
  }
  // What the handlers posted runs, as the app's main loop would run it.
  platform::MainQueue::runUntilIdle();
  return 0;
}
