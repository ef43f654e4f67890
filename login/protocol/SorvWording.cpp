/*
 * Answers a message key with its text in the language chosen at that moment. The constructor turns
 * a constant array into a hash table with three entries per row, so the table is complete before
 * singleton() hands it out. A lookup asks the language source for an id, turns the id into a
 * suffix, and searches for key plus suffix. The mutex covers the language source alone; lookups
 * read the table without a lock, which holds only while nothing writes to it after construction.
 */
#include "login/protocol/SorvWording.h"

#include <array>

namespace sorvel {
namespace {

// The views point at string literals, which last as long as the program, so the rows own nothing.
struct Row {
  std::string_view key, zhcn, zhtw, en;
};

// In the order the table is filled.
constexpr std::array<Row, 22> kRows = {{
    {kWordingLoginFailed, "登录失败", "登錄失敗", "Unable to login"},
    {kWordingLoginFailedAndTry, "登录失败请稍后重试", "登錄失敗請稍後重試", "Unable to login, please try again."},
    {kWordingLoginFailedSoTry, "登录失败，请稍后重试", "登錄失敗，請稍後重試", "Unable to login, please try again."},
    {kWordingSmsGetErrAndTry, "短信获取失败，请稍后重试。", "短信獲取失敗，請稍後重試。",
     "SMS error, please try again."},
    {kWordingSmsLimitedAndTry, "短信频率限制，请稍后重试。", "短信頻率限制，請稍後重試。",
     "Maximum SMS frequency reached, please try again later."},
    {kWordingSmsErrAndTry, "短信验证码错误，请确认后重新输入。", "短信驗證碼錯誤，請確認後重新輸入。",
     "Wrong SMS verification code, please try again."},
    {kWordingQrNotConformed, "二维码未认证，请重新获取二维码", "二維碼未認證，請重新獲取二維碼",
     "Invalid QR code, please get a new one"},
    // The traditional text says "expired", as the other two do.
    {kWordingQrTimeExpired, "二维码已过期，请重新获取二维码", "二維碼已過期，請重新獲取二維碼",
     "Expired QR code, please get a new one"},
    {"kWordingSvrBusyAndTry", "服务器繁忙，请稍后重试", "伺服器繁忙，請稍後重試",
     "Server busy, please try again later"},
    {kWordingReturnPkgErr, "回包错误", "回包錯誤", "Pack error"},
    {kWordingTipsFromSorvelSDK, "来自SorvelSDK的提醒", "來自SorvelSDK的提醒", "Tips via Sorvel SDK"},
    {kWordingLongTimeNoSee, "您长时间没有登录，为确保安全，请重新输入密码。",
     "您長時間沒有登錄，為確保安全，請重新輸入密碼。", "Long time no see! Please enter your password again."},
    {kWordingUsingTestEnv,
     "您正在使用Sorvel的测试环境，请务必于提交AppStore前切换到正式环境!!!（不调用setRemortServer:"
     "andPort即切换到了正式环境）",
     "您正在使用Sorvel的測試環境，請務必於提交AppStore前切換到正式環境!!!（不調用setRemortServer:"
     "andPort即切換到了正式環境）",
     "You are using the Sorvel test environment, please make sure you submit to AppStore before switching to "
     "production environment. (Dot not call setRemortServer:Port in production)."},
    {kWordingNeedPic, "Jy安全中心温馨提示：有人频繁尝试登录您的帐号，为了阻止软件自动尝试，请您填写验证码。",
     "Jy安全中心溫馨提示：有人頻繁嘗試登錄您的帳號，為了阻止軟體自動嘗試，請您填寫驗證碼。",
     "Someone is trying to log in using your credentials. For your safety, please enter the verification code."},
    {kWordingTryLater, "请您稍后重试。", "請您稍後重試。", "Please try again later."},
    {kWordingNeedCurrectAccount, "请输入正确的帐号。", "請輸入正確的帳號。", "Please enter a valid account number."},
    {kWordingRefressh, "请刷新页面重新操作", "請刷新頁面重新操作", "Please refresh this page."},
    {kWordingOK, "确定", "確定", "OK"},
    {kWordingNetTimeOutAndTry, "网络超时，请稍后重试", "網路超時，請稍後重試",
     "Network timeout, please try again later"},
    {kWordingNetErr, "网络错误", "網路錯誤", "Network error"},
    {kWordingNetNotConnect, "网络无连接", "網路無連接", "No network connection"},
    {kWordingAccountOrPasswordError, "帐号或密码错误，请重新输入。", "帳號或密碼錯誤，請重新輸入。",
     "Wrong account or password."},
}};

// Both the filling and the lookup build their keys here, so the two cannot drift apart:
// "kWordingOK" and "EN" give "kWordingOKEN".
std::string joined(std::string_view key, std::string_view suffix) {
  std::string s;
  s.reserve(key.size() + suffix.size());
  s.append(key).append(suffix);
  return s;
}

}  // namespace

SorvWording& SorvWording::singleton() {
  // Never freed: texts may be asked for while the process ends.
  static SorvWording* instance = new SorvWording();
  return *instance;
}

void SorvWording::resetForTesting() { singleton().setLangSource(nullptr); }

SorvWording::SorvWording() { initDict(); }

// A lookup that has already copied the old source may still call it after this returns, so
// whatever the old source refers to must outlive such a lookup.
void SorvWording::setLangSource(LangSource source) {
  std::lock_guard lock(langMutex_);
  langSource_ = std::move(source);
}

std::string_view SorvWording::langDesc() const {
  LangSource source;
  {
    std::lock_guard lock(langMutex_);
    source = langSource_;
  }
  // Called outside the lock: the source takes the platform information's own lock.
  const int32_t lang = source ? source() : 0;
  // These suffixes must match the ones initDict() appends; one that differs would make every
  // lookup in that language return the bare key.
  if (lang == 1033) return "EN";
  if (lang == 1028) return "ZHTW";
  return "ZHCN";
}

std::string SorvWording::wording(std::string_view key) const {
  // find() rather than operator[], which would insert missing keys and so write to a table that
  // other threads read unlocked.
  const auto it = dict_.find(joined(key, langDesc()));
  return it != dict_.end() ? it->second : std::string(key);
}

void SorvWording::initDict() {
  dict_.clear();
  // 22 rows with distinct keys give 66 entries; a repeated key would silently replace the earlier
  // row's texts.
  for (const Row& row : kRows) {
    dict_[joined(row.key, "ZHCN")] = row.zhcn;
    dict_[joined(row.key, "ZHTW")] = row.zhtw;
    dict_[joined(row.key, "EN")] = row.en;
  }
}

}  // namespace sorvel
