// The process report end to end: after a successful sign-in the test login server receives the
// login's records in a role-85 transfer; after a failed one the log server receives them in a type-0
// log package; a run of failed reports never makes the report hold more than 20 records; two login
// processes of one app never send the same record.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/FileProcessLogReport.h"
#include "login/sdk/SorvSdk_v2.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"
#include "login/transport/UploadLogFile.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/AppFolders.h"
#include "platform/json/Json.h"
#include "platform/plist/PropertyList.h"
#include "tests/login/sdk/SdkFixture.h"
#include "tests/peers/LogServerPeer.h"
#include "tests/peers/LoginServerPeer.h"
#include "tests/support/Bounded.h"
#include "tests/support/login/ProcessReport.h"

namespace sorvel::test {
namespace {

using kuile::test::kTransferCommand;
using kuile::test::LoginServerPeer;
using kuile::test::LoginTestAccount;
using kuile::test::LogServerPeer;
using kuile::test::processReportRecords;
using kuile::test::readProcessReport;
using namespace std::chrono_literals;

constexpr uint32_t kUin = 20002;
constexpr uint32_t kAppId = 0x2001;
const std::string kPassword = "Secret-pw-42";

// A record of the list that logged a login-command exchange.
bool hasLoginExchange(const platform::Json::Array& lst, const std::string& result) {
  return std::any_of(lst.begin(), lst.end(), [&](const platform::Json& r) {
    const auto* o = r.asObject();
    if (!o || !o->count("rst1") || *o->at("rst1").asString() != result || !o->count("log")) return false;
    const auto* log = o->at("log").asArray();
    return log && std::any_of(log->begin(), log->end(), [](const platform::Json& e) {
             return e.asObject() && e.asObject()->count("cmd") && *e.asObject()->at("cmd").asString() == "0x810";
           });
  });
}

class TransferReportE2E : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    server.addAccount(LoginTestAccount::withPassword(kUin, kPassword));
    auto settings = SorvTransportSettings::builtIn();
    settings.transferPort = server.port();
    settings.logServerBaseUrl = logServer.baseUrl();
    logServer.setBuiltInKey(settings.logInnerKey);
    ASSERT_TRUE(SorvTransportSettings::setCurrent(settings));
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    onQueue(api,
            [&] { EXPECT_TRUE(api->globalSorvelSdk()->setRemortServer(std::string("127.0.0.1"), server.port())); });
  }
  void TearDown() override {
    api.reset();
    SdkTest::TearDown();
    SorvTransportSettings::setCurrent(std::nullopt);
    UploadLogFile::resetQueueForTesting();
  }
  std::string login(const std::string& password) {
    const size_t before = receiver->count();
    EXPECT_EQ(
        api->getUserSigAndBasicInfoByLogin_v2(std::to_string(kUin), kAppId, 0xF36F7, 0, nullptr, password, 1, receiver),
        0);
    EXPECT_TRUE(drainUntil([&] { return receiver->count() > before; }));
    return receiver->calls().back().form;
  }
  size_t recordsInFile() {
    const auto path = SorvelPlatformInfo::dataSafeFilePathWithName(FileProcessLogReport::kFileName);
    auto bytes = platform::readFile(path);
    if (!bytes) return 0;
    auto value = platform::readPropertyList(std::span<const uint8_t>(*bytes));
    return value && value->array() ? value->array()->size() : 0;
  }

  LoginServerPeer server;
  LogServerPeer logServer;
  std::shared_ptr<SorvSdk_v2> api;
  std::shared_ptr<RecordingReceiver> receiver = std::make_shared<RecordingReceiver>();
};

TEST_F(TransferReportE2E, SuccessSendsTheRecordsAsRole85Transfer) {
  ASSERT_EQ(login(kPassword), "loginSuccessSig_v2_tag");
  ASSERT_TRUE(server.waitForRequests(2, 10s));
  const auto seen = server.requests();
  const auto& report = seen[1];
  ASSERT_TRUE(report.ok()) << report.error;
  ASSERT_TRUE(report.transfer);
  EXPECT_EQ(report.head.command, kTransferCommand);
  EXPECT_EQ(report.head.cmdVer, 0);  // no key agreement
  EXPECT_EQ(report.head.uin, kUin);
  EXPECT_EQ(report.transfer->role, 85u);
  EXPECT_EQ(report.transfer->tranType, 1);
  EXPECT_EQ(report.transfer->appId, kAppId);
  EXPECT_EQ(report.transfer->ticket, server.issuedTickets().back().st);
  ASSERT_TRUE(report.transfer->payload);  // deciphered under the "ST" key the server issued
  const auto json = readProcessReport(*report.transfer->payload);
  const auto lst = processReportRecords(json);
  ASSERT_TRUE(lst);
  EXPECT_TRUE(hasLoginExchange(*lst, "0"));
  EXPECT_EQ(*json->asObject()->at("ksid").asString(), sorvelPlatformInfo->guidForReport());
  // The keys the login process writes, on the record and on each network entry.
  const auto& record = *lst->back().asObject();
  for (const char* key : {"type", "oper", "email", "start", "used", "rst1", "rst2", "tslen", "trlen", "log"})
    EXPECT_TRUE(record.count(key)) << key;
  for (const auto& entry : *record.at("log").asArray())
    for (const char* key : {"cmd", "sub", "rst2", "used", "slen", "rlen"})
      EXPECT_TRUE(entry.asObject()->count(key)) << key;
  // Sent: nothing of that login is left for the next report.
  EXPECT_TRUE(drainUntil([&] { return recordsInFile() == 0; }));
}

