/*
 * Checks how RemortServerList chooses, steps through and remembers login servers, with four lists:
 * mobile and Wi-Fi, each for TCP and for HTTP. A list has five slots: 0 and 1 are the first and
 * second choice, 2 and 3 the built-in domain names, and 4 the fallback. Each test builds a list
 * through the fixture with scripted random values and a net state it can change, then asks for
 * hosts, reports replies and compares the slots with the property list files. Order matters: a
 * list file must be written before the list is built, and a host type must be in force before a
 * reply is recorded.
 */
#include "login/transport/RemortServerList.h"

#include <gtest/gtest.h>

#include <random>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "platform/plist/PropertyList.h"
#include "tests/support/TempHome.h"

namespace {

using sorvel::RemortServerList;
using sorvel::ServerHost;
using sorvel::SorvTransportSettings;
using sorvel::TryServerSet;

// A random source that gives the listed values in turn (then 0s), so the seeded slots are known.
TryServerSet::RandomSource scripted(std::vector<uint32_t> values) {
  // The position is shared, not held in the lambda itself, because a std::function copies its
  // target: a copied source would otherwise start again from the first value.
  auto state = std::make_shared<std::pair<std::vector<uint32_t>, std::size_t>>(std::move(values), 0);
  return [state] { return state->second < state->first.size() ? state->first[state->second++] : 0u; };
}

// Leaves out the time-out, so comparisons made through this say nothing about it; the tests check
// wTimeout separately.
std::string hostOf(const ServerHost& h) { return h.acHostName + ":" + std::to_string(h.wPort); }

// Keeps empty slots as "-", so that a comparison also proves where the gaps are, not just which
// hosts are present.
std::vector<std::string> slots(const TryServerSet& set) {
  std::vector<std::string> out;
  for (const auto& h : set.astHostList) out.push_back(h.empty() ? "-" : hostOf(h));
  return out;
}

std::string path(const char* file) { return sorvel::SorvelPlatformInfo::dataSafeFilePathWithName(file).string(); }

// Ports are written as strings, just like hosts. ASSERT_TRUE needs a void function and returns
// only from this helper, so the calling test runs on after a failed write.
void writeList(const char* file, const std::map<std::string, std::string>& entries) {
  platform::PlistValue::Dictionary dic;
  for (const auto& [k, v] : entries) dic.emplace(k, platform::PlistValue(v));
  auto bytes = platform::writePropertyList(platform::PlistValue(dic), platform::PlistFormat::Xml);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(platform::writeFileAtomically(path(file), *bytes));
}

// Gives an empty map for a file that is missing, unreadable or not a dictionary, and drops values
// that are not strings. An absent key therefore proves little alone; pair it with a check on a key
// that must be there.
std::map<std::string, std::string> readList(const char* file) {
  std::map<std::string, std::string> out;
  auto bytes = platform::readFile(path(file));
  if (!bytes) return out;
  auto value = platform::readPropertyList(*bytes);
  if (!value || !value->dictionary()) return out;
  for (const auto& [k, v] : *value->dictionary()) {
    if (v.string()) out[k] = *v.string();
  }
  return out;
}

// Gives each test its own home and a way to build lists whose random values, net state and carrier
// are fixed. A test may build several lists over the same files to see what a later load finds.
class ServerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sorvel::sorvel_innerlog_ctl = 0;
    sorvel::sorvel_login_level = 0;  // the refusals these tests provoke are logged at level 1
  }
  // The level is a global that outlives the fixture, so it is set back for whatever runs next in
  // the same process.
  void TearDown() override { sorvel::sorvel_login_level = 2; }

  // The list keeps the pointer, not the number: a test changes the network under a living list by
  // assigning to its variable, which must outlive the list. Random values beyond those given are
  // 0.
  std::unique_ptr<RemortServerList> make(std::vector<uint32_t> random, int32_t* state,
                                         std::string carrier = "Unknown") {
    RemortServerList::Sources s;
    s.random = scripted(std::move(random));
    s.netState = [state] { return *state; };
    s.carrier = std::move(carrier);
    return std::make_unique<RemortServerList>(s);
  }

  kuile::test::TempHome home;
  const SorvTransportSettings& builtIn = SorvTransportSettings::builtIn();
};

