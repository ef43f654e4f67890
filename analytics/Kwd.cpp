/*
 * Turns the host app's reporting calls into events for one process-wide client. A tracking call
 * checks its switches and arguments, builds an event, stamps it with a session id and hands it to
 * reportEvent. getInstance makes the client on first use, attaches its task queue and runs init,
 * which starts the store, the life-cycle observers and the crash reporter. Open pages and timed
 * events live in the state behind KwdFullClientState: a begin call records a start second under a
 * key, and the matching end call closes it and sends the duration. At termination the queues are
 * drained in turn before the store closes.
 */
#include "analytics/Kwd.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <utility>

#include "analytics/KwdClientState.h"
#include "analytics/KwdConfig.h"
#include "analytics/KwdDataConfigHolder.h"
#include "analytics/KwdDispatcher.h"
#include "analytics/KwdHelper.h"
#include "analytics/KwdLifeCycle.h"
#include "analytics/KwdLog.h"
#include "analytics/KwdScheduler.h"
#include "analytics/KwdSession.h"
#include "analytics/KwdStore.h"
#include "platform/crash/CrashReporter.h"
#include "platform/dispatch/Clock.h"

namespace {

constexpr const char* kNotInvoked = kKwdNotInvoked;

std::recursive_mutex gClassMutex;  // re-entered by the start-up's own reports
// Written only under gClassMutex but read without it. The release store pairs with the acquire
// loads, so a thread that sees the pointer sees a constructed client, though init may still be
// running.
std::atomic<Kwd*> gClient{nullptr};

// Wall-clock seconds, not a steady clock, so the value can go back when the device's time is
// changed; durationSince allows for that.
uint32_t nowSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count());
}

// Subtracts in 64 bits so that a clock set back gives a negative number instead of a huge unsigned
// one, and never returns less than 1. From a start of 1000, an end at 1007 gives 7, while ends at
// 1000 and at 990 both give 1.
uint32_t durationSince(uint32_t start) {
  const int64_t diff = static_cast<int64_t>(nowSeconds()) - static_cast<int64_t>(start);
  return diff <= 0 ? 1u : static_cast<uint32_t>(diff);
}

// The start's store work held back by the app (Kwd::holdStoreUntilReleased).
struct StoreHold {
  std::mutex mutex;
  std::condition_variable released;
  // True from holdStoreUntilReleased to releaseStore, and read or changed only under the mutex
  // above.
  bool held = false;
};
StoreHold& storeHold() {
  static StoreHold* hold = new StoreHold;  // the task queue may still wait on it at exit
  return *hold;
}
bool storeHeld() {
  std::lock_guard guard(storeHold().mutex);
  return storeHold().held;
}

bool statOn() { return KwdConfig::getInstance().statEnable(); }
// The operations marked E: statistics on and the helper's enable flag up.
bool enabled() { return statOn() && KwdHelper::getInstance().checkKwdEnable(); }
bool emptyText(const std::optional<std::string>& t) { return !t || t->empty(); }

// The text a value adds to a timing key. Strings go in without quotes and booleans as 1 or 0, so
// true, the number 1 and the string "1" all read the same. Arrays and objects fall through to
// their JSON dump.
std::string textForm(const platform::Json& v) {
  if (const auto* s = v.asString()) return *s;
  if (const auto* b = v.asBool()) return *b ? "1" : "0";
  if (const auto* n = v.asNumber()) {
    char buffer[64];
    // Whole numbers are written as integers, so 3.0 gives "3". The bound stays just below the
    // int64_t maximum of about 9.22e18, and the finite test keeps out infinities and NaN;
    // converting any of those to int64_t would be undefined.
    if (std::isfinite(*n) && *n == std::trunc(*n) && std::fabs(*n) < 9.2e18) {
      auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(*n));
      return std::string(buffer, r.ptr);
    }
    // Without a format argument, to_chars writes the shortest text that reads back as the same
    // double, such as "0.5", and ignores the locale. Equal numbers therefore give equal keys at
    // begin and at end.
    auto r = std::to_chars(buffer, buffer + sizeof buffer, *n);
    return std::string(buffer, r.ptr);
  }
  if (v.isNull()) return "<null>";
  return v.dump();
}

