// Seed inputs of the device-lock reply fuzz target (a byte naming the request, then a reply made
// by the test side's codec). Each must read through the library to the call it is named for. With
// KUILE_FUZZ_CORPUS_DIR set to the repository's fuzz/corpus folder, the test also writes them there:
//   KUILE_FUZZ_CORPUS_DIR=$PWD/fuzz/corpus build/<dir>/tests/login_devlock_tests --gtest_filter='DevLockReplySeeds*'

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "login/devlock/DevLockOutcome.h"
#include "tests/login/core/QuietLogTest.h"
#include "tests/support/login/DevLockCodec.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;
using Call = DevLockOutcome::Call;
namespace kt = kuile::test;

// The request is kept beside the bytes because the same reply ends differently for another
// request: type 8 answers CheckSms but fails a status query.
struct Seed {
  DevLockRequest request;
  Bytes reply;
  Call call;
};

// Reading also works with only the type set; the other head fields give the seeds nonzero bytes
// there.
Bytes reply(uint16_t type, const std::vector<Bytes>& records) {
  kt::DevLockHead h;
  h.uin = 10001;
  h.msgType = type;
  h.appId = 0x2001;
  h.seq = 7;
  return kt::buildDevLockPackage(h, records);
}

// The keys become file names in the corpus folder, so a renamed seed is written beside its old
// file. The status and close seeds also carry raw records, among them the unknown tag 0x77, which
// must not stop the read.
std::map<std::string, Seed> seeds() {
  const Bytes ok = kt::DevLockCommRsp{}.encode();
  return {
      {"status",
       {DevLockRequest::QueryStatus,
        reply(5, {ok, kt::DevLockSetupInfo{1, 1, "保护", "提醒", "警告", 1, "https://w"}.encode(),
                  kt::DevLockMobileInfo{"86", "138****0000", 1, 5, 60}.encode(), kt::devLockRaw(0x8, Bytes(16, 0x51)),
                  kt::devLockRaw(0xb, Bytes(8, 0x4B)), kt::DevLockGuideInfo{1, "绑定手机", 2, "https://g"}.encode(),
                  kt::devLockRaw(0x12, Bytes{'p', 0, 'q'})}),
        Call::QueryStatusSucc}},
      {"sms", {DevLockRequest::GetSms, reply(7, {ok, kt::DevLockSmsInfo{4, 60}.encode()}), Call::AskSmsSucc}},
      {"wrong_code",
       {DevLockRequest::CheckSms,
        reply(8, {kt::DevLockCommRsp{1209, 1, "验证码错误", "请重新输入", 2, "https://h"}.encode()}),
        Call::CheckSmsCodeFailed}},
      {"close_refused_odd_records",
       {DevLockRequest::Close,
        reply(12, {kt::DevLockCommRsp{9, 0, "失败", "稍后再试", 0, ""}.encode(), kt::devLockUnionVerify("https://v"),
                   kt::devLockRaw(0x5, Bytes{0, 0, 0, 0}), kt::devLockRaw(0x77, Bytes{1, 2, 3})}),
        Call::CloseDevLockFail}},
  };
}

class DevLockReplySeedsTest : public test::QuietLogTest {};

TEST_F(DevLockReplySeedsTest, EverySeedReadsToItsCall) {
  const char* dir = std::getenv("KUILE_FUZZ_CORPUS_DIR");
  // Makes missing parent folders too and accepts one that exists, so the test can be run again.
  if (dir) std::filesystem::create_directories(std::filesystem::path(dir) / "devlock_reply");
  for (const auto& [name, seed] : seeds()) {
    // A new command for each seed, so none can lean on records held from another.
    DevLockCmd cmd(static_cast<SorvSdk*>(nullptr), 1, 1, 1);
    EXPECT_EQ(readDevLockReply(cmd, seed.request, seed.reply).call, seed.call) << name;
    if (!dir) continue;
    // The request's enumerator is shifted down by one, so value 1 is written as byte 0. The reply
    // follows it unchanged.
    Bytes input{static_cast<uint8_t>(static_cast<int>(seed.request) - 1)};
    input.insert(input.end(), seed.reply.begin(), seed.reply.end());
    // Binary mode keeps bytes such as 0x0A unchanged on every platform. The temporary stream
    // closes at the end of the statement, which flushes the file.
    std::ofstream(std::filesystem::path(dir) / "devlock_reply" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
}

}  // namespace
}  // namespace sorvel