TEST_F(ServerListTest, FirstLaunchSeedsEachListFromItsTableInRandomOrder) {
  const auto& t = builtIn;
  auto h = [](const ServerHost& e) { return hostOf(e); };
  struct Case {
    const char* carrier;
    std::vector<uint32_t> random;  // r, d for each list in order: 3G, Wi-Fi, 3G HTTP, Wi-Fi HTTP
    // The expected slots 0 to 4 of each list, in the form slots() gives.
    std::vector<std::string> mobileTcp, wifiTcp, mobileHttp, wifiHttp;
  };
  const auto& sc = t.secondCarrierAddresses;
  const auto& mc = t.mobileCarrierAddresses;
  const auto& df = t.defaultAddresses;
  const auto& dn = t.domainNames;
  // The first value of a pair is the starting entry, taken modulo the table's size; slots 0, 1 and
  // 4 take three entries in a row from there, wrapping. With r = 1 and three entries that is 1, 2,
  // 0; with r = 5 and two entries it is 1, 0, 1. The second value says which domain name comes
  // first. Only the mobile lists depend on the carrier.
  const std::vector<Case> cases = {
      {TryServerSet::kCarrierSecond,
       {1, 1, 0, 0, 1, 1, 0, 0},
       {h(sc.tcp[1]), h(sc.tcp[2]), h(dn.tcp[1]), h(dn.tcp[0]), h(sc.tcp[0])},
       {h(df.tcp[0]), h(df.tcp[1]), h(dn.tcp[0]), h(dn.tcp[1]), h(df.tcp[0])},
       {h(sc.http[1]), h(sc.http[0]), h(dn.http[1]), h(dn.http[0]), h(sc.http[1])},
       {h(df.http[0]), h(df.http[1]), h(dn.http[0]), h(dn.http[1]), h(df.http[0])}},
      // A two-entry table: slot 4 holds slot 0's address.
      {TryServerSet::kCarrierMobile,
       {5, 0, 2, 1, 0, 0, 1, 1},
       {h(mc.tcp[1]), h(mc.tcp[0]), h(dn.tcp[0]), h(dn.tcp[1]), h(mc.tcp[1])},
       {h(df.tcp[0]), h(df.tcp[1]), h(dn.tcp[1]), h(dn.tcp[0]), h(df.tcp[0])},
       {h(mc.http[0]), h(mc.http[1]), h(dn.http[0]), h(dn.http[1]), h(mc.http[0])},
       {h(df.http[1]), h(df.http[0]), h(dn.http[1]), h(dn.http[0]), h(df.http[1])}},
      {TryServerSet::kCarrierTelecom,
       {0, 0, 0, 0, 0, 0, 0, 0},
       {h(df.tcp[0]), h(df.tcp[1]), h(dn.tcp[0]), h(dn.tcp[1]), h(df.tcp[0])},
       {h(df.tcp[0]), h(df.tcp[1]), h(dn.tcp[0]), h(dn.tcp[1]), h(df.tcp[0])},
       {h(df.http[0]), h(df.http[1]), h(dn.http[0]), h(dn.http[1]), h(df.http[0])},
       {h(df.http[0]), h(df.http[1]), h(dn.http[0]), h(dn.http[1]), h(df.http[0])}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.carrier);
    // The net state does not limit the seeding: all four lists are filled when the object is
    // built, and the state matters only when a host is asked for.
    int32_t state = 1;
    // The cases share one home, so each relies on the one before having left no list file; a file
    // would be loaded in place of the seeding.
    auto list = make(c.random, &state, c.carrier);
    EXPECT_EQ(slots(list->stServerSetFor3G()), c.mobileTcp);
    EXPECT_EQ(slots(list->stServerSetForWifi()), c.wifiTcp);
    EXPECT_EQ(slots(list->stServerSetFor3GHttp()), c.mobileHttp);
    EXPECT_EQ(slots(list->stServerSetForWifiHttp()), c.wifiHttp);
    for (const auto& slot : list->stServerSetFor3G().astHostList) EXPECT_EQ(slot.wTimeout, 20);
    // Seeding writes nothing.
    EXPECT_FALSE(std::filesystem::exists(path(RemortServerList::kFileFor3G)));
  }
}