TEST_F(TransferReportE2E, FailureUploadsTheRecordsAsType0Package) {
  ASSERT_EQ(login("wrong"), "loginFailed_v2_tag");
  ASSERT_TRUE(logServer.waitForPackages(1, 10s));
  const auto pkg = logServer.packages()[0];
  ASSERT_TRUE(pkg.outerOk && pkg.innerOk);
  EXPECT_EQ(pkg.type, 0);
  EXPECT_EQ(pkg.appid, kAppId);
  const auto lst = processReportRecords(readProcessReport(pkg.data));
  ASSERT_TRUE(lst);
  EXPECT_FALSE(lst->empty());
  EXPECT_FALSE(hasLoginExchange(*lst, "0"));
}

TEST_F(TransferReportE2E, RepeatedFailuresKeepTheReportWithinTwenty) {
  logServer.scriptStatus({500});
  auto largest = [&] {
    size_t most = 0;
    for (const auto& p : logServer.packages())
      if (const auto lst = processReportRecords(readProcessReport(p.data))) most = std::max(most, lst->size());
    return most;
  };
  for (int i = 0; i < 22; ++i) ASSERT_EQ(login("wrong"), "loginFailed_v2_tag");
  // Reports that found one in flight were not started; more logins until a full report went out.
  for (int i = 0; i < 10 && largest() < 20; ++i) {
    drainUntil([&] { return largest() >= 20; });
    if (largest() < 20) {
      ASSERT_EQ(login("wrong"), "loginFailed_v2_tag");
    }
  }
  EXPECT_EQ(largest(), 20u);
  for (const auto& p : logServer.packages()) {
    const auto lst = processReportRecords(readProcessReport(p.data));
    ASSERT_TRUE(lst);
    EXPECT_LE(lst->size(), 20u);
  }
  EXPECT_LE(recordsInFile(), 20u);
}

// The default login process's report is held by the server while a tagged login makes the pool's
// first process, whose store comes to life meanwhile; that process then signs in twice, once before
// and once after the first report is answered. Every login's record reaches the server once.
TEST_F(TransferReportE2E, TwoProcessesOfOneAppSendNoRecordTwice) {
  platform::ScopedManualClock clock;  // the held report's transfer waits without a time-out
  constexpr uint32_t kSecond = 20003, kThird = 20004;
  server.addAccount(LoginTestAccount::withPassword(kSecond, kPassword));
  server.addAccount(LoginTestAccount::withPassword(kThird, kPassword));
  auto gate = std::make_shared<kuile::test::Gate>();
  struct OpenAtEnd {
    std::shared_ptr<kuile::test::Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } openAtEnd{gate};
  auto held = std::make_shared<std::atomic<int>>(0);
  server.setHandler(kTransferCommand, FileProcessLogReport::kReportRole,
                    [gate, held](const kuile::test::LoginRequestSeen&, LoginServerPeer&) {
                      if (held->fetch_add(1) == 0) (void)gate->wait(30s);
                      return kuile::test::LoginReply::withCode(0);
                    });
  // The accounts of the records in each report the server has answered, in that order.
  auto reports = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& seen : server.requests()) {
      if (!seen.transfer || seen.transfer->role != FileProcessLogReport::kReportRole) continue;
      auto& accounts = out.emplace_back();
      const auto lst =
          seen.transfer->payload ? processReportRecords(readProcessReport(*seen.transfer->payload)) : std::nullopt;
      if (!lst) accounts.push_back("unreadable");
      for (const auto& r : lst ? *lst : platform::Json::Array{}) {
        const auto* o = r.asObject();
        accounts.push_back(o && o->count("email") ? *o->at("email").asString() : "?");
      }
    }
    return out;
  };
  auto loginTagged = [&](uint32_t uin) {
    const size_t before = receiver->count();
    int32_t tag = -1;
    EXPECT_EQ(api->getUserSigAndBasicInfoByLogin_v2(std::to_string(uin), kAppId, 0xF36F7, 0, nullptr, kPassword, 1,
                                                    receiver, &tag),
              0);
    EXPECT_TRUE(drainUntil([&] { return receiver->count() > before; }));
    EXPECT_NE(tag, 0);  // a process of the pool, not the default one
    return receiver->calls().back().form;
  };

  // Acknowledged reports leave nothing in the file once the writes that wait have landed.
  auto fileEmptied = [&] {
    return drainUntil([&] {
      FileProcessLogReport::flushAll();
      return recordsInFile() == 0;
    });
  };

  ASSERT_EQ(login(kPassword), "loginSuccessSig_v2_tag");  // the default process
  ASSERT_TRUE(drainUntil([&] { return held->load() == 1; }));
  ASSERT_EQ(loginTagged(kSecond), "loginSuccessSig_v2_tag");
  ASSERT_TRUE(drainUntil([&] { return reports().size() == 1; }));
  gate->open();
  ASSERT_TRUE(drainUntil([&] { return reports().size() == 2; }));
  ASSERT_TRUE(fileEmptied()) << "the first report was not acknowledged";
  ASSERT_EQ(loginTagged(kThird), "loginSuccessSig_v2_tag");
  ASSERT_TRUE(drainUntil([&] { return reports().size() == 3; }));
  EXPECT_TRUE(fileEmptied());

  const std::vector<std::vector<std::string>> expected{
      {std::to_string(kSecond)}, {std::to_string(kUin)}, {std::to_string(kThird)}};
  EXPECT_EQ(reports(), expected);
}

}  // namespace
}  // namespace sorvel::test
