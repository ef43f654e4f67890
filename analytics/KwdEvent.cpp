#include "analytics/KwdEvent.h"

#include <chrono>
#include <cstdlib>

#include "analytics/KwdConfig.h"
#include "analytics/KwdDataConfigHolder.h"
#include "analytics/KwdHelper.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/Reachability.h"
#include "platform/sync/KeptPool.h"

namespace {

std::atomic<uint64_t> gSeq{1};

using Writer = KwdJsonObjectWriter;

int32_t userType() { return KwdHelper::getInstance().currentUserType(); }

// The leading integer of a text, as the platform's integer reading gives it (0 when none).
int64_t integerOf(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

uint64_t KwdEventIndex() { return gSeq.load(); }
void KwdResetEventIndexForTesting() { gSeq.store(1); }

std::optional<std::string> KwdNetworkType() {
  auto reach = platform::Reachability::forInternetConnection();
  switch (reach->currentReachabilityStatus()) {
    case platform::NetworkStatus::ReachableViaWiFi: return "WIFI";
    case platform::NetworkStatus::ReachableViaWWAN: return "CellNetwork";
    default: return std::nullopt;
  }
}

KwdEventProtocol::KwdEventProtocol()
    : ts(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count())) {}

namespace {

// The members every event carries apart from its time, session, index and kind: they change only
// with the settings' texts and the helper's facts, so each kept copy (one per serialising running at
// once) renders them once per change of either and copies the rendered bytes into each event after
// that (no lock, no text copies). They are put in key order, so they are written out in few copies.
struct CommonMembers {
  uint64_t configGeneration = ~uint64_t{0};
  uint64_t helperGeneration = ~uint64_t{0};
  Writer session;  // mc, cui, cav, ui, ifa, mid, ifv, ky (the settings' key): the session event's
  Writer other;    // those and sv, ut, ch, av: every other event's
};

void putCommonMembers(Writer& o, const KwdConfig::EventTexts& texts, const KwdHelper::EventFacts& facts,
                      bool notSession) {
  const auto& env = facts.env;
  if (notSession && !env->app_version.empty()) o.text("av", env->app_version);
  o.text("cav", texts.customerAppVersion);
  if (notSession) o.text("ch", texts.channel);
  o.text("cui", texts.customerUserID);
  o.text("ifa", texts.ifa);
  o.text("ifv", env->ifv);
  o.text("ky", texts.appkey);
  o.text("mc", facts.mac);
  o.text("mid", texts.pushDeviceToken ? *texts.pushDeviceToken : std::string_view("none"));
  if (notSession && !env->sdk_version.empty()) o.text("sv", env->sdk_version);
  if (!env->deviceid.empty()) o.text("ui", env->deviceid);
  if (notSession) o.number("ut", facts.userType);
}

// Not thread_local: a thread's own would be reachable only through that thread, which the leak
// checker may skip at exit (platform/sync/KeptPool.h).
constinit platform::KeptPool<CommonMembers> gCommonMembers;

platform::KeptPool<CommonMembers>::Lease commonMembers() {
  auto kept = gCommonMembers.take();
  CommonMembers& cache = *kept;
  // The generations are read before the values, so a change made meanwhile is seen next time.
  const uint64_t configGeneration = KwdConfig::getInstance().textGeneration();
  const uint64_t helperGeneration = KwdHelper::getInstance().eventGeneration();
  if (cache.configGeneration == configGeneration && cache.helperGeneration == helperGeneration) return kept;
  const KwdConfig::EventTexts texts = KwdConfig::getInstance().eventTexts();
  const KwdHelper::EventFacts facts = KwdHelper::getInstance().eventFacts();
  cache.session.clear();
  putCommonMembers(cache.session, texts, facts, false);
  cache.other.clear();
  putCommonMembers(cache.other, texts, facts, true);
  cache.configGeneration = configGeneration;
  cache.helperGeneration = helperGeneration;
  return kept;
}

// The device and app members the session's environment and an error's key-values both carry.
void deviceMembers(Writer& o, const KwdEnv& env, const KwdConfig& config) {
  o.text("av", env.app_version);
  o.number("os", 2);
  o.text("sv", env.sdk_version);
  o.text("lg", env.language);
  o.text("sr", env.resolution);
  o.text("op", env.mccmnc);
  o.text("md", env.devicename);
  o.text("mf", env.modulename);
  o.text("ch", config.channel());
  o.text("cn", KwdNetworkType());
}

}  // namespace

std::string KwdEvent::toJsonString(bool advance) {
  std::string out;
  appendJsonTo(out, advance);
  return out;
}

void KwdEvent::appendJsonTo(std::string& out, bool advance) {
  const auto kept = commonMembers();
  const CommonMembers& common = *kept;
  const uint64_t idx = advance ? gSeq.fetch_add(1) + 1 : gSeq.load();

  Writer o;
  o.members(getType() != 2 ? common.other : common.session);
  o.number("ts", ts);
  o.number("si", sid);
  o.number("idx", idx);
  o.number("et", getType());
  if (appkey) o.text("ky", *appkey);  // the event's own key before the settings' one
  encode(o);
  o.appendTo(out);
}

void KwdPageView::encode(Writer& o) {
  o.text("pi", page);
  o.number("du", duration);
  if (refer) {
    if (*refer == page) refer.emplace(1, '-');
    o.text("rf", *refer);
  }
}

void KwdSessionEnv::encode(Writer& o) {
  const KwdConfig& config = KwdConfig::getInstance();
  const KwdHelper& helper = KwdHelper::getInstance();
  const auto env = helper.getEnv();
  Writer ev;
  ev.text("pl", env->platform);
  ev.text("tz", env->timezone);
  ev.text("ov", env->os_version);
  deviceMembers(ev, *env, config);
  ev.text("wf", helper.fetchSSIDInfo());
  o.object("ev", ev);
  o.number("ut", userType());
  if (env->jailbroken) o.number("jb", 1);
  platform::Json::Object cfg;
  if (auto* holder = KwdDataConfigHolder::getInstance()) {
    holder->encode(cfg);
  } else {
    cfg["1"] = platform::Json::Object{};
    cfg["2"] = platform::Json::Object{};
  }
  o.value("cfg", platform::Json(std::move(cfg)));
}

void KwdErrorEvent::encode(Writer& o) {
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
  o.text("er", er);
  o.number("ea", attr);
  o.number("ut", userType());

  Writer kv;
  if (!env->platform.empty()) kv.text("pl", env->platform);
  if (!env->timezone.empty()) kv.text("tz", env->timezone);
  if (!env->os_version.empty()) kv.text("ov", env->os_version);
  deviceMembers(kv, *env, config);
  kv.text("cui", config.customerUserID());
  if (!env->deviceid.empty()) kv.text("ui", env->deviceid);
  if (auto jy = config.jy()) {
    kv.text("jy", *jy);
  } else {
    kv.text("jy", config.account());
  }
  kv.text("pcn", processName);
  if (availableMemory) kv.number("fram", integerOf(*availableMemory));
  if (freeDiskSpace) kv.number("from", integerOf(*freeDiskSpace));
  // A text holding the object's compact JSON.
  o.text("errkv", kv.str());
}

void KwdCustomEvent::encode(Writer& o) {
  KwdEncodeCustomMembers(o, eventID, args, kvs, static_cast<int32_t>(duration));
}

void KwdEncodeCustomMembers(KwdJsonObjectWriter& o, const std::string& eventID,
                            const std::optional<platform::Json::Array>& args,
                            const std::optional<platform::Json::Object>& kvs, int32_t duration) {
  o.text("ei", eventID);
  if (args) o.value("ar", *args);
  if (kvs) o.value("kv", *kvs);
  if (duration != 0) o.number("du", duration);
}

void KwdAdditionEvent::encode(Writer& o) { o.text("jy", KwdConfig::getInstance().jy()); }

void KwdAccountEvent::encode(Writer& o) {
  const KwdConfig& config = KwdConfig::getInstance();
  Writer acc;
  acc.text("a", config.account());
  acc.number("t", static_cast<int>(config.accountType()));
  acc.text("e", config.accountExt());
  o.object("acc", acc);
  o.text("jy", config.account());
}

void KwdMonitorStatEvent::encode(Writer& o) {
  if (!stat || !stat->interface) return;
  if (stat->sampling == 0) stat->sampling = 1;
  o.text("na", *stat->interface);
  o.number("rq", stat->requestPackageSize);
  o.number("rp", stat->responsePackageSize);
  o.number("tm", static_cast<int32_t>(static_cast<uint32_t>(stat->consumedMilliseconds)));
  o.number("rc", stat->returnCode);
  o.number("sp", stat->sampling);
  o.number("rt", stat->resultType);
  o.text("op", KwdHelper::getInstance().getEnv()->mccmnc);
  o.text("cn", KwdNetworkType());
}

void KwdGameUserEvent::encode(Writer& o) {
  o.text("gid", uid);
  o.text("wod", world);
  o.text("lev", level);
}

void KwdTestSpeedEvent::encode(Writer& o) {
  o.text("sp", sp);
  o.text("op", op);
  o.text("cn", cn);
}
