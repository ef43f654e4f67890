#include "analytics/KwdConfig.h"

#include <memory>

#include "analytics/KwdDataConfigHolder.h"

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
  KwdConfig& c = getInstance();
  KwdConfig fresh;
  c.setDebugEnable(fresh.debugEnable());
  c.setSmartReporting(fresh.smartReporting());
  c.setAutoExceptionCaught(fresh.autoExceptionCaught());
  c.setAccountType(fresh.accountType());
  c.setStatEnable(fresh.statEnable());
  c.setSessionTimeoutSecs(fresh.sessionTimeoutSecs());
  c.setReportStrategy(fresh.reportStrategy());
  c.setAppkey(fresh.appkey());
  c.setChannel(fresh.channel());
  c.setMaxStoreEventCount(fresh.maxStoreEventCount());
  c.setMaxLoadEventCount(fresh.maxLoadEventCount());
  c.setMinBatchReportCount(fresh.minBatchReportCount());
  c.setMaxSendRetryCount(fresh.maxSendRetryCount());
  c.setSendPeriodMinutes(fresh.sendPeriodMinutes());
  c.setMaxParallelTimingEvents(fresh.maxParallelTimingEvents());
  c.setMaxReportEventLength(fresh.maxReportEventLength());
  c.setJy(fresh.jy());
  c.setAccount(fresh.account());
  c.setAccountExt(fresh.accountExt());
  c.setCustomerUserID(fresh.customerUserID());
  c.setCustomerAppVersion(fresh.customerAppVersion());
  c.setIfa(fresh.ifa());
  c.setPushDeviceToken(fresh.pushDeviceToken());
  c.setStatReportURL(fresh.statReportURL());
  c.setMaxSessionStatReportCount(fresh.maxSessionStatReportCount());
  c.setOp(fresh.op());
  c.setCn(fresh.cn());
  c.setSp(fresh.sp());
  c.setRc4KeyText(fresh.rc4KeyText());
  c.setUploadTimeoutSeconds(fresh.uploadTimeoutSeconds());
  c.setMaxGunzipBytes(fresh.maxGunzipBytes());
  c.setServerSpeedTestEnabled(fresh.serverSpeedTestEnabled());
  c.setMaxSpeedTestTargets(fresh.maxSpeedTestTargets());
  c.setSpeedTestLookupSeconds(fresh.speedTestLookupSeconds());
  c.setSpeedTestConnectSeconds(fresh.speedTestConnectSeconds());
}

platform::Json KwdConfig::getCustomProperty(const std::string& key, platform::Json fallback) const {
  if (auto* holder = KwdDataConfigHolder::getInstance()) {
    if (auto value = holder->getAppProperty(key)) return *value;
  }
  return fallback;
}
