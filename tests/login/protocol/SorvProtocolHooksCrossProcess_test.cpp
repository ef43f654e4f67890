// The library installs its own hooks when it starts: a fresh process with no test set-up shows the
// picture text of record 0x165 in the language the app set, simplified Chinese while it set none,
// whatever the machine's locale.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempHome.h"

namespace {

using kuile::test::ScopedEnv;

TEST(CrossProcessProtocolHooksTest, PictureTextIsInTheAppsLanguageNotTheMachines) {
  kuile::test::TempHome home;
  struct Case {
    const char* locale;
    std::optional<std::string> appLanguage;
    std::string expected;
  };
  for (const Case& c : {Case{"en_US.UTF-8", std::nullopt, "Jy安全中心温馨提示"},
                        Case{"zh_TW.UTF-8", std::nullopt, "Jy安全中心温馨提示"},
                        Case{"zh_CN.UTF-8", "1033", "Someone is trying to log in using your credentials."},
                        Case{"en_US.UTF-8", "1028", "Jy安全中心溫馨提示"}}) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.appLanguage.value_or("none"));
    ScopedEnv all("LC_ALL", c.locale);
    std::vector<std::string> args{"protocol-picture-wording"};
    if (c.appLanguage) args.push_back(*c.appLanguage);
    std::string out;
    ASSERT_EQ(home.runSecondApp(args, &out), 0);
    EXPECT_EQ(out.rfind(c.expected, 0), 0u) << out;
  }
}

}  // namespace
