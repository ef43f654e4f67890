/*
 * Checks the JSON text that analytics events produce, member by member and, for the golden rows,
 * byte for byte. The fixture puts fixed values into the shared KwdConfig, make() stamps each event
 * with a fixed time and session, and parsed() and expected() turn actual and wanted text into Json
 * values that can be compared. Members such as "ch", "mid" and "ut" come from shared singletons
 * when the event is serialised, so several tests change a singleton and serialise the same event
 * again. The last two tests need no fixture: they cover the object writer and the speed-test
 * record alone.
 */
#include "tests/analytics/AnalyticsFixture.h"

namespace kuile::test {
namespace {

using platform::Json;

class KwdEventTest : public AnalyticsTest {
 protected:
  // The base SetUp runs first; the settings made here go on top of its state. The expected texts
  // below repeat these values, so a change here has to be made there too.
  void SetUp() override {
    AnalyticsTest::SetUp();
    platform::DeviceOverrides o;
    // With no current network, the session event's "wf" text carries "Not Found" for both of its
    // members.
    o.currentWifiNetwork.setAbsent();
    platform::Device::setOverridesForTesting(o);
    auto& c = KwdConfig::getInstance();
    c.setAppkey("APPKEY");
    c.setJy("jy-acc");
    c.setAccount("acc-1");
    // 200 does not fit in a signed byte and becomes 200 - 256 = -56, which is the "t" the account
    // row expects.
    c.setAccountType(static_cast<int8_t>(200));
    c.setAccountExt("ext");
    c.setSp("[]");
    c.setOp("46000");
    c.setCn("WIFI");
  }

  // Time and session are the constants that expected() writes as "ts" and "si"; change them
  // together.
  template <class E>
  static std::shared_ptr<E> make() {
    auto e = std::make_shared<E>();
    e->ts = 1700000000;
    e->sid = 7;
    return e;
  }

  // The event's object, with "errkv" read from its text so it compares as JSON too.
  static Json parsed(KwdEvent& e, bool advance = false) {
    auto j = Json::tryParse(e.toJsonString(advance));
    EXPECT_TRUE(j);
    // An ASSERT_ macro returns without a value and cannot be used in a function with a result, so
    // a failed parse is recorded with EXPECT_ and a null Json goes back to the caller.
    if (!j) return {};
    if (auto* o = j->asObject(); o && o->count("errkv") && o->at("errkv").isString()) {
      auto inner = Json::tryParse(*o->at("errkv").asString());
      EXPECT_TRUE(inner);
      (*o)["errkv"] = inner ? *inner : Json();
    }
    return *j;
  }

