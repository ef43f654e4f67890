#include "login/core/SorvZlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "tests/support/LeakReport.h"

namespace {

std::vector<uint8_t> oneCall(const std::string& text) {
  uLongf size = ::compressBound(static_cast<uLong>(text.size()));
  std::vector<uint8_t> z(size);
  EXPECT_EQ(::compress(z.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
  z.resize(size);
  return z;
}

std::vector<uint8_t> kept(const std::string& text) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(sorvel::SorvZlibCompress({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, out));
  return out;
}

// A compression state used on a queue's thread stays reachable without that thread: at an exit where
// the leak checker skips the thread (a dispatch worker whose kernel id an earlier thread of the
// process had), a state only the thread reached was reported as a leaked zlib stream.
TEST(SorvZlib, StatesUsedOnQueuesAreReachableWithoutTheirThreads) {
  const std::string text = "[2024-01-31 10:00:00.000][1a][f.cpp][12]func[         0] ok\n";
  auto alive = platform::DispatchQueue::create("zlib alive");      // its thread runs its loop
  auto dropped = platform::DispatchQueue::create("zlib dropped");  // its thread parks once it is gone
  for (auto* queue : {&alive, &dropped}) {
    std::vector<uint8_t> out;
    ASSERT_EQ((*queue)->sync([&] { out = kept(text); }), platform::SyncResult::Ok);
    EXPECT_EQ(out, oneCall(text));
  }
  dropped.reset();
  const auto report = kuile::test::leakReportWithOnlyThisThread();
  if (!report) GTEST_SKIP() << "no leak checker in this build";
  EXPECT_EQ(report->find("deflateInit"), std::string::npos) << *report;
}

// A compression begun inside another (two queues at once, or a nested call) gets a state of its own:
// each gives the one-call bytes.
TEST(SorvZlib, CallsAtOnceEachGiveTheOneCallBytes) {
  std::string third(3000, 'b');
  third += "tail";
  const std::vector<std::string> texts = {std::string(70000, 'a'), "x", third};
  std::vector<std::shared_ptr<platform::DispatchQueue>> queues;
  for (size_t i = 0; i < texts.size(); ++i) queues.push_back(platform::DispatchQueue::create("zlib at once"));
  std::vector<std::vector<uint8_t>> outs(texts.size());
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < texts.size(); ++i) queues[i]->async([&, i] { outs[i] = kept(texts[i]); });
    for (auto& q : queues) ASSERT_EQ(q->sync([] {}), platform::SyncResult::Ok);
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(outs[i], oneCall(texts[i])) << i;
  }
}

}  // namespace
