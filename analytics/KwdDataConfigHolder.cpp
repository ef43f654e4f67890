/*
 * Applies server configuration to the process-wide settings and carries out the speed tests it
 * orders. A reply goes through updateOnlineConfig and updateConfig, where the version check sits,
 * to setConfig; stored records enter at setConfig directly from initSingleton. setConfig parses
 * the content, keeps it in slots_, then lets a type-1 record change settings or queue a test on
 * door_. The test runs later on that queue, reads its results back from KwdConfig and inserts an
 * event row under the database lock.
 */
#include "analytics/KwdDataConfigHolder.h"

#include "analytics/KwdConfig.h"
#include "analytics/KwdDispatcher.h"
#include "analytics/KwdEvent.h"
#include "analytics/KwdHelper.h"
#include "analytics/KwdLog.h"
#include "analytics/KwdStore.h"
#include "platform/net/Reachability.h"
#include "platform/sqlite/SharedDatabase.h"
#include "platform/sync/SingletonSlot.h"

#include <sqlite3.h>

namespace {

// insertEventRow binds by position, so the order of the parameters here must match its indexes 1
// to 4.
constexpr const char* kInsertEvent =
    "insert into events(content, status, send_count,ts) values(@CONTENT, @STATUS, @SENDCOUNT, @TS)";

platform::SingletonSlot<KwdDataConfigHolder> gHolder;

std::mutex gReporterMutex;
KwdDataConfigHolder::ErrorReporter& reporterSlot() {
  // Allocated once and not deleted, so the slot remains usable while other static objects are
  // being destroyed at exit.
  static auto* slot = new KwdDataConfigHolder::ErrorReporter();
  return *slot;
}

// The reporter is copied under the mutex and called after its release, so a reporter may itself
// call setErrorReporter without deadlock.
void reportError(const std::string& text) {
  KwdDataConfigHolder::ErrorReporter reporter;
  {
    std::lock_guard guard(gReporterMutex);
    reporter = reporterSlot();
  }
  if (reporter) {
    reporter(text);
    return;
  }
  auto event = std::make_shared<KwdErrorEvent>();
  event->error = text;
  event->attr = 0;
  KwdStore::getInstance().storeEvent(event, nullptr);
}

const char* kindName(const platform::Json& v) {
  if (v.isObject()) return "NSDictionary";
  if (v.isArray()) return "NSArray";
  if (v.isString()) return "NSString";
  if (v.isNumber() || v.isBool()) return "NSNumber";
  return "NSNull";
}

}  // namespace

// Only the call whose object lands in the slot loads the stored configurations and runs `block`; a
// call that finds a holder returns it and leaves its own `block` unrun.
KwdDataConfigHolder* KwdDataConfigHolder::initSingleton(const std::function<void()>& block) {
  // Made outside the slot's lock (the making takes the file's lock): events serialised under
  // the file's lock read the slot, so the slot's lock is taken last, never held around others.
  if (auto* existing = getInstance()) return existing;
  auto made = std::make_unique<KwdDataConfigHolder>();
  // Taken before `made` may be moved into the slot; comparing it with the slot's pointer
  // afterwards tells whether this thread won.
  KwdDataConfigHolder* mine = made.get();
  KwdDataConfigHolder* holder = &gHolder.get([&] { return std::move(made); });
  if (holder != mine) return holder;  // another thread was first; `made` goes
  KwdStore::getInstance().loadConfig([holder](KwdDataConfig config) { holder->setConfig(config); });
  if (block) block();
  return holder;
}

KwdDataConfigHolder* KwdDataConfigHolder::getInstance() { return gHolder.peek(); }

void KwdDataConfigHolder::resetForTesting() {
  // The empty synchronous task returns once the work queued ahead of it is done, so the reset does
  // not begin in the middle of a speed test.
  if (auto* holder = gHolder.peek()) holder->queue()->sync([] {});
  gHolder.reset();
}

void KwdDataConfigHolder::setErrorReporter(ErrorReporter reporter) {
  std::lock_guard guard(gReporterMutex);
  reporterSlot() = std::move(reporter);
}

