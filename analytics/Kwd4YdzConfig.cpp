#include "analytics/Kwd4YdzConfig.h"

Kwd4YdzConfig::Kwd4YdzConfig() { channel_ = "appstore"; }

Kwd4YdzConfig& Kwd4YdzConfig::getInstance() {
  // Never replaced, so readers on any queue may keep the reference; tests reset its values.
  static Kwd4YdzConfig* instance = new Kwd4YdzConfig();
  return *instance;
}

void Kwd4YdzConfig::resetForTesting() {
  // The object stays (readers may hold a reference); its values go back to the defaults.
  Kwd4YdzConfig& to = getInstance();
  const Kwd4YdzConfig from;
  KWD4YDZ_CONFIG_FIELDS(KWD_COPY_SCALAR, KWD_COPY_TEXT)
}
