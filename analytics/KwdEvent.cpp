#include "analytics/KwdEvent.h"

#include <chrono>
#include <cstdlib>

#include "analytics/KwdConfig.h"
#include "analytics/KwdDataConfigHolder.h"
#include "analytics/KwdHelper.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/Reachability.h"

namespace {

std::atomic<uint64_t> gSeq{1};

using Object = platform::Json::Object;

void putText(Object& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

int32_t userType() { return KwdHelper::getInstance().currentUserType(); }

// The leading integer of a text, as the platform's integer reading gives it (0 when none).
int64_t integerOf(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

uint64_t KwdEventIndex() { return gSeq.load(); }
void KwdResetEventIndexForTesting() { gSeq.store(1); }

std::optional<std::string> KwdNetworkType() {
  auto reach = platform::Reachability::forInternetConnection();
  switch (reach->currentReachabilityStatus()) {
    case platform::NetworkStatus::ReachableViaWiFi:
      return "WIFI";
    case platform::NetworkStatus::ReachableViaWWAN:
      return "CellNetwork";
    default:
      return std::nullopt;
  }
}

KwdEvent::KwdEvent()
    : ts(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count())) {}

std::string KwdEvent::toJsonString(bool advance) { return toJson(advance).dump(); }

platform::Json KwdEvent::toJson(bool advance) {
  const KwdConfig::EventTexts texts = KwdConfig::getInstance().eventTexts();
  const KwdHelper& helper = KwdHelper::getInstance();
  const auto env = helper.getEnv();
  const std::optional<std::string>& key = appkey ? appkey : texts.appkey;
  const uint64_t idx = advance ? gSeq.fetch_add(1) + 1 : gSeq.load();
  const bool session = getType() == 2;

  Object o;
  o["ts"] = ts;
  o["si"] = sid;
  o["idx"] = static_cast<double>(idx);
  if (!session) {
    if (!env->sdk_version.empty()) o["sv"] = env->sdk_version;
    o["ut"] = userType();
    putText(o, "ch", texts.channel);
    if (!env->app_version.empty()) o["av"] = env->app_version;
  }
  putText(o, "mc", helper.eventMacAddress());
  putText(o, "cui", texts.customerUserID);
  putText(o, "cav", texts.customerAppVersion);
  if (!env->deviceid.empty()) o["ui"] = env->deviceid;
  putText(o, "ifa", texts.ifa);
  o["mid"] = texts.pushDeviceToken.value_or("none");
  putText(o, "ifv", env->ifv);
  o["et"] = getType();
  putText(o, "ky", key);
  encode(o);
  return o;
}

void KwdPageView::encode(Object& o) {
  o["pi"] = page;
  o["du"] = duration;
  if (refer) {
    if (*refer == page) refer.emplace(1, '-');
    o["rf"] = *refer;
  }
}

void KwdSessionEnv::encode(Object& o) {
  const KwdConfig& config = KwdConfig::getInstance();
  const KwdHelper& helper = KwdHelper::getInstance();
  const auto env = helper.getEnv();
  Object ev;
  ev["pl"] = env->platform;
  ev["tz"] = env->timezone;
  ev["ov"] = env->os_version;
  ev["av"] = env->app_version;
  ev["os"] = 2;
  ev["sv"] = env->sdk_version;
  ev["lg"] = env->language;
  ev["sr"] = env->resolution;
  putText(ev, "op", env->mccmnc);
  ev["md"] = env->devicename;
  ev["mf"] = env->modulename;
  ev["wf"] = helper.fetchSSIDInfo();
  putText(ev, "ch", config.channel());
  putText(ev, "cn", KwdNetworkType());
  o["ev"] = std::move(ev);
  o["ut"] = userType();
  if (env->jailbroken) o["jb"] = 1;
  Object cfg;
  if (auto* holder = KwdDataConfigHolder::getInstance()) {
    holder->encode(cfg);
  } else {
    cfg["1"] = Object{};
    cfg["2"] = Object{};
  }
  o["cfg"] = std::move(cfg);
}

void KwdErrorEvent::encode(Object& o) {
  const KwdConfig& config = KwdConfig::getInstance();
  const KwdHelper& helper = KwdHelper::getInstance();
  const auto env = helper.getEnv();
  // The first 100 lines only.
  std::string er;
  size_t start = 0;
  for (int line = 0; line < 100; ++line) {
    const size_t nl = error.find('\n', start);
    if (line > 0) er += '\n';
    if (nl == std::string::npos) {
      er.append(error, start, std::string::npos);
      break;
    }
    er.append(error, start, nl - start);
    start = nl + 1;
  }
  o["er"] = er;
  o["ea"] = attr;
  o["ut"] = userType();

  Object kv;
  if (!env->platform.empty()) kv["pl"] = env->platform;
  if (!env->timezone.empty()) kv["tz"] = env->timezone;
  if (!env->os_version.empty()) kv["ov"] = env->os_version;
  kv["av"] = env->app_version;
  kv["os"] = 2;
  kv["sv"] = env->sdk_version;
  kv["lg"] = env->language;
  kv["sr"] = env->resolution;
  putText(kv, "op", env->mccmnc);
  kv["md"] = env->devicename;
  kv["mf"] = env->modulename;
  putText(kv, "ch", config.channel());
  putText(kv, "cn", KwdNetworkType());
  putText(kv, "cui", config.customerUserID());
  if (!env->deviceid.empty()) kv["ui"] = env->deviceid;
  if (auto jy = config.jy()) {
    kv["jy"] = *jy;
  } else {
    putText(kv, "jy", config.account());
  }
  putText(kv, "pcn", processName);
  if (availableMemory) kv["fram"] = integerOf(*availableMemory);
  if (freeDiskSpace) kv["from"] = integerOf(*freeDiskSpace);
  o["errkv"] = helper.getJson(kv);
}

void KwdCustomEvent::encode(Object& o) {
  o["ei"] = eventID;
  if (args) o["ar"] = *args;
  if (kvs) o["kv"] = *kvs;
  if (duration != 0) o["du"] = static_cast<int32_t>(duration);
}

void KwdAdditionEvent::encode(Object& o) { putText(o, "jy", KwdConfig::getInstance().jy()); }

void KwdAccountEvent::encode(Object& o) {
  const KwdConfig& config = KwdConfig::getInstance();
  Object acc;
  putText(acc, "a", config.account());
  acc["t"] = static_cast<int>(config.accountType());
  putText(acc, "e", config.accountExt());
  o["acc"] = std::move(acc);
  putText(o, "jy", config.account());
}

void KwdMonitorStatEvent::encode(Object& o) {
  if (!stat || !stat->interface) return;
  if (stat->sampling == 0) stat->sampling = 1;
  o["na"] = *stat->interface;
  o["rq"] = stat->requestPackageSize;
  o["rp"] = stat->responsePackageSize;
  o["tm"] = static_cast<int32_t>(static_cast<uint32_t>(stat->consumedMilliseconds));
  o["rc"] = stat->returnCode;
  o["sp"] = stat->sampling;
  o["rt"] = stat->resultType;
  putText(o, "op", KwdHelper::getInstance().getEnv()->mccmnc);
  putText(o, "cn", KwdNetworkType());
}

void KwdGameUserEvent::encode(Object& o) {
  putText(o, "gid", uid);
  putText(o, "wod", world);
  putText(o, "lev", level);
}

void KwdTestSpeedEvent::encode(Object& o) {
  putText(o, "sp", sp);
  putText(o, "op", op);
  putText(o, "cn", cn);
}
