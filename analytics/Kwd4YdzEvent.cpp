/*
 * Turns an event into JSON text in two steps: toJsonString writes the members common to these
 * events, then the virtual encode adds those of the concrete type. The environment, appkey,
 * channel, user type and jy are read from the shared helper and settings at that moment, so the
 * text shows their values at serialisation, not at the time the event was made. The event itself
 * supplies its time, its session id and, for a custom event, its own id, arguments and duration.
 */
#include "analytics/Kwd4YdzEvent.h"

#include "analytics/Kwd4Ydz.h"
#include "analytics/Kwd4YdzConfig.h"
#include "analytics/Kwd4YdzDataConfigHolder.h"
#include "analytics/Kwd4YdzHelper.h"
#include "analytics/KwdHelper.h"

std::string Kwd4YdzEvent::toJsonString(bool advance) {
  (void)advance;
  const auto env = Kwd4YdzHelper::getInstance().getEnv();
  KwdJsonObjectWriter o;
  o.number("ts", ts);
  o.number("si", sid);
  o.text("mc", KwdHelper::getInstance().eventMacAddress());
  if (!env->deviceid.empty()) o.text("ui", env->deviceid);
  o.text("ifa", env->ifa);
  o.text("ifv", env->ifv);
  o.number("et", getType());
  o.text("ky", Kwd4YdzConfig::getInstance().appkey());
  encode(o);
  return o.str();
}

void Kwd4YdzSessionEnv::encode(KwdJsonObjectWriter& o) {
  const auto env = Kwd4YdzHelper::getInstance().getEnv();
  KwdJsonObjectWriter ev;
  ev.text("tz", env->timezone);
  ev.text("ov", env->os_version);
  ev.text("av", env->app_version);
  ev.number("os", 2);
  ev.text("sv", Kwd4YdzHelper::kSdkVersion);
  ev.text("lg", env->language);
  ev.text("sr", env->resolution);
  ev.text("op", env->mccmnc);
  ev.text("md", env->devicename);
  ev.text("mf", env->modulename);
  ev.text("ch", Kwd4YdzConfig::getInstance().channel());
  ev.text("cn", KwdNetworkType());
  o.object("ev", ev);
  o.number("ut", Kwd4YdzHelper::getInstance().currentUserType());
  if (env->jailbroken) o.number("jb", 1);
  platform::Json::Object cfg;
  if (auto holder = Kwd4Ydz::currentHolder()) {
    holder->encode(cfg);
  } else {
    // With no holder yet, cfg still goes out with both keys, each holding an empty object.
    cfg["1"] = platform::Json::Object{};
    cfg["2"] = platform::Json::Object{};
  }
  o.value("cfg", cfg);
}

void Kwd4YdzCustomEvent::encode(KwdJsonObjectWriter& o) {
  KwdEncodeCustomMembers(o, eventID, args, kvs, static_cast<int32_t>(duration));
}

void Kwd4YdzAdditionEvent::encode(KwdJsonObjectWriter& o) { o.text("jy", Kwd4YdzConfig::getInstance().jy()); }