  // Builds the wanted object from the members that most kinds share plus "own", a member list
  // without its braces. An empty "own" adds no comma, which would break the parse. "idx" is fixed
  // at 1, so this fits only events serialised before anything has advanced the index.
  static Json expected(const std::string& own, int et) {
    const std::string common = R"("ts":1700000000,"si":7,"idx":1,"sv":"1.4.1","ut":0,"ch":"appstore","av":"2.1.0",)"
                               R"("ui":"DEV-1","mid":"none","ifv":"IFV-1","ky":"APPKEY","et":)" +
                               std::to_string(et);
    auto j = Json::tryParse("{" + common + (own.empty() ? "" : "," + own) + "}");
    EXPECT_TRUE(j) << own;
    return j ? *j : Json();
  }
};

TEST_F(KwdEventTest, GoldenJsonOfEveryKind) {
  auto page = make<KwdPageView>();
  page->page = "Home";
  // A referrer equal to the page itself is written as "-"; MembersThatDependOnTheirValues covers a
  // different referrer and an unset one.
  page->refer = "Home";
  page->duration = 12;

  auto session = make<KwdSessionEnv>();

  auto error = make<KwdErrorEvent>();
  error->error = "boom\nline2";
  error->attr = 1;
  error->processName = "kuile";
  // Both amounts are set as texts but appear as the numbers 512 and 2048 inside "errkv".
  error->availableMemory = "512";
  error->freeDiskSpace = "2048";

  auto custom = make<KwdCustomEvent>();
  custom->eventID = "buy";
  custom->args = Json::Array{"a", 1};
  custom->kvs = Json::Object{{"k", "v"}};
  custom->duration = 5;

  auto addition = make<KwdAdditionEvent>();
  auto account = make<KwdAccountEvent>();

  auto monitor = make<KwdMonitorStatEvent>();
  monitor->stat = std::make_shared<KwdAppMonitorStat>();
  monitor->stat->interface = "login";
  monitor->stat->requestPackageSize = 10;
  monitor->stat->responsePackageSize = 20;
  monitor->stat->returnCode = -1;
  monitor->stat->resultType = 2;
  // A sampling of 0 is sent as "sp":1, and serialising also changes the record, as the check after
  // the loop shows.
  monitor->stat->sampling = 0;
  // This is 2^32 + 5. Only the low 32 bits reach the text, hence "tm":5 in the expected row.
  monitor->stat->consumedMilliseconds = 4294967301ull;

  auto game = make<KwdGameUserEvent>();
  game->uid = "g1";
  game->world = "w";
  game->level = "9";

  auto speed = make<KwdTestSpeedEvent>();
  speed->sp = KwdConfig::getInstance().sp();
  speed->op = KwdConfig::getInstance().op();
  speed->cn = KwdConfig::getInstance().cn();

  // The second argument of expected() is the kind's "et" code. The session row is spelled out in
  // full because that event keeps "sv", "av" and "ch" inside "ev" instead of beside the other
  // common members.
  struct Row {
    const char* kind;
    std::shared_ptr<KwdEvent> event;
    Json want;
  } rows[] = {
      {"page view", page, expected(R"("pi":"Home","du":12,"rf":"-")", 1)},
      {"session env", session,
       *Json::tryParse(R"({"ts":1700000000,"si":7,"idx":1,"ui":"DEV-1","mid":"none","ifv":"IFV-1",
          "et":2,"ky":"APPKEY","ut":0,"cfg":{"1":{},"2":{}},
          "ev":{"pl":"iPhone OS","tz":"Asia/Shanghai","ov":"9.0","av":"2.1.0","os":2,"sv":"1.4.1","lg":"en",
                "sr":"640x1136","op":"46000","md":"iPhone5,2","mf":"iPhone",
                "wf":"{\"bs\":\"Not Found\",\"ss\":\"Not Found\"}","ch":"appstore","cn":"WIFI"}})")},
      {"error", error,
       expected(R"("er":"boom\nline2","ea":1,"ut":0,"errkv":{"pl":"iPhone OS","tz":"Asia/Shanghai",
          "ov":"9.0","av":"2.1.0","os":2,"sv":"1.4.1","lg":"en","sr":"640x1136","op":"46000","md":"iPhone5,2",
          "mf":"iPhone","ch":"appstore","cn":"WIFI","ui":"DEV-1","jy":"jy-acc","pcn":"kuile","fram":512,"from":2048})",
                3)},
      {"custom", custom, expected(R"("ei":"buy","ar":["a",1],"kv":{"k":"v"},"du":5)", 1000)},
      {"addition", addition, expected(R"("jy":"jy-acc")", 1001)},
      {"account", account, expected(R"("acc":{"a":"acc-1","t":-56,"e":"ext"},"jy":"acc-1")", 1001)},
      {"monitor", monitor,
       expected(R"("na":"login","rq":10,"rp":20,"tm":5,"rc":-1,"sp":1,"rt":2,"op":"46000","cn":"WIFI")", 1002)},
      {"game user", game, expected(R"("gid":"g1","wod":"w","lev":"9")", 1003)},
      {"speed test", speed, expected(R"("sp":"[]","op":"46000","cn":"WIFI")", 1004)},
  };
  // None of the rows advances the index, so the order of the rows does not matter and each one
  // shows "idx":1.
  for (auto& row : rows) {
    // Byte for byte: members in key order, "errkv" as the text of its object.
    Json want = row.want;
    if (auto* o = want.asObject(); o && o->count("errkv")) (*o)["errkv"] = o->at("errkv").dump();
    EXPECT_EQ(row.event->toJsonString(false), want.dump()) << row.kind;
  }
  // The monitor record itself now samples 1.
  EXPECT_EQ(monitor->stat->sampling, 1u);
}

