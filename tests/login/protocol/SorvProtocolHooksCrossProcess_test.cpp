// The library installs its own hooks when it starts: a fresh process with no test set-up shows the
// picture text of record 0x165 in the device's language.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/TempHome.h"

namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CrossProcessProtocolHooksTest, PictureTextFollowsTheDeviceLanguage) {
  kuile::test::TempHome home;
  struct Case {
    const char* locale;
    std::string expected;
  };
  for (const Case& c : {Case{"en_US.UTF-8", "Someone is trying to log in using your credentials."},
                        Case{"zh_TW.UTF-8", "Jy安全中心溫馨提示"}, Case{"zh_CN.UTF-8", "Jy安全中心温馨提示"}}) {
    SCOPED_TRACE(c.locale);
    ScopedEnv all("LC_ALL", c.locale);
    std::string out;
    ASSERT_EQ(home.runSecondApp({"protocol-picture-wording"}, &out), 0);
    EXPECT_EQ(out.rfind(c.expected, 0), 0u) << out;
  }
}

}  // namespace
