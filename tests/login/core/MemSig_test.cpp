#include "login/core/MemSig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "login/core/MemUserAppidSig.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/AppFolders.h"
#include "tests/login/core/FakeKeyServices.h"
#include "tests/support/TempHome.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;

platform::Clock::WallTime at(uint32_t seconds) { return platform::Clock::WallTime(std::chrono::seconds(seconds)); }

std::shared_ptr<MemSig> ticket(uint32_t appid, std::string name, uint8_t fill = 1) {
  auto s = std::make_shared<MemSig>();
  s->dwAppid = appid;
  s->sigName = std::move(name);
  s->sig = Bytes(24, fill);
  s->sigKey = Bytes(16, static_cast<uint8_t>(fill + 1));
  return s;
}

// An app id entry stamped at `time` with the given priority and lifetime.
void stamp(MemAppidSigManager& m, platform::ScopedManualClock& clock, uint32_t appid, uint32_t time, uint32_t priority,
           uint32_t lifetime) {
  clock.clock().setWallNow(at(time));
  m.setMemSig(ticket(appid, "TGT"));
  m.setMemPriority(priority, lifetime, appid);
}

TEST(MemAppidSigManagerExpiry, ExpiryTimeTable) {
  platform::ScopedManualClock clock(at(1000));
  MemAppidSigManager m;
  stamp(m, clock, 16, 1000, 1, 600);
  stamp(m, clock, 17, 0xFFFFFF00u, 1, 0x1000);
  struct Case {
    uint32_t appid, appLifetime, expiry;
  } cases[] = {
      {16, 0, 1600}, {16, 300, 1300}, {16, 900, 1600},      {16, 600, 1600}, {16, 599, 1599},
      {99, 0, 0},    {99, 300, 0},    {17, 0, 0xFFFFFFFFu},  // saturates rather than wrapping to "long expired"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.expireTimeByAppid(c.appid, c.appLifetime), c.expiry) << c.appid << " " << c.appLifetime;
  }
  EXPECT_EQ(m.sigTimeByAppid(16), 1000u);
  EXPECT_EQ(m.sigTimeByAppid(99), 0u);
}

TEST(MemUserAppidSigExpiry, ExpiredAtOrPastTheExpiryTime) {
  platform::ScopedManualClock clock(at(1000));
  MemUserAppidSig store;
  store.setSig(ticket(16, "TGT"));
  store.setPriority(1, 600, 16);
  EXPECT_TRUE(store.hasExpireByAppid(99, 0)) << "never stored";

  clock.clock().setWallNow(at(1599));
  EXPECT_FALSE(store.hasExpireByAppid(16, 0));
  EXPECT_TRUE(store.hasExpireByAppid(16, 300));
  clock.clock().setWallNow(at(1600));
  EXPECT_TRUE(store.hasExpireByAppid(16, 0));
}

TEST(MemUserAppidSigExpiry, BySigTypeUsesTheStoredValidity) {
  test::ScopedFakeKeyServices services;
  services->validity[0x20] = 100;
  platform::ScopedManualClock clock(at(5000));
  MemUserAppidSig store;
  store.setSig(ticket(16, "TGT"));
  store.setPriority(1, 600, 16);
  struct Case {
    uint32_t now, sigType;
    bool expired;
  } cases[] = {
      {5000, 0x20, false}, {5099, 0x20, false},
      {5100, 0x20, true},  {5000, 0x40, true},  // no stored validity: expired as soon as the entry's time is reached
      {4999, 0x40, false},
  };
  for (const auto& c : cases) {
    clock.clock().setWallNow(at(c.now));
    EXPECT_EQ(store.hasExpireBySigType(c.sigType, 16), c.expired) << c.now << " " << c.sigType;
  }
}