void enableReporter() {
  std::string error;
  if (!platform::CrashReporter::shared().enable(&error)) {
    kwd::log("Warning: Could not enable crash reporter: %s", error.c_str());
  }
}

// Opens an event timing under `key` (the custom and key-value forms share the table).
void beginTiming(const std::string& key, const std::string& eventID) {
  // A refused begin only logs: the caller gets no result, and the event simply has no timing of
  // its own.
  switch (KwdFullClientState().timings.begin(key, nowSeconds(), KwdConfig::getInstance().maxParallelTimingEvents())) {
    case KwdTimingTable::Begin::Duplicate:
      kwd::log("[ERROR]Duplicate key %s for event_id:%s", key.c_str(), eventID.c_str());
      break;
    case KwdTimingTable::Begin::Full: kwd::log("[ERROR]Too many parallel events in memory."); break;
    case KwdTimingTable::Begin::Opened: break;
  }
}

// Closes it and makes the event.
std::shared_ptr<KwdCustomEvent> endTiming(const std::string& key, const std::string& eventID, const Kwd::Key& appkey,
                                          bool isRealTime) {
  KwdTimingTable& table = KwdFullClientState().timings;
  // An end that comes before any timing was ever opened returns quietly; once one has been opened,
  // an unknown key is logged as an error.
  if (!table.everOpened()) return nullptr;
  const auto start = table.end(key);
  if (!start) {
    kwd::log("[ERROR]NULL key %s for event_id:%s", key.c_str(), eventID.c_str());
    return nullptr;
  }
  // The caller still has to add args or kvs before reporting, since only it knows which form was
  // timed.
  auto event = std::make_shared<KwdCustomEvent>();
  event->eventID = eventID;
  event->sid = getSessionIDIsRealTime(false, appkey, false);
  event->isRealTime = isRealTime;
  event->duration = durationSince(*start);
  event->appkey = appkey;
  return event;
}

}  // namespace

// Double-checked creation: once the client exists, calls take no lock. The second load, under the
// mutex, catches a client another thread made while this one waited, or one this thread is still
// starting up.
Kwd& Kwd::getInstance() {
  if (Kwd* client = gClient.load(std::memory_order_acquire)) return *client;
  std::lock_guard guard(gClassMutex);
  if (Kwd* client = gClient.load(std::memory_order_acquire)) return *client;
  Kwd* client = new Kwd();
  // Published before the start-up: it reports through this client itself.
  gClient.store(client, std::memory_order_release);
  // Attached before init because init can already report: the error handler it installs calls
  // trackError.
  KwdAttachTaskQueue(client->queue_);
  client->init();
  return *client;
}

Kwd* Kwd::existingInstance() { return gClient.load(std::memory_order_acquire); }

Kwd::Kwd() : queue_(platform::DispatchQueue::create("VornexAnalysis")) {}

// Ends the observation so that no life-cycle notification reaches a deleted client.
Kwd::~Kwd() { KwdStopObserving(observers_); }

void Kwd::init() {
  // Raised first because trackError returns early unless enabled() holds, and the handler
  // installed next can fire from inside startStore.
  KwdHelper::getInstance().setKwdEnableFlag(true);
  KwdDataConfigHolder::setErrorReporter([](const std::string& text) { Kwd::trackError(text); });
  if (storeHeld()) {
    // First on the task queue: every event reported meanwhile follows it there, so none is
    // serialised before the user record is loaded, and all keep their order.
    queue_->async([this] {
      StoreHold& hold = storeHold();
      std::unique_lock lock(hold.mutex);
      // The predicate covers a release that came before this task ran as well as a spurious
      // wake-up; in the first case the wait returns at once.
      hold.released.wait(lock, [&] { return !hold.held; });
      // Unlocked before the disk work, so that calls to storeHeld and releaseStore are not blocked
      // while the store starts.
      lock.unlock();
      startStore();
    });
  } else {
    // Without a hold the store starts on the caller's thread, inside getInstance and under
    // gClassMutex, so the first call pays for the disk work.
    startStore();
  }

  observers_ = KwdObserveApplication(*this);

  if (KwdConfig::getInstance().autoExceptionCaught()) {
    // A pending report is sent and purged before the reporter is enabled, both on the task queue.
    // Under a hold they also come after startStore, which was queued first.
    if (platform::CrashReporter::shared().hasPendingReport()) {
      queue_->async([this] {
        handleCrashReport();
        enableReporter();
      });
    } else {
      enableReporter();
    }
  }
}

