#include "analytics/KwdConfig.h"

#include <memory>

KwdConfig::KwdConfig() { channel_ = "appstore"; }

KwdConfig& KwdConfig::getInstance() {
  // Never replaced, so readers on any queue may keep the reference; tests reset its values.
  static KwdConfig* instance = new KwdConfig();
  return *instance;
}

KwdConfig::EventTexts KwdConfig::eventTexts() const {
  std::lock_guard g(textMutex_);
  return {appkey_, channel_, customerUserID_, customerAppVersion_, ifa_, pushDeviceToken_};
}

void KwdConfig::resetForTesting() {
  // The object stays (readers may hold a reference); its values go back to the defaults.
  KwdConfig& to = getInstance();
  const KwdConfig from;
  KWD_CONFIG_FIELDS(KWD_COPY_SCALAR, KWD_COPY_TEXT)
}