TEST_F(KwdEventTest, MembersThatDependOnTheirValues) {
  auto page = make<KwdPageView>();
  page->page = "A";
  EXPECT_EQ(parsed(*page).find("rf"), nullptr);
  page->refer = "B";
  EXPECT_EQ(*parsed(*page).find("rf"), Json("B"));

  std::string lines;
  // The last line gets no line break, so the text has 150 lines and 149 breaks.
  for (int i = 0; i < 150; ++i) lines += "line" + std::to_string(i) + (i < 149 ? "\n" : "");
  auto error = make<KwdErrorEvent>();
  error->error = lines;
  const std::string er = *parsed(*error).find("er")->asString();
  // 99 breaks separate 100 lines, line0 to line99: the cut keeps the start of the text and leaves
  // no break at its end.
  EXPECT_EQ(std::count(er.begin(), er.end(), '\n'), 99);
  EXPECT_EQ(er.substr(er.rfind('\n') + 1), "line99");
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "l\n";
  error->error = hundred;  // 101 parts, the last empty: cut to the first 100
  // The hundredth break goes together with the empty part behind it, so 200 characters become 199.
  EXPECT_EQ(*parsed(*error).find("er")->asString(), hundred.substr(0, hundred.size() - 1));
  error->error = "short\ntext";
  EXPECT_EQ(*parsed(*error).find("er"), Json("short\ntext"));

  auto custom = make<KwdCustomEvent>();
  custom->eventID = "e";
  EXPECT_EQ(parsed(*custom).find("du"), nullptr);
  EXPECT_EQ(parsed(*custom).find("ar"), nullptr);

  // A record with nothing filled in adds no members of its own, and its sampling stays 0. The
  // filled record in the golden test is raised to 1 instead.
  auto monitor = make<KwdMonitorStatEvent>();
  monitor->stat = std::make_shared<KwdAppMonitorStat>();
  Json common = parsed(*monitor);
  EXPECT_EQ(common.find("na"), nullptr);
  EXPECT_EQ(common.find("sp"), nullptr);
  EXPECT_EQ(monitor->stat->sampling, 0u);

  // Without a channel or key "ch" and "ky" go; a push token fills "mid"; a key of the event wins.
  KwdConfig::getInstance().setChannel(std::nullopt);
  KwdConfig::getInstance().setPushDeviceToken("tok");
  custom->appkey = "OWN";
  Json j = parsed(*custom);
  EXPECT_EQ(j.find("ch"), nullptr);
  EXPECT_EQ(*j.find("mid"), Json("tok"));
  EXPECT_EQ(*j.find("ky"), Json("OWN"));
  KwdConfig::getInstance().setAppkey(std::nullopt);
  // Both sources of "ky" have to be empty before the member goes; the event's own key would still
  // supply it.
  custom->appkey.reset();
  EXPECT_EQ(parsed(*custom).find("ky"), nullptr);
}

TEST_F(KwdEventTest, SessionEnvCarriesConfigVersionsAndJailbreakMark) {
  auto env = fixedEnv();
  env.jailbroken = true;
  // Without a carrier code "op" is left out, and the offline override below does the same for
  // "cn".
  env.mccmnc.reset();
  KwdHelper::getInstance().setEnvForTesting(env);
  platform::Reachability::setOverrideForTesting(platform::ReachabilityOverride::offline());
  auto* holder = KwdDataConfigHolder::initSingleton(nullptr);
  // Version 7 of config 1 appears as "1":{"v":7}. Config 2 has not been set and still appears, as
  // an empty object.
  holder->setConfig({1, R"({"rs":3})", "m", 7});
  auto session = make<KwdSessionEnv>();
  Json j = parsed(*session);
  EXPECT_EQ(*j.find("jb"), Json(1));
  EXPECT_EQ(j.find("cfg")->dump(), R"({"1":{"v":7},"2":{}})");
  EXPECT_EQ(j.find("ev")->find("op"), nullptr);
  EXPECT_EQ(j.find("ev")->find("cn"), nullptr);
  // These three belong to "ev" in this kind of event, so they must not show up at the top level as
  // well.
  EXPECT_EQ(j.find("sv"), nullptr);
  EXPECT_EQ(j.find("av"), nullptr);
  EXPECT_EQ(j.find("ch"), nullptr);
}

TEST_F(KwdEventTest, UserTypeComesFromTheHeldRecordWithoutLoading) {
  auto custom = make<KwdCustomEvent>();
  custom->eventID = "e";
  // Serialising on the store's own queue never waits for it.
  std::string text;
  // The lambda can write to the local text because sync returns only after it has run.
  KwdStore::getInstance().queue()->sync([&] { text = custom->toJsonString(false); });
  EXPECT_EQ(*Json::tryParse(text)->find("ut"), Json(0));
  ASSERT_TRUE(KwdHelper::getInstance().getUser());  // made with the current app version
  auto env = fixedEnv();
  env.app_version = "9.9";
  KwdHelper::getInstance().setEnvForTesting(env);
  // The record was made under the earlier version. Loading it again under 9.9 applies the version
  // rule, which adds 2 to type 0.
  ASSERT_TRUE(KwdHelper::getInstance().getUser());
  EXPECT_EQ(*parsed(*custom).find("ut"), Json(2));
}

TEST_F(KwdEventTest, EventIndexAdvancesOnlyWhenAsked) {
  auto a = make<KwdCustomEvent>();
  a->eventID = "a";
  EXPECT_EQ(*parsed(*a, false).find("idx"), Json(1));
  // The index moves before it is written: from 1, the first advancing call writes 2 and the next
  // writes 3. Calls that do not advance repeat the current value.
  EXPECT_EQ(*parsed(*a, true).find("idx"), Json(2));
  EXPECT_EQ(*parsed(*a, true).find("idx"), Json(3));
  EXPECT_EQ(*parsed(*a, false).find("idx"), Json(3));
  EXPECT_EQ(KwdEventIndex(), 3u);
}

