#include "analytics/Kwd4Ydz.h"

#include <atomic>

#include "analytics/Kwd.h"
#include "analytics/Kwd4YdzConfig.h"
#include "analytics/Kwd4YdzDataConfigHolder.h"
#include "analytics/Kwd4YdzDispatcher.h"
#include "analytics/Kwd4YdzHelper.h"
#include "analytics/KwdClientState.h"
#include "analytics/KwdLifeCycle.h"
#include "analytics/KwdSession.h"
#include "analytics/KwdStore.h"

namespace {

std::mutex gClassMutex;
std::atomic<Kwd4Ydz*> gClient{nullptr};

KwdSessionState& sessions() { return Kwd4YdzClientState().sessions; }
KwdTimingTable& timings() { return Kwd4YdzClientState().timings; }

Kwd4YdzConfig& config() { return Kwd4YdzConfig::getInstance(); }
bool statOn() { return config().statEnable(); }
bool emptyText(const std::optional<std::string>& t) { return !t || t->empty(); }

void tryReportAdditionInfo(bool force) {
  if (!statOn()) return;
  const auto sid = sessions().takeAdditionMark(force);
  if (!sid || !config().jy()) return;
  auto event = std::make_shared<Kwd4YdzAdditionEvent>();
  event->sid = *sid;
  Kwd4YdzReportEvent(std::move(event));
}

// The session check; a new session reports its environment, then the addition event. Unlike
// the full build it sends no stored events and logs nothing.
uint32_t getSessionID(bool testIdle) {
  const auto c = sessions().check(testIdle, config().sessionTimeoutSecs(), KwdNowSeconds());
  if (c.renewed) {
    auto env = std::make_shared<Kwd4YdzSessionEnv>();
    env->sid = c.id;
    Kwd4YdzReportEvent(std::move(env));
    tryReportAdditionInfo(true);
  }
  return c.id;
}

void beginTiming(const std::string& key) {
  tryReportAdditionInfo(false);
  // A duplicate key or a full table does nothing.
  (void)timings().begin(key, KwdNowSeconds(), config().maxParallelTimingEvents());
}

// The closed timing's event: the end minus the start in unsigned 32-bit seconds (1 when equal;
// a clock that went back gives a large value, written as a negative "du").
std::shared_ptr<Kwd4YdzCustomEvent> endTiming(const std::string& eventID, const std::string& key) {
  if (!timings().everOpened()) return nullptr;
  const auto start = timings().end(key);
  if (!start) return nullptr;
  auto event = std::make_shared<Kwd4YdzCustomEvent>();
  event->eventID = eventID;
  event->duration = KwdNowSeconds() - *start;
  if (event->duration == 0) event->duration = 1;
  event->sid = getSessionID(false);
  return event;
}

}  // namespace

void Kwd4YdzReportEvent(std::shared_ptr<Kwd4YdzEvent> event) {
  if (!event) return;
  Kwd4Ydz& client = Kwd4Ydz::getInstance();
  // The client outlives its queue's work (a reset drains the queue before deleting it).
  client.getTaskQueue()->async(
      [&client, event = std::move(event)]() mutable { client.scheduler_.report(std::move(event)); });
}

Kwd4Ydz& Kwd4Ydz::getInstance() {
  if (Kwd4Ydz* client = gClient.load(std::memory_order_acquire)) return *client;
  std::lock_guard guard(gClassMutex);
  if (Kwd4Ydz* client = gClient.load(std::memory_order_acquire)) return *client;
  Kwd4Ydz* client = new Kwd4Ydz();
  client->init();  // reports nothing, so the client is published once it is ready
  gClient.store(client, std::memory_order_release);
  return *client;
}

Kwd4Ydz* Kwd4Ydz::existingInstance() { return gClient.load(std::memory_order_acquire); }

Kwd4Ydz::Kwd4Ydz()
    : queue_(platform::DispatchQueue::create(kKwd4YdzBuild.taskQueue)),
      store_(std::make_shared<KwdStore>(kKwd4YdzBuild)),
      scheduler_(kKwd4YdzBuild, store_) {}

Kwd4Ydz::~Kwd4Ydz() { KwdStopObserving(observers_); }

void Kwd4Ydz::init() {
  store_->launch();
  // Before any event is serialised on the store's queue: serialising reads the record.
  (void)Kwd4YdzHelper::getInstance().getUser(*store_);
  // The stored configurations are applied on the task queue, ahead of the first events.
  queue_->async([this] {
    auto holder = std::make_shared<Kwd4YdzDataConfigHolder>(store_);
    {
      std::lock_guard guard(mutex_);
      holder_ = holder;
    }
    std::weak_ptr<Kwd4YdzDataConfigHolder> weak = holder;
    Kwd4YdzDispatcher::getInstance().setReplyHandler([weak](const platform::Json& reply) {
      if (auto h = weak.lock()) h->updateOnlineConfig(reply);
    });
    if (config().reportStrategy() == 3) scheduler_.sendCachedEvents(-1);
  });

  observers_ = KwdObserveApplication(*this);
}

std::shared_ptr<Kwd4YdzDataConfigHolder> Kwd4Ydz::currentHolder() {
  Kwd4Ydz* client = existingInstance();
  if (client == nullptr) return nullptr;
  std::lock_guard guard(client->mutex_);
  return client->holder_;
}