KwdDataConfigHolder::KwdDataConfigHolder() : door_("StatStore"), database_(platform::SharedDatabase::analysis()) {
  clientId_ = database_->addClient({nullptr, [this] { dropStatements(); }});
}

KwdDataConfigHolder::~KwdDataConfigHolder() {
  // A speed test already queued uses the holder: it finishes first (dropping the queue would not
  // wait), and the door is shut before that wait, so no speed test ordered meanwhile lands behind it.
  door_.closeAndDrain();
  database_->removeClient(clientId_);
}

// The database gets this as a callback in the constructor. Clearing the pointer makes the next
// insertEventRow prepare the statement again; finalizing a null statement does nothing, so
// repeated calls are harmless.
void KwdDataConfigHolder::dropStatements() {
  sqlite3_finalize(insertStatement_);
  insertStatement_ = nullptr;
}

std::optional<platform::Json> KwdDataConfigHolder::getAppProperty(const std::string& key) const {
  return slots_.appProperty(key);
}

std::optional<KwdDataConfig> KwdDataConfigHolder::getConfig(uint32_t type) const { return slots_.get(type); }

void KwdDataConfigHolder::encode(platform::Json::Object& cfg) const { slots_.encode(cfg); }

void KwdDataConfigHolder::updateOnlineConfig(const platform::Json& reply) {
  // A reply carrying "mid" is ignored as a whole, even when it also has a "cfg".
  if (!reply.isObject() || reply.find("mid") != nullptr) return;
  KwdConfigSlots::forEachRecord(reply,
                                [this](const platform::Json& object, uint32_t type) { updateConfig(object, type); });
}

void KwdDataConfigHolder::updateConfig(const platform::Json& object, uint32_t type) {
  kwd::debugLog("Start update configuration from Kwd's reponse content");
  KwdDataConfig config;
  if (!config.decode(object)) {
    kwd::log("[ERROR]Failed to decode config for %s", object.dump().c_str());
    return;
  }
  // The type comes from the key the record stood under in "cfg". It must be set before setConfig,
  // which picks the slot and the effects by it.
  config.type = type;
  const auto local = getConfig(type);
  const uint32_t localVersion = local ? local->version : 0;
  // Strictly newer only: with version 5 held, 5 is ignored and 6 is applied. Having no record
  // counts as version 0, so a first record needs version 1 or more.
  if (config.version > localVersion) {
    setConfig(config);
    KwdStore::getInstance().storeConfig(config);
  } else {
    kwd::debugLog("[WARN]Local has version:%d for config:%d, while remote has version:%d",
                  static_cast<int>(localVersion), static_cast<int>(type), static_cast<int>(config.version));
  }
}

// Makes no version check, as stored records have to be applied at start too. Content that does not
// parse, or is not an object, is reported and leaves both slots and settings as they were.
void KwdDataConfigHolder::setConfig(const KwdDataConfig& config) {
  auto parsed = platform::Json::parse(config.content);
  if (auto* error = std::get_if<platform::Json::ParseError>(&parsed)) {
    const std::string text =
        "Decode response config JSON error :" + error->message + " at offset " + std::to_string(error->offset);
    kwd::log("%s", text.c_str());
    reportError(text);
    return;
  }
  const platform::Json& value = std::get<platform::Json>(parsed);
  if (!value.isObject()) {
    const std::string text = std::string("Not NSDictionary for decoded response config object:") + kindName(value);
    kwd::log("%s", text.c_str());
    reportError(text);
    return;
  }
  KwdConfig& settings = KwdConfig::getInstance();
  slots_.keep(config, *value.asObject());
  if (config.type == 1) {
    if (auto strategy = KwdConfigSlots::reportStrategy(value)) settings.setReportStrategy(*strategy);
    if (KwdConfigSlots::hibernates(value, KwdHelper::kSdkVersion)) settings.setStatEnable(false);
    if (const auto* kill = value.find("__KWD_KILL__"); kill != nullptr && kill->isObject()) {
      const auto env = KwdHelper::getInstance().getEnv();
      auto matches = [&](const char* key, const std::string& mine) {
        const auto* v = kill->find(key);
        return v != nullptr && v->isString() && *v->asString() == mine;
      };
      // One matching entry is enough, and the texts must be equal in full: {"av":"2.1"} matches
      // app version 2.1 but not 2.1.0. An entry that is missing or not a string does not match.
      if (matches("sv", env->sdk_version) || matches("md", env->modulename) || matches("av", env->app_version)) {
        KwdHelper::getInstance().setKwdEnableFlag(false);
      }
    }
    const auto* speed = value.find("__KWD_TEST_SPEED__");
    if (speed != nullptr && speed->isString() && !speed->asString()->empty()) {
      if (settings.serverSpeedTestEnabled()) {
        // The targets are copied into the task because `value` dies with this call. Capturing
        // `this` is sound because the destructor drains the queue before the members go.
        if (!door_.async([this, targets = *speed->asString()] { runSpeedTest(targets); })) {
          kwd::log("Speed test not run: the configuration holder is closing");
        }
      }
    } else {
      kwd::debugLog("__KWD_TEST_SPEED_ is not found");
    }
  }
}

