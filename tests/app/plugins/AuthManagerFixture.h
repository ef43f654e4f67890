#pragma once
// The app with its login plugin as the page reaches it ("Auth"), and the login library put back
// afterwards. The page's answers are read back from the scripts the engine evaluated.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/plugins/AuthManager.h"
#include "app/plugins/LoginService.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdk_v2.h"
#include "login/sdk/SorvShareKey.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/json/Json.h"
#include "platform/ui/AlertView.h"
#include "tests/app/AppFixture.h"

namespace kuile::test {

// One answer the page got: its callback, status, keep flag and the message's JSON text read back.
struct PageAnswer {
  std::string callbackId;
  std::string status;
  bool keepCallback = false;
  std::optional<std::string> text;     // the message text as sent
  std::optional<platform::Json> json;  // that text read as JSON

  // A member of the message's object; none when absent.
  std::optional<std::string> member(const std::string& key) const {
    const platform::Json* v = json ? json->find(key) : nullptr;
    return v && v->asString() ? std::optional<std::string>(*v->asString()) : std::nullopt;
  }
};

class AuthManagerFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    sorvel::sorvel_innerlog_ctl = 0;
    LoginService::sharedLoginService().resetForTesting();
    web.write("config.xml", "<?xml version=\"1.0\"?>\n<config>\n  " + WebFolder::DefaultConfig() +
                                "\n  <plugin name=\"Auth\" class=\"AuthManager\"/>\n</config>\n");
  }
  void TearDown() override {
    platform::MainQueue::runUntilIdle();
    AppFixture::TearDown();  // the container and its plugins go first: then no interface object is left
    sorvel::SorvSdk_v2::resetSharedForTesting();
    sorvel::ResetSorvelPlatformInfoForTesting();
    // The plugin hands its login settings to the library's process-wide settings.
    sorvel::SorvEcdhSettings::setCurrent(std::nullopt);
    (void)sorvel::SorvTransportSettings::setCurrent(std::nullopt);
    platform::AlertView::resetForTesting();
    LoginService::sharedLoginService().resetForTesting();
    sorvel::sorvel_innerlog_ctl = 1;
  }

  std::shared_ptr<AuthManager> plugin() {
    return std::dynamic_pointer_cast<AuthManager>(delegate->viewController->getCommandInstance("Auth"));
  }

  // The page calls the plugin and the main queue runs what that started.
  void call(const std::string& callbackId, const std::string& action, platform::Json::Array args = {}) {
    engine()->pageCall(callbackId, "Auth", action, std::move(args));
    platform::MainQueue::runUntilIdle();
  }

  std::vector<PageAnswer> answers() const {
    std::vector<PageAnswer> out;
    for (const auto& r : engine()->results()) {
      PageAnswer a{r.callbackId, r.status, r.keepCallback, std::nullopt, std::nullopt};
      if (r.message && r.message->asString()) {
        a.text = *r.message->asString();
        a.json = platform::Json::tryParse(*a.text);
      }
      out.push_back(std::move(a));
    }
    return out;
  }

  // Runs the main queue until the page has `n` answers.
  bool waitForAnswers(std::size_t n) {
    return platform::MainQueue::runUntil([&] { return engine()->results().size() >= n; }, std::chrono::seconds(20));
  }
};

}  // namespace kuile::test