TEST_F(ServerListTest, SlotSearchIndexRules) {
  writeList(RemortServerList::kFileFor3G, {{"IP1", "10.0.0.1"}, {"PORT1", "443"}});  // no IP2, no DEFAULT
  int32_t state = 1;
  auto list = make({0, 0}, &state);
  std::string host;
  uint16_t port = 0, timeout = 0;

  ASSERT_TRUE(list->getRemortHost(host, port, timeout));
  EXPECT_EQ(host + ":" + std::to_string(port), "10.0.0.1:443");
  EXPECT_EQ(timeout, 20) << "a loaded slot has the time-out 20";
  // Asking for a host also settles the host type from the net state: state 1 gives type 1, the
  // mobile list.
  EXPECT_EQ(list->wHostType(), 1);

  // A retry from slot 0 skips the empty slot 1 and goes to slot 2.
  ASSERT_TRUE(list->getNextRemortHost(host, port, timeout));
  EXPECT_EQ(host, builtIn.domainNames.tcp[0].acHostName);
  EXPECT_EQ(list->stServerSetFor3G().wNextHostIndex, 2);
  ASSERT_TRUE(list->getNextRemortHost(host, port, timeout));
  EXPECT_EQ(list->stServerSetFor3G().wNextHostIndex, 3);
  // Index 3 with slot 4 empty: no host, the index stays 3.
  EXPECT_FALSE(list->getNextRemortHost(host, port, timeout));
  EXPECT_EQ(list->stServerSetFor3G().wNextHostIndex, 3);
  // Asking again without "next" does not step on: the index is still 3, the second domain name.
  ASSERT_TRUE(list->getRemortHost(host, port, timeout));
  EXPECT_EQ(host, builtIn.domainNames.tcp[1].acHostName);
  // A search that runs past slot 4 answers none and leaves the index at 5; the next starts at 0.
  TryServerSet set = list->stServerSetFor3G();
  set.wNextHostIndex = 4;
  EXPECT_FALSE(set.getRemortHost(host, port, timeout));
  EXPECT_EQ(set.wNextHostIndex, 5);
  ASSERT_TRUE(set.getRemortHost(host, port, timeout));
  EXPECT_EQ(host, "10.0.0.1");
  writeList(RemortServerList::kFileForWifi, {{"DEFAULT_IP", "10.0.0.9"}, {"DEFAULT_PORT", "8080"}});
  state = 2;
  // Only the fallback is in this file, so slots 0 and 1 are empty and the first search moves from
  // index 0 to slot 2.
  auto wifi = make({0, 0, 0, 0}, &state);
  ASSERT_TRUE(wifi->getRemortHost(host, port, timeout));      // slot 2
  ASSERT_TRUE(wifi->getNextRemortHost(host, port, timeout));  // slot 3
  ASSERT_TRUE(wifi->getNextRemortHost(host, port, timeout));  // slot 4
  EXPECT_EQ(host + ":" + std::to_string(port), "10.0.0.9:8080");
  // Index 4: a retry wraps to slot 0, which is empty, so it moves on to slot 2.
  ASSERT_TRUE(wifi->getNextRemortHost(host, port, timeout));
  EXPECT_EQ(wifi->stServerSetForWifi().wNextHostIndex, 2);
}

