// Quick-login commands of the second app: another app on the device with the login library, lending
// its signed-in account to the app that asks.
//   quicklogin-provide <bundle-id> <host> <port> <server-key-hex> <uin> <password> <timeout-ms>
//       plays the app <bundle-id>: registers the messenger scheme for it, signs in at the login
//       server <host>:<port> (public key <server-key-hex>) remembering the password ticket, prints
//       "ready", waits for one quick-login request URL in its inbox, answers it through the library,
//       opens the answer in the requesting app and prints "answered <source bundle>".
// Exit status: 0 answered, 1 sign-in failed, no request came or the answer failed, 2 usage.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvQuickLogin.h"
#include "login/sdk/SorvSdk_v2.h"
#include "login/sdk/SorvShareKey.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/Url.h"
#include "platform/urls/AppUrls.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

// Every callback arrives on the main queue, which this command turns itself: no locking needed.
class ProviderReceiver : public sorvel::SorvCallbackProtocol_v2 {
 public:
  void loginSuccessSig_v2(sorvel::SorvSdk_v2&, const std::vector<std::shared_ptr<sorvel::MemSig>>&,
                          const std::shared_ptr<sorvel::SorvUserInfo>&) override {
    signedIn = true;
  }
  void loginSuccessSig_v2(sorvel::SorvSdk_v2&, const std::vector<std::shared_ptr<sorvel::MemSig>>&,
                          const std::shared_ptr<sorvel::SorvUserInfo>&, int32_t) override {
    signedIn = true;
  }
  void loginFailed_v2(sorvel::SorvSdk_v2&, int32_t rst, const std::shared_ptr<sorvel::SorvErrInfo>&) override {
    failed = rst;
  }
  void loginFailed_v2(sorvel::SorvSdk_v2&, int32_t rst, const std::shared_ptr<sorvel::SorvErrInfo>&, int32_t) override {
    failed = rst;
  }
  void quickLoginEnd_v2(sorvel::SorvSdk_v2&, const std::string& url, int32_t) override { answer = url; }
  void quickLoginFailed_v2(sorvel::SorvSdk_v2&, int32_t rst, const std::shared_ptr<sorvel::SorvErrInfo>&,
                           int32_t) override {
    failed = rst;
  }

  bool signedIn = false;
  std::optional<int32_t> failed;
  std::optional<std::string> answer;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int provide(const Args& args) {
  if (args.size() != 7) return 2;
  const std::string& bundle = args[0];
  const std::string& host = args[1];
  const long port = std::atol(args[2].c_str());
  const std::string& account = args[4];
  const std::string& password = args[5];
  const auto timeout = millisecondsArg(args[6]);
  if (!timeout || timeout->count() == 0) {
    return fail(2, "the timeout '" + args[6] + "' is not a number of milliseconds above nothing");
  }
  if (port <= 0 || port > 65535) return 2;
  if (!registerApp(bundle, {sorvel::SorvQuickLogin::kMessengerScheme})) return 1;

  // A short-lived command: no diagnostic log, no console lines mixed into the answer.
  sorvel::sorvel_innerlog_ctl = 0;
  sorvel::sorvel_login_level = 0;
  auto info = platform::BundleInfo::defaults();
  info.identifier = bundle;
  platform::Bundle::setMain(info);
  auto settings = sorvel::SorvEcdhSettings::builtIn();
  settings.serverPublicKeyHex = args[3];
  sorvel::SorvEcdhSettings::setCurrent(settings);
  sorvel::InitSorvelPlatformInfo();

  int status = 1;
  {
    auto api = sorvel::SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    auto receiver = std::make_shared<ProviderReceiver>();
    bool serverTaken = false;
    api->runQueue()->sync(
        [&] { serverTaken = api->globalSorvelSdk()->setRemortServer(host, static_cast<uint16_t>(port)); });
    if (!serverTaken) return fail(2, "the login library refuses the server host " + host);
    const auto signInEnded = [&] { return receiver->signedIn || receiver->failed.has_value(); };
    const auto answerEnded = [&] { return receiver->answer.has_value() || receiver->failed.has_value(); };

    // Flag 1 remembers the password ticket the quick-login exchange is made from.
    if (api->getUserSigAndBasicInfoByLogin_v2(account, 0x2001, 0xF36F7, 0, nullptr, password, 1, receiver) != 0 ||
        !platform::MainQueue::runUntil(signInEnded, *timeout) || !receiver->signedIn) {
      std::fprintf(stderr, "sign-in failed\n");
    } else {
      say("ready");
      const auto got = platform::AppUrls::waitForInbox(bundle, *timeout);
      int32_t tag = -1;
      if (got.size() != 1 || !got[0].sourceApplication) {
        std::fprintf(stderr, "expected one request from an app, got %zu\n", got.size());
      } else if (const int32_t rc =
                     api->quickLoginStart_v2(got[0].url, account, got[0].sourceApplication, receiver, &tag);
                 rc != 0) {
        std::fprintf(stderr, "quick login start refused: %d\n", rc);
      } else if (!platform::MainQueue::runUntil(answerEnded, *timeout) || !receiver->answer) {
        std::fprintf(stderr, "no answer: %d\n", receiver->failed.value_or(-1));
      } else if (auto url = platform::Url::parse(*receiver->answer);
                 !url || !platform::AppUrls::openURL(*url, bundle)) {
        std::fprintf(stderr, "answer not opened\n");
      } else {
        say("answered " + *got[0].sourceApplication);
        status = 0;
      }
    }
  }
  platform::MainQueue::runUntilIdle();
  sorvel::SorvSdk_v2::resetSharedForTesting();
  return status;
}

}  // namespace

KUILE_SECOND_APP_COMMAND("quicklogin-provide", provide);

}  // namespace kuile::second_app
