#include "analytics/Kwd4YdzConfig.h"

Kwd4YdzConfig::Kwd4YdzConfig() { channel_ = "appstore"; }

Kwd4YdzConfig& Kwd4YdzConfig::getInstance() {
  // Never replaced, so readers on any queue may keep the reference; tests reset its values.
  static Kwd4YdzConfig* instance = new Kwd4YdzConfig();
  return *instance;
}

void Kwd4YdzConfig::resetForTesting() {
  Kwd4YdzConfig& c = getInstance();
  Kwd4YdzConfig fresh;
  c.setDebugEnable(fresh.debugEnable());
  c.setSmartReporting(fresh.smartReporting());
  c.setAutoExceptionCaught(fresh.autoExceptionCaught());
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
  c.setJy(fresh.jy());
  c.setRc4KeyText(fresh.rc4KeyText());
  c.setStatReportURL(fresh.statReportURL());
  c.setUploadTimeoutSeconds(fresh.uploadTimeoutSeconds());
}