TEST_F(ServerListTest, ListFilesThatDoNotReadLeaveOnlyTheDomainSlots) {
  const std::string tooLong(32, 'a');
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"garbage",
       [] {
         ASSERT_TRUE(platform::writeFileAtomically(path(RemortServerList::kFileFor3G),
                                                   std::string_view("\x01\x02 not a list")));
       }},
      {"hosts too long and bad ports",
       [&] {
         // Each entry has one good half and one bad one, so a slot must need both. The port 70000
         // does not fit in 16 bits; cut down it would be 70000 - 65536 = 4464, which looks valid,
         // so the range has to be checked before narrowing.
         writeList(RemortServerList::kFileFor3G, {{"IP1", tooLong},
                                                  {"PORT1", "443"},
                                                  {"IP2", "10.0.0.2"},
                                                  {"PORT2", "0"},
                                                  {"DEFAULT_IP", "10.0.0.3"},
                                                  {"DEFAULT_PORT", "70000"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    int32_t state = 1;
    // Must exist before the list is built, since the files are read, and the message is logged,
    // during construction.
    platform::SystemLogCapture log;
    auto list = make({}, &state);
    // A file that holds no list is said with its path; one whose entries are refused is the log's.
    EXPECT_EQ(log.text().find("not using the server list " + path(RemortServerList::kFileFor3G) +
                              ": it is not a property list of hosts") != std::string::npos,
              std::string(c.name) == "garbage")
        << log.text();
    // A file that is there but useless does not bring back the seeding: slots 0, 1 and 4 stay
    // empty and only the built-in domain names are left.
    EXPECT_EQ(slots(list->stServerSetFor3G()), (std::vector<std::string>{"-", "-", hostOf(builtIn.domainNames.tcp[0]),
                                                                         hostOf(builtIn.domainNames.tcp[1]), "-"}));
    std::string host;
    uint16_t port = 0, timeout = 0;
    ASSERT_TRUE(list->getRemortHost(host, port, timeout));
    EXPECT_EQ(host, builtIn.domainNames.tcp[0].acHostName);
  }
  // A refused entry is not written back by the next update.
  int32_t state = 1;
  // Loads the file of the last case, the one with the refused entries.
  auto list = make({}, &state);
  // No host has been asked for, so the host type is set by hand; it decides which list the reply
  // goes to.
  list->setWHostType(1);
  ASSERT_TRUE(list->setNowIp(std::string("10.0.0.5"), 443, std::nullopt, 0));
  auto file = readList(RemortServerList::kFileFor3G);
  EXPECT_EQ(file.count("DEFAULT_IP"), 0u);
  EXPECT_EQ(file["IP1"], "10.0.0.5");
}

TEST_F(ServerListTest, RepliesUpdateTheSlotsAndTheFile) {
  writeList(RemortServerList::kFileFor3G, {{"IP1", "10.0.0.1"},
                                           {"PORT1", "443"},
                                           {"IP2", "10.0.0.2"},
                                           {"PORT2", "443"},
                                           {"DEFAULT_IP", "10.0.0.3"},
                                           {"DEFAULT_PORT", "443"}});
  int32_t state = 1;
  auto list = make({}, &state);
  std::string host;
  uint16_t port = 0, timeout = 0;
  ASSERT_TRUE(list->getRemortHost(host, port, timeout));  // host type 1

  // Answered by A, which suggests B: the old second choice becomes the fallback.
  ASSERT_TRUE(list->setNowIp(std::string("10.0.0.7"), 443, std::string("10.0.0.8"), 8443));
  EXPECT_EQ(slots(list->stServerSetFor3G())[0], "10.0.0.8:8443");
  EXPECT_EQ(slots(list->stServerSetFor3G())[1], "10.0.0.7:443");
  EXPECT_EQ(slots(list->stServerSetFor3G())[4], "10.0.0.2:443");
  // Comparing the whole map also shows that the domain names in slots 2 and 3 are not stored.
  EXPECT_EQ(readList(RemortServerList::kFileFor3G), (std::map<std::string, std::string>{{"IP1", "10.0.0.8"},
                                                                                        {"PORT1", "8443"},
                                                                                        {"IP2", "10.0.0.7"},
                                                                                        {"PORT2", "443"},
                                                                                        {"DEFAULT_IP", "10.0.0.2"},
                                                                                        {"DEFAULT_PORT", "443"}}));
  ASSERT_TRUE(list->getRemortHost(host, port, timeout));
  EXPECT_EQ(host + ":" + std::to_string(port), "10.0.0.8:8443");
  for (std::size_t i : {0u, 1u, 4u}) EXPECT_EQ(list->stServerSetFor3G().astHostList[i].wTimeout, 20);

  // Answered by the second choice without a suggestion: it becomes first and the second is emptied.
  ASSERT_TRUE(list->setNowIp(std::string("10.0.0.7"), 443, std::nullopt, 0));
  EXPECT_EQ(slots(list->stServerSetFor3G()),
            (std::vector<std::string>{"10.0.0.7:443", "-", hostOf(builtIn.domainNames.tcp[0]),
                                      hostOf(builtIn.domainNames.tcp[1]), "10.0.0.7:443"}));
  const auto file = readList(RemortServerList::kFileFor3G);
  // The emptied slot's keys must go from the file too, or the next load would bring the old second
  // choice back.
  EXPECT_EQ(file.count("IP2"), 0u);
  EXPECT_EQ(file.count("PORT2"), 0u);

  // Refused: no host, port 0, or a host longer than its field; nothing changes.
  const auto before = readList(RemortServerList::kFileFor3G);
  EXPECT_FALSE(list->setNowIp(std::nullopt, 443, std::nullopt, 0));
  EXPECT_FALSE(list->setNowIp(std::string("10.0.0.9"), 0, std::nullopt, 0));
  EXPECT_FALSE(list->setNowIp(std::string(32, 'h'), 443, std::nullopt, 0));
  // A bad suggestion refuses the whole reply, even though the answering host is valid.
  EXPECT_FALSE(list->setNowIp(std::string("10.0.0.9"), 443, std::string(40, 'h'), 443));
  EXPECT_EQ(readList(RemortServerList::kFileFor3G), before);
}

TEST_F(ServerListTest, ASlotLoadedEmptyAndFilledByAReplyNeverHasTimeOutZero) {
  writeList(RemortServerList::kFileFor3G, {{"IP1", "10.0.0.1"}, {"PORT1", "443"}});
  int32_t state = 1;
  auto list = make({}, &state);
  list->setWHostType(1);
  ASSERT_TRUE(list->setNowIp(std::string("10.0.0.1"), 443, std::string("10.0.0.4"), 443));
  for (const auto& slot : list->stServerSetFor3G().astHostList) {
    if (!slot.empty()) {
      EXPECT_EQ(slot.wTimeout, 20) << slot.acHostName;
    }
  }
}

TEST_F(ServerListTest, SetServerAndOverride) {
  int32_t state = 2;
  auto list = make({}, &state);
  std::string host;
  uint16_t port = 0, timeout = 0;
  // Without a host nothing is set; the caller still moves to host type 20: the built-in server.
  EXPECT_FALSE(list->setHostType(20, std::nullopt, 9000));
  EXPECT_FALSE(list->setHostType(20, std::string(32, 'x'), 9000));
  // The limit counts bytes, not characters: the first character takes three bytes in UTF-8, and 3
  // + 29 = 32 is one too many.
  EXPECT_FALSE(list->setHostType(20, "\xe4\xb8\xad" + std::string(29, 'x'), 9000)) << "31 characters, 32 bytes";
  list->setWHostType(20);
  ASSERT_TRUE(list->getRemortHost(host, port, timeout));
  EXPECT_EQ(hostOf(ServerHost{host, port, 0}), hostOf(builtIn.defaultHost));
  EXPECT_EQ(port, 443);
  EXPECT_EQ(timeout, 5);

  ASSERT_TRUE(list->setHostType(20, "127.0.0.9", 9000));
  // Under host type 20 there is no list to step through, so a retry gives the set server again.
  ASSERT_TRUE(list->getNextRemortHost(host, port, timeout));
  EXPECT_EQ(host + ":" + std::to_string(port) + "/" + std::to_string(timeout), "127.0.0.9:9000/5");
  list->setHostTimeout(30);
  ASSERT_TRUE(list->getRemortHost(host, port, timeout));
  EXPECT_EQ(timeout, 30);

  // A reply recorded under the set server changes no list.
  EXPECT_TRUE(list->setNowIp(std::string("10.0.0.7"), 443, std::nullopt, 0));
  EXPECT_FALSE(std::filesystem::exists(path(RemortServerList::kFileForWifi)));
  EXPECT_FALSE(std::filesystem::exists(path(RemortServerList::kFileFor3G)));

  // Back to the lists: the override also applies to them.
  list->setWHostType(0);
  ASSERT_TRUE(list->getRemortHost(host, port, timeout));
  EXPECT_EQ(list->wHostType(), 2);
  EXPECT_EQ(timeout, 30);
}

TEST_F(ServerListTest, NetworkChangeBetweenAttemptsContinuesTheNewListAtItsOwnIndex) {
  int32_t state = 1;
  // The third value makes the Wi-Fi list start at the second entry of its table, while the mobile
  // list starts at the first.
  auto list = make({0, 0, 1, 0}, &state);
  std::string host;
  uint16_t port = 0, timeout = 0;
  ASSERT_TRUE(list->getRemortHost(host, port, timeout));
  ASSERT_TRUE(list->getNextRemortHost(host, port, timeout));
  EXPECT_EQ(list->stServerSetFor3G().wNextHostIndex, 1);
  state = 2;
  // The mobile list stands at 1, but the retry neither carries that over nor steps the Wi-Fi list:
  // it begins at that list's own index 0.
  ASSERT_TRUE(list->getNextRemortHost(host, port, timeout));
  EXPECT_EQ(list->wHostType(), 2);
  EXPECT_EQ(list->stServerSetForWifi().wNextHostIndex, 0);
  EXPECT_EQ(host, list->stServerSetForWifi().astHostList[0].acHostName);
  // A reply learnt by the Wi-Fi list sends the mobile list back to its first slot.
  ASSERT_TRUE(list->setNowIp(std::string("10.1.1.1"), 443, std::nullopt, 0));
  EXPECT_EQ(list->stServerSetFor3G().wNextHostIndex, 0);

  // The network type picks the list too.
  EXPECT_TRUE(list->switchNetworkType());
  EXPECT_EQ(list->wNetworkType(), 1);
  ASSERT_TRUE(list->getRemortHost(host, port, timeout));
  EXPECT_EQ(port, 80);
  EXPECT_TRUE(list->switchNetworkType());
  EXPECT_EQ(list->wNetworkType(), 0);
}

#ifdef KUILE_SECOND_APP
TEST_F(ServerListTest, CrossProcessListFilesAreReloadedByAFreshProcess) {
  int32_t state = 2;
  auto list = make({}, &state);
  std::string host;
  uint16_t port = 0, timeout = 0;
  // Needed before setNowIp: it settles host type 2, so the reply is recorded in the Wi-Fi list and
  // its file.
  ASSERT_TRUE(list->getRemortHost(host, port, timeout));
  ASSERT_TRUE(list->setNowIp(std::string("10.2.0.1"), 443, std::string("10.2.0.2"), 8000));

  std::string out;
  // The arguments 2 and 0 match this process's net state and network type, so the child prints the
  // list just written.
  ASSERT_EQ(kuile::test::runProcess({KUILE_SECOND_APP, "serverlist-print", "2", "0"}, &out), 0);
  EXPECT_NE(out.find("slot0=10.2.0.2:8000:20\n"), std::string::npos) << out;
  EXPECT_NE(out.find("slot1=10.2.0.1:443:20\n"), std::string::npos) << out;
  // The fallback took the seeded second choice.
  EXPECT_NE(out.find("slot4=" + hostOf(builtIn.defaultAddresses.tcp[1]) + ":20\n"), std::string::npos) << out;
  // The child starts at the first slot.
  EXPECT_NE(out.find("index=0\n"), std::string::npos);

  // And the other way: the child learns, this process reads it back in a fresh list.
  out.clear();
  ASSERT_EQ(kuile::test::runProcess({KUILE_SECOND_APP, "serverlist-record", "1", "1", "10.3.0.1", "80"}, &out), 0);
  EXPECT_EQ(out, "ok=1\n");
  int32_t mobile = 1;
  // Built only after the child has ended, because the files are read at construction. The HTTP
  // list is inspected directly, so the network type need not be switched first.
  auto fresh = make({}, &mobile);
  EXPECT_EQ(slots(fresh->stServerSetFor3GHttp())[0], "10.3.0.1:80");
}
#endif

}  // namespace
