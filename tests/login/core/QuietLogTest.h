#pragma once
// A fixture for tests that provoke failures on purpose: the diagnostic log is off while they run,
// so nothing is written or reported, and its switches are back at their defaults afterwards.

#include <gtest/gtest.h>

#include "login/core/SorvLog.h"

namespace sorvel::test {

class QuietLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sorvel_innerlog_ctl = 0;
    sorvel_login_level = 0;
  }
  void TearDown() override {
    sorvel_innerlog_ctl = 1;
    sorvel_login_level = 2;
  }
};

}  // namespace sorvel::test
