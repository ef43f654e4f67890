/*
 * Checks the table of user-facing texts against a full copy of it in three languages. A lookup
 * takes a key, asks the current language source for a language number and returns the text in that
 * language, or the key itself if the table lacks it. The table is a singleton, so the fixture
 * resets it after each test; otherwise a language source set by one test would still answer in the
 * next. One test also starts the library, to show that its language setting, not the device's,
 * decides the text.
 */
#include "login/protocol/SorvWording.h"

#include <gtest/gtest.h>

#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvProtocolHooks.h"
#include "platform/device/DeviceProfile.h"

namespace {

using sorvel::SorvWording;

// One row per key and one column per language, so a test can choose the column with a pointer to
// member.
struct Texts {
  const char* key;
  const char* zhcn;
  const char* zhtw;
  const char* en;
};

// The whole table, in the order it is filled.
const std::vector<Texts> kTable = {
    {"kWordingLoginFailed", "登录失败", "登錄失敗", "Unable to login"},
    {"kWordingLoginFailedAndTry", "登录失败请稍后重试", "登錄失敗請稍後重試", "Unable to login, please try again."},
    {"kWordingLoginFailedSoTry", "登录失败，请稍后重试", "登錄失敗，請稍後重試", "Unable to login, please try again."},
    {"kWordingSmsGetErrAndTry", "短信获取失败，请稍后重试。", "短信獲取失敗，請稍後重試。",
     "SMS error, please try again."},
    {"kWordingSmsLimitedAndTry", "短信频率限制，请稍后重试。", "短信頻率限制，請稍後重試。",
     "Maximum SMS frequency reached, please try again later."},
    {"kWordingSmsErrAndTry", "短信验证码错误，请确认后重新输入。", "短信驗證碼錯誤，請確認後重新輸入。",
     "Wrong SMS verification code, please try again."},
    {"kWordingQrNotConformed", "二维码未认证，请重新获取二维码", "二維碼未認證，請重新獲取二維碼",
     "Invalid QR code, please get a new one"},
    {"kWordingQrTimeExpired", "二维码已过期，请重新获取二维码", "二維碼已過期，請重新獲取二維碼",
     "Expired QR code, please get a new one"},
    {"kWordingSvrBusyAndTry", "服务器繁忙，请稍后重试", "伺服器繁忙，請稍後重試",
     "Server busy, please try again later"},
    {"kWordingReturnPkgErr", "回包错误", "回包錯誤", "Pack error"},
    {"kWordingTipsFromSorvelSDK", "来自SorvelSDK的提醒", "來自SorvelSDK的提醒", "Tips via Sorvel SDK"},
    {"kWordingLongTimeNoSee", "您长时间没有登录，为确保安全，请重新输入密码。",
     "您長時間沒有登錄，為確保安全，請重新輸入密碼。", "Long time no see! Please enter your password again."},
    {"kWordingUsingTestEnv",
     "您正在使用Sorvel的测试环境，请务必于提交AppStore前切换到正式环境!!!（不调用setRemortServer:"
     "andPort即切换到了正式环境）",
     "您正在使用Sorvel的測試環境，請務必於提交AppStore前切換到正式環境!!!（不調用setRemortServer:"
     "andPort即切換到了正式環境）",
     "You are using the Sorvel test environment, please make sure you submit to AppStore before switching to "
     "production environment. (Dot not call setRemortServer:Port in production)."},
    {"kWordingNeedPic", "Jy安全中心温馨提示：有人频繁尝试登录您的帐号，为了阻止软件自动尝试，请您填写验证码。",
     "Jy安全中心溫馨提示：有人頻繁嘗試登錄您的帳號，為了阻止軟體自動嘗試，請您填寫驗證碼。",
     "Someone is trying to log in using your credentials. For your safety, please enter the verification code."},
    {"kWordingTryLater", "请您稍后重试。", "請您稍後重試。", "Please try again later."},
    {"kWordingNeedCurrectAccount", "请输入正确的帐号。", "請輸入正確的帳號。", "Please enter a valid account number."},
    {"kWordingRefressh", "请刷新页面重新操作", "請刷新頁面重新操作", "Please refresh this page."},
    {"kWordingOK", "确定", "確定", "OK"},
    {"kWordingNetTimeOutAndTry", "网络超时，请稍后重试", "網路超時，請稍後重試",
     "Network timeout, please try again later"},
    {"kWordingNetErr", "网络错误", "網路錯誤", "Network error"},
    {"kWordingNetNotConnect", "网络无连接", "網路無連接", "No network connection"},
    {"kWordingAccountOrPasswordError", "帐号或密码错误，请重新输入。", "帳號或密碼錯誤，請重新輸入。",
     "Wrong account or password."},
};

class SorvWordingTest : public ::testing::Test {
 protected:
  // Also needed because some tests install a source that refers to their own local variable, which
  // is gone once the test body returns.
  void TearDown() override { SorvWording::resetForTesting(); }
  void setLang(int32_t lang) {
    // Captured by value, as the source is called at later lookups, after setLang has returned.
    table_.setLangSource([lang] { return lang; });
  }
  SorvWording& table_ = SorvWording::singleton();
};

TEST_F(SorvWordingTest, EveryKeyInEveryLanguage) {
  // 22 keys in 3 languages make 66 entries. A text added to the table has to be added to kTable as
  // well, or this count fails.
  EXPECT_EQ(table_.dict().size(), 66u);
  // 1028 selects traditional Chinese and 1033 English. 0 and -1 stand for numbers without texts of
  // their own, which get simplified Chinese just as 2052 does.
  const std::vector<std::pair<int32_t, const char* Texts::*>> languages = {
      {0, &Texts::zhcn}, {2052, &Texts::zhcn}, {-1, &Texts::zhcn}, {1028, &Texts::zhtw}, {1033, &Texts::en}};
  for (const auto& [lang, column] : languages) {
    setLang(lang);
    for (const Texts& row : kTable) {
      SCOPED_TRACE(std::to_string(lang) + " " + row.key);
      EXPECT_EQ(table_.wording(row.key), row.*column);
    }
  }
}

TEST_F(SorvWordingTest, LanguageIsReadAtEveryLookupAndDefaultsToSimplifiedChinese) {
  EXPECT_EQ(table_.wording(sorvel::kWordingNetErr), "网络错误");  // never set
  int32_t lang = 1028;
  // Captured by reference, so changing lang below is enough. A table that kept the language from
  // an earlier lookup would fail on the next line but one.
  table_.setLangSource([&lang] { return lang; });
  EXPECT_EQ(table_.wording(sorvel::kWordingNetErr), "網路錯誤");
  lang = 1033;
  EXPECT_EQ(table_.wording(sorvel::kWordingNetErr), "Network error");
  lang = 2052;
  EXPECT_EQ(table_.wording(sorvel::kWordingNetErr), "网络错误");
}

TEST_F(SorvWordingTest, KeysTheTableDoesNotHoldComeBackUnchanged) {
  for (int32_t lang : {0, 1028, 1033}) {
    setLang(lang);
    // Near misses are included: an existing key with a suffix, and one with a trailing space. Keys
    // have to match exactly.
    for (const char* key : {"kWordingNoSuchKey", "", "kWordingNetErrEN", "kWordingNetErr "}) {
      // The brackets make the empty key and the trailing space visible in a failure message.
      SCOPED_TRACE(std::to_string(lang) + " [" + key + "]");
      EXPECT_EQ(table_.wording(key), key);
    }
  }
}

// The table speaks the language the app set, never the machine's: with none set, simplified Chinese
// whatever the machine prefers.
TEST_F(SorvWordingTest, TheLanguageIsTheAppsNotTheMachines) {
  platform::DeviceOverrides machine;
  machine.preferredLanguages = std::vector<std::string>{"en-US"};
  // Set before the library starts, so that a start which took its language from the device would
  // pick up English and fail the first check.
  platform::Device::setOverridesForTesting(machine);
  sorvel::SorvStartProtocolLibrary();
  table_.setLangSource(sorvel::SorvLibraryLanguage);
  EXPECT_EQ(table_.wording(sorvel::kWordingNetErr), "网络错误");
  sorvel::sorvelPlatformInfo->setLang(1033);
  EXPECT_EQ(table_.wording(sorvel::kWordingNetErr), "Network error");
  // The fixture's TearDown resets only the wording table, so the platform info and the device
  // override are put back here.
  sorvel::ResetSorvelPlatformInfoForTesting();
  platform::Device::resetForTesting();
}

TEST_F(SorvWordingTest, TheTwoRetryTextsDifferOnlyByTheComma) {
  using sorvel::kWordingLoginFailedAndTry, sorvel::kWordingLoginFailedSoTry;
  setLang(1033);
  // The English texts have no such difference; both keys give the same sentence.
  EXPECT_EQ(table_.wording(kWordingLoginFailedAndTry), table_.wording(kWordingLoginFailedSoTry));
  for (int32_t lang : {0, 1028}) {
    setLang(lang);
    std::string soTry = table_.wording(kWordingLoginFailedSoTry);
    const std::string comma = "，";
    const size_t at = soTry.find(comma);
    ASSERT_NE(at, std::string::npos);
    // The full-width comma is three bytes in UTF-8, and find and erase count bytes. In simplified
    // Chinese it follows four characters of three bytes each, so at is 12 and bytes 12 to 14 are
    // removed.
    soTry.erase(at, comma.size());
    EXPECT_EQ(soTry, table_.wording(kWordingLoginFailedAndTry));
  }
}

}  // namespace