TEST_F(KwdEventTest, CommonMembersFollowEveryChangeOnEveryThread) {
  auto custom = make<KwdCustomEvent>();
  custom->eventID = "e";
  // Serialises on the store's queue and returns the Json by value. The pointers that find() gives
  // below point into that temporary, so they must be used within the same expression.
  auto onStoreQueue = [&] {
    std::string text;
    KwdStore::getInstance().queue()->sync([&] { text = custom->toJsonString(false); });
    return *Json::tryParse(text);
  };
  // Both threads have rendered the members once before the changes.
  EXPECT_EQ(*parsed(*custom).find("ch"), Json("appstore"));
  EXPECT_EQ(*onStoreQueue().find("ch"), Json("appstore"));
  // The changes pile up, since nothing is undone between rows. Each row is checked both on the
  // test's thread and on the store's queue, so a rendering kept from before the change would fail
  // in either place.
  struct Change {
    const char* what;
    std::function<void()> make;
    const char* key;
    Json want;
  } changes[] = {
      {"channel", [] { KwdConfig::getInstance().setChannel("beta"); }, "ch", Json("beta")},
      {"push token", [] { KwdConfig::getInstance().setPushDeviceToken("tok"); }, "mid", Json("tok")},
      {"customer id", [] { KwdConfig::getInstance().setCustomerUserID("c1"); }, "cui", Json("c1")},
      {"app key", [] { KwdConfig::getInstance().setAppkey("KEY2"); }, "ky", Json("KEY2")},
      {"environment",
       [] {
         auto env = fixedEnv();
         env.app_version = "3.0";
         KwdHelper::getInstance().setEnvForTesting(env);
       },
       "av", Json("3.0")},
      {"user type",
       [] {
         // The first call loads the user under version 3.0, left by the row before. The second
         // sees 3.1 and adds 2, giving "ut":2. A failed ASSERT here leaves only this lambda, not
         // the test.
         ASSERT_TRUE(KwdHelper::getInstance().getUser());
         auto env = fixedEnv();
         env.app_version = "3.1";
         KwdHelper::getInstance().setEnvForTesting(env);
         ASSERT_TRUE(KwdHelper::getInstance().getUser());
       },
       "ut", Json(2)},
  };
  for (const auto& c : changes) {
    c.make();
    EXPECT_EQ(*parsed(*custom).find(c.key), c.want) << c.what;
    EXPECT_EQ(*onStoreQueue().find(c.key), c.want) << c.what;
  }
}

TEST(KwdJsonObjectWriter, WritesValuesAsThePlatformAndMembersInKeyOrder) {
  // The values sit at the edges of number and text output: the largest unsigned 64-bit number, a
  // very large double, and a string with quotes, a backslash, "</", control characters and
  // multi-byte UTF-8. The writer has to match dump() on each, because the golden test compares
  // whole texts.
  const Json values[] = {
      Json(),
      Json(true),
      Json(false),
      Json(-7),
      Json(uint64_t{18446744073709551615ull}),
      Json(1.5),
      Json(1e300),
      Json("q\"b\\s</t\n\x01\xE2\x80\xA8\xE4\xB8\xAD"),
      Json(Json::Array{1, "x", Json::Object{{"k", Json::Array{}}}}),
      Json(Json::Object{{"z", 1}, {"a/b", Json::Object{}}, {"<", "</"}}),
  };
  for (const auto& v : values) {
    KwdJsonObjectWriter w;
    w.value("kv", v);
    EXPECT_EQ(w.str(), "{\"kv\":" + v.dump() + "}") << v.dump();
  }
  // Put out of order, one key twice (the later wins), a value beyond the writer's own room.
  const std::string big(2000, 'y');
  KwdJsonObjectWriter inner;
  inner.number("t", -56);
  inner.text("a", "acc");
  // The members are put as ut, er, acc, ut, a and must come out as a, acc, er, ut. "a" sorts
  // before "acc" as its prefix, and an empty text is still written.
  KwdJsonObjectWriter w;
  w.number("ut", 1);
  w.text("er", big);
  w.object("acc", inner);
  w.number("ut", 2);
  w.text("a", "");
  EXPECT_EQ(w.str(), R"({"a":"","acc":{"a":"acc","t":-56},"er":")" + big + R"(","ut":2})");
  EXPECT_EQ(KwdJsonObjectWriter().str(), "{}");
}

TEST(KwdTestSpeedRecord, MembersOnlyWhenSet) {
  KwdTestSpeed t;
  t.dm = "a";
  t.pt = 81;
  t.st = -1;
  EXPECT_EQ(t.toJsonString(), R"({"dm":"a","pt":81,"st":-1})");
  // The description names the unset fields as (null), while the JSON text leaves them out.
  EXPECT_EQ(t.description(), "KwdTestSpeed info is dm:a , pt:81 , rip:(null) , st:-1 , ts:(null) , tm:(null) ");
}

}  // namespace
}  // namespace kuile::test
