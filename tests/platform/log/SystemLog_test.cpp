#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemLog, CaptureCollectsLinesAndRestoresThePreviousSink) {
  std::string outer;
  auto previous = platform::setSystemLogSink([&](std::string_view l) { outer.append(l); });
  {
    platform::SystemLogCapture capture;
    platform::systemLog("one");
    platform::systemLog("two");
    EXPECT_EQ(capture.text(), "one\ntwo\n");
  }
  platform::systemLog("three");
  EXPECT_EQ(outer, "three");
  platform::setSystemLogSink(previous);
}

}  // namespace
