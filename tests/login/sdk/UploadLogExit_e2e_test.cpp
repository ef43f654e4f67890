// A program that returns from main while a log upload waits for its server ends at once and
// cleanly: the process-wide upload queue is not taken down (nor waited for) by the exit handlers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "login/core/SorvLog.h"
#include "login/transport/SorvTransportSettings.h"
#include "login/transport/UploadLogFile.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/TcpPeer.h"

namespace {
using namespace std::chrono_literals;

TEST(UploadLogExitE2E, AProgramReturningWhileAnUploadWaitsEndsAtOnce) {
  // A log server that takes the connection and never answers: the upload waits its full time-out.
  kuile::test::TcpPeer server;
  server.script({kuile::test::TcpPeerStep::silence()});
  kuile::test::ChildProcess child({"/proc/self/exe", "--gtest_filter=UploadLogExitChild.*"},
                                  {{"KUILE_UPLOAD_EXIT_PORT", std::to_string(server.port())}});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitForLine("CHILD-UPLOADING", 30s)) << child.output();
  // Far below the upload's time-out (60 s), which the exit used to wait for.
  EXPECT_EQ(child.wait(15s), 0) << child.output();
}

// The program of the test above: it runs only when that test starts it.
TEST(UploadLogExitChild, ReturnsWhileAnUploadWaitsForItsServer) {
  const char* port = std::getenv("KUILE_UPLOAD_EXIT_PORT");
  if (!port) GTEST_SKIP() << "started by UploadLogExitE2E only";
  sorvel::sorvel_innerlog_ctl = 0;
  auto settings = sorvel::SorvTransportSettings::builtIn();
  settings.logServerBaseUrl = std::string("http://127.0.0.1:") + port;
  ASSERT_TRUE(sorvel::SorvTransportSettings::setCurrent(settings));
  auto upload = sorvel::UploadLogFile::init();
  const std::vector<uint8_t> data{1, 2, 3};
  auto pkg = upload->makeLogPkg(sorvel::UploadLogFile::kTypeDayFile, data, 10001, 7, nullptr, 0);
  ASSERT_TRUE(pkg);
  // The outcome logs through the library, which adds an observer to the notification centre.
  upload->uploadLogPkg(
      std::move(*pkg), std::make_shared<int>(0), [] { SORV_LOG(1, "uploaded"); }, [] { SORV_LOG(1, "not uploaded"); });
  std::cout << "CHILD-UPLOADING" << std::endl;
}

}  // namespace
