#pragma once
// The fixture of the client tests: the analytics fixture plus the fake collector as the report
// address, no crash reporter armed (tests arm it in child processes only), a captured system log,
// and the client, its waiting events and its sessions forgotten between tests.

#include "analytics/Kwd.h"
#include "analytics/KwdSession.h"
#include "platform/log/SystemLog.h"
#include "tests/analytics/AnalyticsFixture.h"
#include "tests/peers/AnalyticsCollectorPeer.h"

namespace kuile::test {

class KwdClientTest : public AnalyticsTest {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    Kwd::resetForTesting();
    KwdConfig& config = KwdConfig::getInstance();
    config.setStatReportURL(collector_.reportUrl());
    config.setAutoExceptionCaught(false);
    config.setDebugEnable(true);
  }
  void TearDown() override {
    settle();
    Kwd::resetForTesting();
    AnalyticsTest::TearDown();
  }

  // Waits until the task queue, the uploads and the store have nothing left that was queued
  // (each can queue work on the others, hence the rounds).
  static void settle() {
    for (int round = 0; round < 4; ++round) {
      if (Kwd* client = Kwd::existingInstance()) client->getTaskQueue()->sync([] {});
      KwdDispatcher::getInstance().queue()->sync([] {});
      drainStore();
    }
  }

  // The events table's rows as JSON, whatever their status.
  static std::vector<platform::Json> storedEvents() {
    drainStore();
    return storedEventRows(KwdStore::getInstance());
  }

  static std::vector<int> kinds(const std::vector<platform::Json>& events) {
    std::vector<int> out;
    for (const auto& e : events) {
      const auto* et = e.find("et");
      out.push_back(et && et->asNumber() ? static_cast<int>(*et->asNumber()) : -1);
    }
    return out;
  }

  static void setNetwork(const std::string& state) {
    using platform::ReachabilityOverride;
    if (state == "none") platform::Reachability::setOverrideForTesting(ReachabilityOverride::offline());
    else if (state == "cell") platform::Reachability::setOverrideForTesting(ReachabilityOverride::onlineViaCellular());
    else platform::Reachability::setOverrideForTesting(ReachabilityOverride::online());
  }

  platform::SystemLogCapture log_;
  AnalyticsCollectorPeer collector_{KwdConfig::getInstance().rc4Key()};
};

// Pins the local time zone for its lifetime (midnight tests).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace kuile::test