// Runs on the holder's queue and blocks it for the whole test. Without a network it returns before
// any connect, and no row is written.
void KwdDataConfigHolder::runSpeedTest(const std::string& targets) {
  if (platform::Reachability::forInternetConnection()->currentReachabilityStatus() ==
      platform::NetworkStatus::NotReachable) {
    kwd::log("taSocket event since no active network.");
    return;
  }
  KwdDispatcher::getInstance().speedTest(targets);
  const KwdConfig& settings = KwdConfig::getInstance();
  KwdTestSpeedEvent event;
  // speedTest has returned by now and left its results in the settings, so these reads must stay
  // after that call.
  event.sp = settings.sp();
  event.op = settings.op();
  event.cn = settings.cn();
  const std::string text = event.toJsonString(true);
  // Counted in UTF-16 units, not bytes, as sendEvent does for its limit. A longer text is dropped
  // rather than cut, since cut JSON would not parse.
  const size_t length = KwdUtf16Length(text);
  if (length > settings.maxReportEventLength()) {
    kwd::log("[ERROR]Too large event content length to report:%u", static_cast<unsigned>(length));
    return;
  }
  insertEventRow(text, event.ts);
}

void KwdDataConfigHolder::insertEventRow(const std::string& content, uint32_t ts) {
  // Held to the end of the method: the connection and the kept statement are shared with
  // dropStatements and must not change between prepare, bind and step.
  std::lock_guard guard(database_->lock());
  sqlite3* db = database_->connection();
  if (db == nullptr) return;
  if (insertStatement_ == nullptr &&
      sqlite3_prepare_v2(db, kInsertEvent, -1, &insertStatement_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(insertStatement_);
    insertStatement_ = nullptr;
    kwd::log("Failed to prepare insert events");
    return;
  }
  sqlite3_stmt* s = insertStatement_;
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on the
  // lifetime of `content`.
  sqlite3_bind_text(s, 1, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, 1);
  sqlite3_bind_int64(s, 3, 0);
  sqlite3_bind_int64(s, 4, ts);
  if (sqlite3_step(s) != SQLITE_DONE) {
    // A failed statement is thrown away, so the next call starts with a fresh one.
    sqlite3_finalize(s);
    insertStatement_ = nullptr;
    kwd::log("Failed to exec satement to insert events.");
    return;
  }
  // Clearing the bindings releases the copied text while the statement waits. The reset is needed
  // too: SQLite refuses new bindings on a statement that has been stepped and not reset.
  sqlite3_clear_bindings(s);
  sqlite3_reset(s);
}

// A settings operation, defined beside the holder it reads so the settings stay below the holder.
platform::Json KwdConfig::getCustomProperty(const std::string& key, platform::Json fallback) const {
  if (auto* holder = KwdDataConfigHolder::getInstance()) {
    if (auto value = holder->getAppProperty(key)) return *value;
  }
  return fallback;
}