void Kwd::startStore() {
  KwdStore& store = KwdStore::getInstance();
  // First on the store's queue: it takes back the rows a stopped run left on their way, and must
  // not take an event this run is sending (the holder's start may report an error).
  store.launch();
  KwdDataConfigHolder::initSingleton([] {});
  // Before any event is serialised on the store's queue: serialising reads the record.
  (void)KwdHelper::getInstance().getUser();
  if (KwdConfig::getInstance().reportStrategy() == 3) KwdScheduler::full().sendCachedEvents(-1);
}

void Kwd::holdStoreUntilReleased() {
  std::lock_guard guard(storeHold().mutex);
  storeHold().held = true;
}

void Kwd::releaseStore() {
  {
    std::lock_guard guard(storeHold().mutex);
    // The exchange lets only the first release after a hold go on to notify. The app, the
    // termination handler and the test reset can each call this, and repeats do nothing.
    if (!std::exchange(storeHold().held, false)) return;
  }
  // Notified after the lock is dropped, so the woken task can take the mutex straight away.
  storeHold().released.notify_all();
}

void Kwd::handleCrashReport() {
  auto& reporter = platform::CrashReporter::shared();
  std::string error;
  if (auto data = reporter.loadPendingReportData(&error)) {
    if (auto report = platform::CrashReporter::decode(*data, &error)) {
      auto event = std::make_shared<KwdErrorEvent>();
      event->sid = generateSessionID();
      event->error = report->text();
      event->availableMemory = report->freeMemeory;
      event->freeDiskSpace = report->freeSpace;
      event->processName = report->processName;
      // attr is 1 for crash reports and for trackException, and 0 for the texts given to
      // trackError.
      event->attr = 1;
      reportEvent(std::move(event));
    } else {
      kwd::log("Could not parse crash report");
    }
  } else {
    kwd::log("Could not load crash report: %s", error.c_str());
  }
  // Purged whether or not the report could be loaded and decoded, so a damaged one does not come
  // up again at each start.
  reporter.purgePendingReport();
}

void Kwd::startWithAppkey(const std::optional<std::string>& appkey) {
  KwdConfig& config = KwdConfig::getInstance();
  if (!config.statEnable()) return;
  if (emptyText(appkey)) {
    kwd::log("[ERROR]Failed to start kwd sdk with nil/empty appkey.");
    return;
  }
  const auto old = config.appkey();
  // A further start adds its key instead of replacing the first: after "k1", a start with "k2"
  // sets "k1|k2". This is done before getInstance, so the key is in place when the start-up
  // reports.
  config.setAppkey(old ? *old + "|" + *appkey : *appkey);
  kwd::log("Kwd instance started");
  (void)getInstance();
  getSessionIDIsRealTime(true, std::nullopt, false);
}

bool Kwd::startWithAppkey(const std::optional<std::string>& appkey, const std::string& checkedSdkVersion) {
  // The host passes the version it was written for. With 1.4.1 built in, "1.5.0" is refused, while
  // "1.4.1" and "1.4.0" go on to start.
  if (compareVersionTexts(checkedSdkVersion, kCheckedSdkVersion) > 0) {
    kwd::log("[ERROR]Current SDK's version %s is lower than expected %s, use latest Kwd SDK instead.",
             kCheckedSdkVersion, checkedSdkVersion.c_str());
    // Turns off more than this start: later tracking calls return at their statOn or enabled
    // check.
    KwdConfig::getInstance().setStatEnable(false);
    return false;
  }
  startWithAppkey(appkey);
  // True says only that the version was accepted. An empty appkey or disabled statistics makes the
  // start above do nothing, yet still ends here.
  return true;
}