void Kwd4Ydz::startWithAppkey(const std::optional<std::string>& appkey) {
  if (!statOn() || emptyText(appkey)) return;
  config().setAppkey(appkey);  // replaces an earlier key
  (void)getInstance();
  getSessionID(false);
}

void Kwd4Ydz::start4ReZevudiv(const std::string& openPlatformAppId) {
  config().setSendPeriodMinutes(1440);
  config().setReportStrategy(5);
  config().setChannel("ReZevudiv");
  startWithAppkey("Iydz" + openPlatformAppId);
}

void Kwd4Ydz::trackCustomEvent(const std::optional<std::string>& eventID, const platform::Json::Array& args) {
  if (!statOn() || !eventID) return;  // an empty id is taken
  tryReportAdditionInfo(false);
  auto event = std::make_shared<Kwd4YdzCustomEvent>();
  event->eventID = *eventID;
  event->args = args;
  event->sid = getSessionID(false);
  Kwd4YdzReportEvent(std::move(event));
}

void Kwd4Ydz::trackCustomKeyValueEvent(const std::optional<std::string>& eventID, const platform::Json::Object& props) {
  if (!statOn() || emptyText(eventID)) return;
  tryReportAdditionInfo(false);
  auto event = std::make_shared<Kwd4YdzCustomEvent>();
  event->eventID = *eventID;
  event->kvs = props;
  event->sid = getSessionID(false);
  Kwd4YdzReportEvent(std::move(event));
}

void Kwd4Ydz::trackCustomEventBegin(const std::optional<std::string>& eventID, const platform::Json::Array& args) {
  if (!statOn() || emptyText(eventID)) return;
  beginTiming(Kwd::getCustomeEventKey(*eventID, args));
}

void Kwd4Ydz::trackCustomKeyValueEventBegin(const std::optional<std::string>& eventID,
                                            const platform::Json::Object& props) {
  if (!statOn() || emptyText(eventID)) return;
  beginTiming(Kwd::getCustomeKeyValueEventKey(*eventID, props));
}

void Kwd4Ydz::trackCustomEventEnd(const std::optional<std::string>& eventID, const platform::Json::Array& args) {
  if (!statOn() || emptyText(eventID)) return;
  if (auto event = endTiming(*eventID, Kwd::getCustomeEventKey(*eventID, args))) {
    event->args = args;
    Kwd4YdzReportEvent(std::move(event));
  }
}

void Kwd4Ydz::trackCustomKeyValueEventEnd(const std::optional<std::string>& eventID,
                                          const platform::Json::Object& props) {
  if (!statOn() || emptyText(eventID)) return;
  if (auto event = endTiming(*eventID, Kwd::getCustomeKeyValueEventKey(*eventID, props))) {
    event->kvs = props;
    Kwd4YdzReportEvent(std::move(event));
  }
}

void Kwd4Ydz::startNewSession() {
  if (!statOn()) return;
  getSessionID(true);
}

void Kwd4Ydz::stopSession() { sessions().resetLastActivity(); }

void Kwd4Ydz::reportJy(const std::optional<std::string>& jy) {
  if (!statOn()) return;
  config().setJy(jy);
  getSessionID(false);
  tryReportAdditionInfo(true);
}

std::optional<std::string> Kwd4Ydz::currentPage() const {
  std::lock_guard guard(mutex_);
  return currentPage_;
}

void Kwd4Ydz::setCurrentPage(std::optional<std::string> page) {
  std::lock_guard guard(mutex_);
  currentPage_ = std::move(page);
}

void Kwd4Ydz::onWillApplicationResignActive() {
  if (statOn()) getSessionID(false);
}
void Kwd4Ydz::onDidApplicationBecomeActive() {
  if (statOn()) getSessionID(true);
}
void Kwd4Ydz::onWillApplicationEnterForeground() {
  if (statOn()) getSessionID(true);
}
void Kwd4Ydz::onWillApplicationEnterBackground() {
  if (statOn()) getSessionID(false);
}
void Kwd4Ydz::onWillApplicationWillTerminate() {
  // As the full client ends: the events reported so far are handed on and stored (an event sent
  // alone is stored before its upload), the uploads ended (the one under way gives up at its next
  // progress check, later ones fail at once, their rows left on their way for the next start) and
  // the store's work done before it closes. The upload queue is waited for too, so an upload
  // delivered as the end began settles its row, and a reply its record, before the store closes:
  // after it, either would open the file again for a commit the process's end could cut. Two
  // rounds: each queue can queue work on the others.
  Kwd4YdzDispatcher& uploads = Kwd4YdzDispatcher::getInstance();
  uploads.endUploads();
  for (int round = 0; round < 2; ++round) {
    queue_->sync([] {});
    uploads.queue()->sync([] {});
    store_->queue()->sync([] {});
  }
  store_->close();
}

uint32_t Kwd4Ydz::currentSessionIDForTesting() { return sessions().current(); }

void Kwd4Ydz::resetForTesting() {
  std::lock_guard guard(gClassMutex);
  if (Kwd4Ydz* client = gClient.exchange(nullptr)) {
    client->queue_->sync([] {});
    client->store_->queue()->sync([] {});
    Kwd4YdzDispatcher::getInstance().setReplyHandler(nullptr);
    Kwd4YdzDispatcher::getInstance().queue()->sync([] {});
    client->store_->queue()->sync([] {});
    delete client;
  }
  Kwd4YdzClientState().reset();
  Kwd4YdzHelper::resetForTesting();
}
