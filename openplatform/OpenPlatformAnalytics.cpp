/*
 * Keeps one process-wide analytics object behind a lock and supplies the default one, which turns
 * its calls into text lines. Callers fetch the object through current() and call it outside that
 * lock; the recorder guards its own list with a second mutex.
 */
#include "openplatform/OpenPlatformAnalytics.h"

namespace openplatform {
namespace {

std::mutex gMutex;

// Hands out a reference to the shared slot itself, so a caller must hold gMutex for as long as it
// uses the reference.
std::shared_ptr<OpenPlatformAnalytics>& installed() {
  static std::shared_ptr<OpenPlatformAnalytics> a = std::make_shared<RecordingOpenPlatformAnalytics>();
  return a;
}

}  // namespace

std::shared_ptr<OpenPlatformAnalytics> OpenPlatformAnalytics::current() {
  std::lock_guard lock(gMutex);
  // The returned copy shares ownership, so a build fetched here stays alive even if install()
  // replaces it meanwhile.
  return installed();
}

void OpenPlatformAnalytics::install(std::shared_ptr<OpenPlatformAnalytics> analytics) {
  std::lock_guard lock(gMutex);
  // Null puts in a new recorder with an empty list, which keeps the slot non-null.
  installed() = analytics ? std::move(analytics) : std::make_shared<RecordingOpenPlatformAnalytics>();
}

void RecordingOpenPlatformAnalytics::add(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

void RecordingOpenPlatformAnalytics::setSendPeriodMinutes(int m) { add("sendPeriodMinutes " + std::to_string(m)); }
void RecordingOpenPlatformAnalytics::setReportStrategy(int s) { add("reportStrategy " + std::to_string(s)); }
void RecordingOpenPlatformAnalytics::setChannel(const std::string& c) { add("channel " + c); }
void RecordingOpenPlatformAnalytics::setStatEnable(bool e) { add(std::string("statEnable ") + (e ? "1" : "0")); }
void RecordingOpenPlatformAnalytics::startWithAppkey(const std::string& k) { add("start " + k); }
void RecordingOpenPlatformAnalytics::trackCustomEvent(const std::string& id, const std::vector<std::string>& args) {
  std::string line = "event " + id;
  for (const auto& a : args) line += " " + a;
  add(std::move(line));
}
void RecordingOpenPlatformAnalytics::reportJy(const std::string& a) { add("account " + a); }

std::vector<std::string> RecordingOpenPlatformAnalytics::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingOpenPlatformAnalytics::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace openplatform