void Kwd::commitCachedStats(int32_t limit) {
  if (!statOn()) return;
  // Logs instead of calling getInstance, which would run the whole start-up as a side effect of a
  // commit.
  if (existingInstance() == nullptr) {
    kwd::log("%s", kNotInvoked);
    return;
  }
  KwdScheduler::full().sendCachedEvents(limit);
}

// The direct form tests only statOn and leaves kwdCurrentPage_ alone. The life-cycle handlers rely
// on this to end and reopen a page that stays current.
void Kwd::trackDirectPageViewBegin(const std::optional<std::string>& page, const Key& appkey) {
  if (!statOn()) return;
  if (emptyText(page)) {
    kwd::log("[ERROR]Failed to trace nil/empty page.");
    return;
  }
  kwd::debugLog("Trace begin page:%s", page->c_str());
  tryReportAdditionInfo(false, appkey, false);
  {
    KwdClientState& t = KwdFullClientState();
    // Held over the lookup, the size check and the insert, so two threads cannot both open the
    // same page or together exceed the limit.
    std::lock_guard guard(t.pageMutex);
    if (t.pages.count(*page) != 0) {
      kwd::log("[ERROR]Duplicate entry page %s", page->c_str());
      return;
    }
    // A full table refuses the new page and evicts none. With a limit of 10, an eleventh open page
    // is dropped, and its end later logs a missing entry.
    if (t.pages.size() >= KwdConfig::getInstance().maxParallelTimingEvents()) {
      kwd::log("[ERROR]Too many parallel page events in memory.");
      return;
    }
    t.pages.emplace(*page, nowSeconds());
  }
  getSessionIDIsRealTime(true, appkey, false);
}

void Kwd::trackDirectPageViewEnd(const std::optional<std::string>& page, const Key& appkey, bool isRealTime) {
  if (!statOn()) return;
  if (emptyText(page)) {
    kwd::log("[ERROR]Failed to trace nil/empty page.");
    return;
  }
  std::shared_ptr<KwdPageView> event;
  {
    KwdClientState& t = KwdFullClientState();
    std::lock_guard guard(t.pageMutex);
    auto it = t.pages.find(*page);
    if (it == t.pages.end()) {
      kwd::log("[ERROR]NULL entry for page:%s", page->c_str());
      return;
    }
    Kwd& client = getInstance();
    event = std::make_shared<KwdPageView>();
    event->page = *page;
    // The page whose view ended before this one. If A ends and then B, B carries A as its refer;
    // the first page to end has none.
    event->refer = client.lastPage();
    event->sid = getSessionIDIsRealTime(false, appkey, false);
    event->duration = durationSince(it->second);
    event->appkey = appkey;
    event->isRealTime = isRealTime;
    t.pages.erase(it);
    // Lock order is the state's pageMutex, then the client's pageMutex_. Callers here release
    // pageMutex_ before entering the direct calls, and a change must keep that or risk a deadlock.
    // lastPage() locks pageMutex_ too, so it has to be called before this line.
    std::lock_guard pageGuard(client.pageMutex_);
    client.lastPage_ = *page;
  }
  reportEvent(std::move(event));
}

void Kwd::trackPageViewBegin(const std::optional<std::string>& page, const Key& appkey) {
  if (!enabled()) return;
  {
    Kwd& client = getInstance();
    std::lock_guard guard(client.pageMutex_);
    // Remembered for the life-cycle handlers, and set even if the direct call below then refuses
    // the page as a duplicate or for lack of room.
    client.kwdCurrentPage_ = page;
  }
  trackDirectPageViewBegin(page, appkey);
}

void Kwd::trackPageViewEnd(const std::optional<std::string>& page, const Key& appkey, bool isRealTime) {
  if (!enabled()) return;
  trackDirectPageViewEnd(page, appkey, isRealTime);
  Kwd& client = getInstance();
  std::lock_guard guard(client.pageMutex_);
  // Cleared so that the app's next activation does not begin a page that has ended.
  client.kwdCurrentPage_.reset();
}

