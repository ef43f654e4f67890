#pragma once
// The open-platform client's fixture: the analytics fixture, the fake collector as both builds'
// report address, and the open-platform client, its helper and its sessions forgotten around
// each test.

#include "analytics/Kwd4Ydz.h"
#include "analytics/Kwd4YdzDispatcher.h"
#include "analytics/Kwd4YdzHelper.h"
#include "tests/analytics/AnalyticsFixture.h"
#include "tests/peers/AnalyticsCollectorPeer.h"

namespace kuile::test {

class Kwd4YdzTest : public AnalyticsTest {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    Kwd4Ydz::resetForTesting();
    Kwd4YdzDispatcher::resetForTesting();
    KwdConfig::getInstance().setStatReportURL(collector_.reportUrl());
    Kwd4YdzConfig::getInstance().setStatReportURL(collector_.openPlatformUrl());
  }
  void TearDown() override {
    settle();
    Kwd4Ydz::resetForTesting();
    Kwd4YdzDispatcher::resetForTesting();
    AnalyticsTest::TearDown();
  }

  // Waits until the client's task queue, its uploads and its store have nothing left queued.
  static void settle() {
    for (int round = 0; round < 4; ++round) {
      if (Kwd4Ydz* client = Kwd4Ydz::existingInstance()) {
        client->getTaskQueue()->sync([] {});
        client->store()->queue()->sync([] {});
      }
      Kwd4YdzDispatcher::getInstance().queue()->sync([] {});
    }
  }

  // The rows of this build's events table as JSON.
  static std::vector<platform::Json> storedEvents() {
    settle();
    return storedEventRows(*Kwd4Ydz::getInstance().store());
  }

  static std::vector<std::string> ids(const std::vector<platform::Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const auto* ei = e.find("ei");
      const auto* et = e.find("et");
      out.push_back(ei && ei->asString() ? *ei->asString() : "et" + et->dump());
    }
    return out;
  }

  static void setNetwork(const std::string& state) {
    using platform::ReachabilityOverride;
    if (state == "none") platform::Reachability::setOverrideForTesting(ReachabilityOverride::offline());
    else if (state == "cell") platform::Reachability::setOverrideForTesting(ReachabilityOverride::onlineViaCellular());
    else platform::Reachability::setOverrideForTesting(ReachabilityOverride::online());
  }

  AnalyticsCollectorPeer collector_{Kwd4YdzConfig::getInstance().rc4Key()};
};

}  // namespace kuile::test
