#pragma once
// The login library's table of user-facing texts: every message key in simplified Chinese,
// traditional Chinese and English, answered in the language the library is set to. A key the
// table does not hold comes back unchanged.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sorvel {

// Message keys; each constant holds its own name. (The table also holds
// "kWordingSvrBusyAndTry", which nothing asks for.)
inline constexpr std::string_view kWordingLoginFailed = "kWordingLoginFailed";
inline constexpr std::string_view kWordingLoginFailedAndTry = "kWordingLoginFailedAndTry";
inline constexpr std::string_view kWordingLoginFailedSoTry = "kWordingLoginFailedSoTry";
inline constexpr std::string_view kWordingSmsGetErrAndTry = "kWordingSmsGetErrAndTry";
inline constexpr std::string_view kWordingSmsLimitedAndTry = "kWordingSmsLimitedAndTry";
inline constexpr std::string_view kWordingSmsErrAndTry = "kWordingSmsErrAndTry";
inline constexpr std::string_view kWordingQrNotConformed = "kWordingQrNotConformed";
inline constexpr std::string_view kWordingQrTimeExpired = "kWordingQrTimeExpired";
inline constexpr std::string_view kWordingReturnPkgErr = "kWordingReturnPkgErr";
inline constexpr std::string_view kWordingTipsFromSorvelSDK = "kWordingTipsFromSorvelSDK";
inline constexpr std::string_view kWordingLongTimeNoSee = "kWordingLongTimeNoSee";
inline constexpr std::string_view kWordingUsingTestEnv = "kWordingUsingTestEnv";
inline constexpr std::string_view kWordingNeedPic = "kWordingNeedPic";
inline constexpr std::string_view kWordingTryLater = "kWordingTryLater";
inline constexpr std::string_view kWordingNeedCurrectAccount = "kWordingNeedCurrectAccount";
inline constexpr std::string_view kWordingRefressh = "kWordingRefressh";
inline constexpr std::string_view kWordingOK = "kWordingOK";
inline constexpr std::string_view kWordingNetTimeOutAndTry = "kWordingNetTimeOutAndTry";
inline constexpr std::string_view kWordingNetErr = "kWordingNetErr";
inline constexpr std::string_view kWordingNetNotConnect = "kWordingNetNotConnect";
inline constexpr std::string_view kWordingAccountOrPasswordError = "kWordingAccountOrPasswordError";

class SorvWording {
 public:
  // The library's language id, read on every lookup: 1033 English, 1028 traditional Chinese,
  // anything else (0 when never set) simplified Chinese.
  using LangSource = std::function<int32_t()>;

  // The one table, made and filled on first use; it lives until the process ends.
  static SorvWording& singleton();
  // Puts the language source back to "never set".
  static void resetForTesting();

  // Where the language id comes from (the library's language setting); empty means 0.
  void setLangSource(LangSource source);

  // The key's text in the current language, or the key itself when the table has none.
  std::string wording(std::string_view key) const;

  // Key followed by a language suffix ("ZHCN", "ZHTW", "EN") to text. Filled once and only
  // read afterwards, from any thread without a lock, so it offers no setter.
  const std::unordered_map<std::string, std::string>& dict() const { return dict_; }

 private:
  SorvWording();
  std::string_view langDesc() const;
  void initDict();

  std::unordered_map<std::string, std::string> dict_;
  mutable std::mutex langMutex_;
  LangSource langSource_;
};

}  // namespace sorvel