void Kwd::trackException(const std::optional<Exception>& exception, const Key& appkey, bool isRealTime) {
  if (!enabled()) return;
  if (!exception) {
    kwd::log("[ERROR]Failed to trace nil exception.");
    return;
  }
  // The call stack as the platform describes an array: "(", one quoted line each, ")".
  std::string stack = "(\n";
  // Symbols a and b give "a" followed by a comma on one line and "b" without one on the next, each
  // indented by four spaces. An empty list leaves just the two brackets.
  for (size_t i = 0; i < exception->callStackSymbols.size(); ++i) {
    stack += "    \"" + exception->callStackSymbols[i] + "\"";
    stack += i + 1 < exception->callStackSymbols.size() ? ",\n" : "\n";
  }
  stack += ")";
  auto event = std::make_shared<KwdErrorEvent>();
  // Takes its id from generateSessionID, as a crash report does, and not from the session check
  // that trackError uses.
  event->sid = generateSessionID();
  event->error = kwd::format("%s\n%s", exception->description.c_str(), stack.c_str());
  event->attr = 1;
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  reportEvent(std::move(event));
}

void Kwd::trackError(const std::optional<std::string>& error, const Key& appkey, bool isRealTime) {
  if (!enabled()) return;
  if (emptyText(error)) {
    kwd::log("[ERROR]Failed to trace nil/empty error.");
    return;
  }
  auto event = std::make_shared<KwdErrorEvent>();
  event->error = *error;
  event->attr = 0;
  event->sid = getSessionIDIsRealTime(false, appkey, false);
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  reportEvent(std::move(event));
}

void Kwd::trackCustomEvent(const std::optional<std::string>& eventID, const platform::Json::Array& args,
                           const Key& appkey, bool isRealTime) {
  if (!enabled()) return;
  // Only a missing id is refused here; an empty one is reported. The key-value and timed forms
  // refuse both.
  if (!eventID) {
    kwd::log("[ERROR]Failed to trace nil event_id.");
    return;
  }
  tryReportAdditionInfo(false, std::nullopt, false);
  auto event = std::make_shared<KwdCustomEvent>();
  event->eventID = *eventID;
  event->args = args;
  event->sid = getSessionIDIsRealTime(false, appkey, false);
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  reportEvent(std::move(event));
}