TEST(MemAppidSigManagerPriority, LowestPriorityNumberWinsAndNonAppidKeysNeverHideIt) {
  struct Entry {
    std::string key;
    uint32_t priority;
  };
  struct Case {
    std::vector<Entry> entries;
    uint32_t top;
  } cases[] = {
      {{}, 0},
      {{{"16", 2}, {"17", 1}}, 17},
      {{{"16", 2}, {"17", 1}, {"OPEN", 0}, {"SKEY", 0}}, 17},
      {{{"OPEN", 0}, {"SKEY", 0}}, 0},
      {{{"100", 3}, {"16", 3}, {"9", 4}}, 16},  // equal priorities: the lower app id
      {{{"0", 0}, {"016", 0}, {"4294967296", 0}, {"5", 7}}, 5},
  };
  for (const auto& c : cases) {
    std::vector<size_t> order(c.entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      MemAppidSigManager m;
      for (size_t i : order) {
        auto e = std::make_shared<MemAppidSig>(7);
        e->dwPriority = c.entries[i].priority;
        m.appidSigDic[c.entries[i].key] = e;
      }
      EXPECT_EQ(m.topPriorityAppid(), c.top);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(MemAppidSigManagerStore, TicketsAreKeptByAppidAndNameInTheirGroups) {
  MemUserAppidSig store;
  store.setSig(ticket(16, "TGT", 1));
  store.setSig(ticket(16, "TGT", 2));
  store.setSig(ticket(16, "ST", 3));
  store.setSig(ticket(17, "TGT", 4));
  auto open = ticket(100, "100", 5);
  store.setOpenSig(open);
  store.setSKeySig(ticket(16, "game.example", 6));

  ASSERT_NE(store.sigByAppid(16, "TGT"), nullptr);
  EXPECT_EQ(store.sigByAppid(16, "TGT")->sig, Bytes(24, 2)) << "same name replaces";
  EXPECT_NE(store.sigByAppid(16, "ST"), nullptr) << "other name adds";
  EXPECT_EQ(store.sigByAppid(18, "TGT"), nullptr);
  EXPECT_EQ(store.openSigByAppid(100), open);
  EXPECT_EQ(store.openSigByAppid(16), nullptr);
  EXPECT_NE(store.skeySigByDomain("game.example"), nullptr);
  EXPECT_EQ(store.userSigList()->appidSigDic.size(), 4u);  // "16", "17", "OPEN", "SKEY"

  store.setPriority(1, 60, 99);  // no entry: none made
  EXPECT_EQ(store.userSigList()->appidSigDic.count("99"), 0u);
  store.removeSigByAppid(16);
  EXPECT_EQ(store.sigByAppid(16, "ST"), nullptr);
  EXPECT_NE(store.sigByAppid(17, "TGT"), nullptr);

  MemSigManager names;
  auto unnamed = ticket(1, "x");
  unnamed->sigName.reset();
  names.addSig(unnamed);
  names.addSig(nullptr);
  EXPECT_TRUE(names.sigDict.empty());
  EXPECT_EQ(MemAppidSig(5), MemAppidSig(5));
  EXPECT_EQ(std::hash<MemAppidSig>()(MemAppidSig(5)), 5u);
}

// The sig file's content (without its cipher): all users' stores under "%u".
TEST(MemUserAppidSigArchive, RoundTripThroughAFileWithAndWithoutOptionalFields) {
  kuile::test::TempHome home;
  platform::ScopedManualClock clock(at(777));
  auto full = std::make_shared<MemUserAppidSig>(1, 2, 3);
  full->setUserUin(10001);
  full->userInfo()->setSNickName("one");
  full->userInfo()->setSFaceUrl("http://face/1");
  auto described = ticket(16, "TGT", 9);
  described->sigDesc = "remembered";
  described->dwSigTime = 123;
  described->dwValidTime = 456;
  full->setSig(described);
  full->setOpenSig(ticket(100, "100"));
  full->setSKeySig(ticket(16, "game.example"));
  full->setPriority(3, 600, 16);
  auto bare = std::make_shared<MemUserAppidSig>();
  bare->setUserUin(10002);
  bare->setSig(ticket(17, "ST"));

  platform::ArchivedObject::Dictionary users{{"10001", platform::ArchivedObject(full)},
                                             {"10002", platform::ArchivedObject(bare)}};
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(users));
  ASSERT_TRUE(data) << data.error;
  const auto path = platform::AppFolders::library() / "tickets";
  ASSERT_TRUE(platform::writeFileAtomically(path, *data, platform::FileProtection::OwnerOnly));
  auto bytes = platform::readFile(path);
  ASSERT_TRUE(bytes);

  auto back = platform::KeyedUnarchiver::unarchivedObject(*bytes, MemUserAppidSig::archiveClasses());
  ASSERT_TRUE(back) << back.error;
  ASSERT_NE(back->dictionary(), nullptr);
  auto one = back->dictionary()->at("10001").objectAs<MemUserAppidSig>();
  auto two = back->dictionary()->at("10002").objectAs<MemUserAppidSig>();
  ASSERT_TRUE(one && two);

  EXPECT_EQ(one->userUin(), 10001u);
  EXPECT_EQ(one->userInfo()->sFaceUrl(), "http://face/1");
  auto tgt = one->sigByAppid(16, "TGT");
  ASSERT_NE(tgt, nullptr);
  EXPECT_EQ(tgt->sig, described->sig);
  EXPECT_EQ(tgt->sigKey, described->sigKey);
  EXPECT_EQ(tgt->sigDesc, "remembered");
  EXPECT_EQ(tgt->dwSigTime, 123u);
  EXPECT_EQ(tgt->dwValidTime, 456u);
  EXPECT_NE(one->openSigByAppid(100), nullptr);
  EXPECT_NE(one->skeySigByDomain("game.example"), nullptr);
  const auto& entry = one->userSigList()->appidSigDic.at("16");
  EXPECT_EQ(entry->dwPriority, 3u);
  EXPECT_EQ(entry->dwTime, 777u);
  EXPECT_EQ(entry->dwExpTime, 600u);
  EXPECT_EQ(one->topPriorityAppid(), 16u);

  EXPECT_EQ(two->userInfo()->sFaceUrl(), std::nullopt);
  auto st = two->sigByAppid(17, "ST");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->sigDesc, std::nullopt);
}

TEST(MemUserAppidSigArchive, ANumberOutOfRangeIsNeverCutToThirtyTwoBits) {
  // A ticket written by hand, as a damaged or foreign archive could hold it.
  class RawSig : public platform::Archivable {
   public:
    explicit RawSig(int64_t appid) : appid_(appid) {}
    std::string className() const override { return "MemSig"; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override {
      coder.encodeObject(std::string("n"), "sigName");
      coder.encodeInt(appid_, "dwAppid");
    }
    bool initWithCoder(platform::KeyedUnarchiver&) override { return false; }
    int64_t appid_;
  };
  for (const int64_t appid : {int64_t{16}, int64_t{0xFFFFFFFF}, int64_t{1} << 32, int64_t{-1}}) {
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(std::make_shared<RawSig>(appid));
    ASSERT_TRUE(data) << data.error;
    auto back = platform::KeyedUnarchiver::unarchivedObject(*data, MemUserAppidSig::archiveClasses());
    auto sig = back ? back->objectAs<MemSig>() : nullptr;
    if (appid >= 0 && appid <= 0xFFFFFFFF) {
      ASSERT_NE(sig, nullptr) << appid;
      EXPECT_EQ(sig->dwAppid, static_cast<uint32_t>(appid));
      EXPECT_EQ(sig->sigName, "n");
    } else {
      EXPECT_EQ(sig, nullptr) << appid;
    }
  }
}

}  // namespace
}  // namespace sorvel