void Kwd::trackCustomKeyValueEvent(const std::optional<std::string>& eventID, const platform::Json::Object& props,
                                   const Key& appkey, bool isRealTime) {
  if (!enabled()) return;
  if (emptyText(eventID)) {
    kwd::log("[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  tryReportAdditionInfo(false, std::nullopt, false);
  auto event = std::make_shared<KwdCustomEvent>();
  event->eventID = *eventID;
  event->kvs = props;
  event->sid = getSessionIDIsRealTime(false, appkey, false);
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  reportEvent(std::move(event));
}

void Kwd::trackCustomEventBegin(const std::optional<std::string>& eventID, const platform::Json::Array& args,
                                const Key& appkey) {
  if (!enabled()) return;
  if (emptyText(eventID)) {
    kwd::log("[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  tryReportAdditionInfo(false, appkey, false);
  // Only the key and the start time are kept. The end call must pass the same id and arguments
  // again to find the timing, and the event takes its args, appkey and real-time flag from that
  // call.
  beginTiming(getCustomeEventKey(*eventID, args), *eventID);
}

void Kwd::trackCustomKeyValueEventBegin(const std::optional<std::string>& eventID, const platform::Json::Object& props,
                                        const Key& appkey) {
  if (!enabled()) return;
  if (emptyText(eventID)) {
    kwd::log("[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  tryReportAdditionInfo(false, appkey, false);
  beginTiming(getCustomeKeyValueEventKey(*eventID, props), *eventID);
}

void Kwd::trackCustomEventEnd(const std::optional<std::string>& eventID, const platform::Json::Array& args,
                              const Key& appkey, bool isRealTime) {
  if (!enabled()) return;
  if (emptyText(eventID)) {
    kwd::log("[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  if (auto event = endTiming(getCustomeEventKey(*eventID, args), *eventID, appkey, isRealTime)) {
    event->args = args;
    reportEvent(std::move(event));
  }
}

void Kwd::trackCustomKeyValueEventEnd(const std::optional<std::string>& eventID, const platform::Json::Object& props,
                                      const Key& appkey, bool isRealTime) {
  if (!enabled()) return;
  if (emptyText(eventID)) {
    kwd::log("[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  // A null result means no timing was open under this key, and nothing is reported.
  if (auto event = endTiming(getCustomeKeyValueEventKey(*eventID, props), *eventID, appkey, isRealTime)) {
    event->kvs = props;
    reportEvent(std::move(event));
  }
}

void Kwd::startNewSession(bool isRealTime) {
  if (!statOn()) return;
  getSessionIDIsRealTime(true, std::nullopt, isRealTime);
}

void Kwd::stopSession() {
  if (existingInstance() == nullptr) {
    kwd::log("%s", kNotInvoked);
    return;
  }
  // Works with statistics off as well, and reports no event itself: only the last-activity mark is
  // reset.
  KwdResetLastActivity();
}

void Kwd::reportJy(const std::optional<std::string>& jy, const Key& appkey, bool isRealTime) {
  if (!enabled()) return;
  // Stored before the two calls below, so an addition event they report finds the new value in
  // place.
  KwdConfig::getInstance().setJy(jy);
  getSessionIDIsRealTime(false, appkey, isRealTime);
  tryReportAdditionInfo(true, appkey, isRealTime);
}

void Kwd::reportAccount(const std::optional<std::string>& account, uint32_t type, const std::optional<std::string>& ext,
                        const Key& appkey, bool isRealTime) {
  if (!enabled()) return;
  KwdConfig& config = KwdConfig::getInstance();
  config.setAccount(account);
  // Keeps the low byte and reads it as signed: 1 stays 1, 257 becomes 1 and 200 becomes -56.
  config.setAccountType(static_cast<int8_t>(static_cast<uint8_t>(type & 0xff)));
  config.setAccountExt(ext);
  const uint32_t sid = getSessionIDIsRealTime(false, appkey, false);
  // A null account has already replaced the stored one and the session check has run, but no event
  // follows.
  if (!config.statEnable() || !config.account()) return;
  // The event is given no account fields here; the account, its type and ext are in KwdConfig,
  // which is why they are set first.
  auto event = std::make_shared<KwdAccountEvent>();
  event->sid = sid;
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  reportEvent(std::move(event));
}

void Kwd::reportAppMonitorStat(const std::shared_ptr<KwdAppMonitorStat>& stat, const Key& appkey, bool isRealTime) {
  if (!enabled()) return;
  if (!stat || !stat->interface) {
    kwd::log(
        "[ERROR]Invalid arguments for reportAppMonitorStat:NULL stat object or null interface name in stat "
        "object.");
    return;
  }
  auto event = std::make_shared<KwdMonitorStatEvent>();
  // Stores the pointer, not a copy of the object, so the caller should not change the stat after
  // reporting it.
  event->stat = stat;
  event->sid = getSessionIDIsRealTime(false, appkey, false);
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  reportEvent(std::move(event));
}

void Kwd::trackGameUser(const std::optional<std::string>& uid, const std::optional<std::string>& world,
                        const std::optional<std::string>& level, const Key& appkey, bool isRealTime) {
  if (!enabled()) return;
  // Only uid is required, and an empty one passes; world and level may be absent.
  if (!uid) {
    kwd::log("[ERROR]Invalid arguments for trackGameUser: null uid.");
    return;
  }
  auto event = std::make_shared<KwdGameUserEvent>();
  event->sid = getSessionIDIsRealTime(false, appkey, false);
  event->uid = uid;
  event->world = world;
  event->level = level;
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  reportEvent(std::move(event));
}

// Asks the store directly, with no check of statOn or of the client, so it does not wait for a
// held start.
std::string Kwd::getKwdUDID() { return KwdStore::getInstance().getKwdStoredUDID(); }

std::string Kwd::getCustomeEventKey(const std::string& eventID, const platform::Json::Array& args) {
  // The bracket keeps this form apart from the key-value form, which uses a brace, as both share
  // one table. The id buy with the arguments "x", 3 and true gives "buy[x31".
  std::string key = eventID + "[";
  for (const auto& a : args) key += textForm(a);
  return key;
}

std::string Kwd::getCustomeKeyValueEventKey(const std::string& eventID, const platform::Json::Object& props) {
  std::string key = eventID + "{";
  // For buy with level 3 and hard false the pairs come in key order, giving "buy{hard0level3"
  // however the caller filled the object.
  for (const auto& [k, v] : props) key += k + textForm(v);
  return key;
}

std::optional<std::string> Kwd::kwdCurrentPage() const {
  std::lock_guard guard(pageMutex_);
  return kwdCurrentPage_;
}

std::optional<std::string> Kwd::lastPage() const {
  std::lock_guard guard(pageMutex_);
  return lastPage_;
}

// Ends the open page through the direct call, since trackPageViewEnd would clear kwdCurrentPage_.
// Only the page's name is remembered, so the view ended here carries no appkey, whatever key its
// begin was given.
void Kwd::onWillApplicationResignActive() {
  if (!statOn()) return;
  getSessionIDIsRealTime(false, std::nullopt, false);
  // The page stays current, so it can begin again when the app comes back.
  if (auto page = kwdCurrentPage()) trackDirectPageViewEnd(page, std::nullopt, false);
}

void Kwd::onDidApplicationBecomeActive() {
  if (!statOn()) return;
  getSessionIDIsRealTime(true, std::nullopt, false);
  // Begins the page again with a fresh start, so time away is not counted: 30 seconds shown, 60
  // away and 10 shown give two views of 30 and 10. If no other page ended in between, the second
  // view names the page itself as its refer.
  if (auto page = kwdCurrentPage()) trackDirectPageViewBegin(page, std::nullopt);
}

void Kwd::onWillApplicationEnterForeground() {
  if (!statOn()) return;
  getSessionIDIsRealTime(true, std::nullopt, false);
}

void Kwd::onWillApplicationEnterBackground() {
  if (!statOn()) return;
  getSessionIDIsRealTime(false, std::nullopt, false);
}

void Kwd::onWillApplicationWillTerminate() {
  kwd::debugLog("Kwd shutdown.");
  // The process ends right after: the events reported so far (a held start's among them) are handed
  // on, their uploads ended and the store's work done before it closes. A commit cut by the end
  // would be lost, and its journal played back by the next start. An upload is not waited for: it
  // gives up, and its events stay stored (an event sent alone was stored before it went), marked as
  // on their way for the next start, so a stalled server cannot hold the end for its time-out. Two
  // rounds: each can queue work on the others.
  KwdDispatcher::getInstance().endUploads();
  // Must come before the first sync: with a hold in place the task queue is stuck in its wait, and
  // the sync would never return.
  releaseStore();
  for (int round = 0; round < 2; ++round) {
    // An empty task run with sync returns once the work queued ahead of it is done, which is how
    // each queue is drained.
    queue_->sync([] {});
    KwdDispatcher::getInstance().queue()->sync([] {});
    KwdStore::getInstance().queue()->sync([] {});
  }
  KwdStore::getInstance().close();
}

size_t Kwd::pendingEventCountForTesting() { return KwdPendingEventCount(); }

void Kwd::resetForTesting() {
  std::lock_guard guard(gClassMutex);
  KwdAttachTaskQueue(nullptr);
  // Released before the drain below, which would otherwise wait forever on a held queue. It also
  // clears the flag, so the next client starts without a hold.
  releaseStore();
  if (Kwd* client = gClient.exchange(nullptr)) {
    // Tasks queued by init capture a raw this, so they have to finish before the client is
    // deleted.
    client->queue_->sync([] {});
    delete client;
  }
  KwdResetSessionsForTesting();
}
