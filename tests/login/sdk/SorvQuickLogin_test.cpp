// Quick login between apps: the parameter parsing, the URLs and the blob, and the requester's
// reading of answers (made with the test side's own codec) as a table.

#include "login/sdk/SorvQuickLogin.h"

#include <gtest/gtest.h>

#include "login/core/SorvUserInfo.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdk_v2.h"
#include "platform/device/BundleInfo.h"
#include "platform/urls/AppUrls.h"
#include "tests/login/sdk/SdkFixture.h"
#include "tests/support/login/LoginFrame.h"
#include "tests/support/login/QuickLoginCodec.h"
#include "tests/support/login/TlvList.h"

namespace sorvel::test {
namespace {

using kuile::test::tlvBytes;

// Pairs are read after the first ";", and a value ends at its own second "=". That is why
// "1;more=2" comes back as "1;more" and "QUJD==" as "QUJD". Percent escapes are decoded, and a
// value that is broken or not valid UTF-8 drops its whole pair, as does a name without "=".
TEST(SorvQuickLoginFormat, ParameterParsing) {
  struct Row {
    const char* url;
    std::map<std::string, std::string> expected;
  };
  const Row rows[] = {
      {"abc://localhost/path;action=2", {{"action", "2"}}},
      {"abc://localhost/path;data=QUJD==&x=1", {{"data", "QUJD"}, {"x", "1"}}},  // padding dropped
      {"abc://localhost/path;data=a+b/c", {{"data", "a+b/c"}}},                  // "+" kept
      {"abc://localhost/path;n=%E4%BD%A0&bad=%FF&broken=%4", {{"n", "\xE4\xBD\xA0"}}},
      {"abc://localhost/path;alone&k=v", {{"k", "v"}}},
      {"abc://localhost/path", {}},
      {"abc://QLogin/x/path;appid=1;more=2", {{"appid", "1;more"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(SorvQuickLogin::parseParameters(r.url), r.expected);
  }
}

TEST(SorvQuickLoginFormat, UrlsAndBlob) {
  EXPECT_EQ(SorvQuickLogin::cancelUrl("abc"), "abc://localhost/path;action=2");
  EXPECT_EQ(SorvQuickLogin::requestUrl("sorvellumova", "abc", 1, 2, "KEY", 5, "1.0"),
            "sorvellumova://QLogin/abc/path;appid=1&subappid=2&scheme=abc&key=KEY&ssover=5&appver=1.0");
  // The data value goes in as it is, with "+", "/" and "=" unescaped. This fits the parser, which
  // keeps "+" and drops the padding.
  EXPECT_EQ(SorvQuickLogin::successUrl("abc", 1, "a+/="),
            "abc://localhost/path;action=1&result=0&quicktype=1&data=a+/=");
  // Escaping works on the UTF-8 bytes, so one accented letter becomes two escapes.
  EXPECT_EQ(SorvQuickLogin::percentEscaped("a b\xC3\xA9"), "a%20b%C3%A9");
  EXPECT_FALSE(SorvQuickLogin::providerScheme(3));

  const std::vector<uint8_t> block(40, 0x11), guid(16, 0x22);
  const auto blob = SorvQuickLogin::answerBlob(10001, 7, block, guid);
  // 82 is the 2-byte count, 58 bytes of account item and 22 of GUID item. The account item is a
  // 4-byte header plus 8 + 4 + 2 + 40 = 54, the length checked below; the GUID item is a 4-byte
  // header, a 2-byte size and 16 bytes.
  ASSERT_EQ(blob.size(), 82u);
  auto read = kuile::test::testReadAnswerBlob(blob);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->accountItemLength, 54);
  EXPECT_EQ(read->account->uin, 10001u);
  EXPECT_EQ(read->account->block, block);
  EXPECT_EQ(read->guid, guid);
}

// Both envelopes open with the matching private key; a short final block is refused.
TEST(SorvQuickLoginFormat, EnvelopesOfBothQuickTypes) {
  kuile::test::TempHome home;
  const std::vector<uint8_t> blob(300, 0x5A);
  const auto requester = kuile::test::TestRsaKey::generate();
  auto sealed = SorvQuickLogin::seal(blob, 1, requester.publicSpkiBase64());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(kuile::test::testOpenAnswer(*sealed, requester), blob);
  // An unknown quick type is refused even with a good key, and type 1 is refused when the key text
  // cannot be read.
  EXPECT_FALSE(SorvQuickLogin::seal(blob, 3, requester.publicSpkiBase64()));
  EXPECT_FALSE(SorvQuickLogin::seal(blob, 1, "not a key"));

  OpenSSLRSAWrapper rsa(home.home() / "rsa");
  auto builtIn = SorvQuickLogin::seal(blob, 2, "");
  ASSERT_TRUE(builtIn);
  EXPECT_EQ(SorvQuickLogin::open(*builtIn, 2, rsa), blob);
  // The byte is cut from the decoded data, which is then encoded again. The Base64 text stays
  // valid, so the refusal comes from the incomplete RSA block.
  auto raw = kuile::test::testUnbase64(*builtIn);
  raw->resize(raw->size() - 1);
  EXPECT_FALSE(SorvQuickLogin::open(kuile::test::testBase64(*raw), 2, rsa));
}

TEST(SorvQuickLoginFormat, AdUrlsAndPartnerBuffer) {
  // The dots of the bundle name become path separators in the URLs.
  auto urls = SorvQuickLogin::getQuickLoginAdUrl(" 20002 ", "com.example.app");
  const std::string base = SorvQuickLoginSettings::current().imageCacheBaseUrl;
  EXPECT_EQ(urls["IconUrl"], base + "/sorvel/app/com/example/app/icon.png");
  EXPECT_EQ(urls["AdImgUrl"], base + "/sorvel/app/com/example/app/ad_img.png");
  EXPECT_EQ(urls["ProfileUrl"], base + "/sorvel/app/com/example/app/profile.js");
  auto settings = SorvQuickLoginSettings::current();
  // An account equal to testAccount is sent to the "test" folder instead of "app".
  settings.testAccount = "20002";
  settings.imageCacheBaseUrl = "http://img.test";
  SorvQuickLoginSettings::setCurrent(settings);
  EXPECT_EQ(SorvQuickLogin::getQuickLoginAdUrl("20002", "a.b")["IconUrl"], "http://img.test/sorvel/test/a/b/icon.png");
  // The settings are shared by the whole process, so the override is withdrawn here; left in
  // place, it would reach later tests.
  SorvQuickLoginSettings::setCurrent(std::nullopt);

  using B = std::vector<uint8_t>;
  // Item type 2 with length 12: an 8-byte number (0x4E22 is 20002), a 2-byte text length and the
  // two letters. All integers are big-endian.
  const B user = {0, 2, 0, 12, 0, 0, 0, 0, 0, 0, 0x4E, 0x22, 0, 2, 'A', 'n'};
  struct Row {
    const char* name;
    B bytes;
    int32_t code;
    uint32_t uin;
  };
  // Puts a 2-byte item count in front. The count is passed separately from the items, so a row can
  // claim a number that the bytes do not bear out.
  auto count = [](uint16_t n, B items) {
    B b{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    b.insert(b.end(), items.begin(), items.end());
    return b;
  };
  B unknownThenUser = {0, 9, 0, 3, 1, 2, 3};
  unknownThenUser.insert(unknownThenUser.end(), user.begin(), user.end());
  // A type 1 item carries a 4-byte result, here 5, which becomes the return value. The -1 rows
  // cannot be read: one byte is too short for the count, and an item claiming 40 bytes has only
  // one left.
  const Row rows[] = {
      {"user", count(1, user), 0, 20002},
      {"unknown item skipped by its length", count(2, unknownThenUser), 0, 20002},
      {"result 5", count(1, {0, 1, 0, 6, 0, 0, 0, 5, 0, 0}), 5, 0},
      {"empty", count(0, {}), 0, 0},
      {"short", {0}, -1, 0},
      {"item past the end", count(1, {0, 2, 0, 40, 0}), -1, 0},
      {"too long", count(1, B(2100, 0)), -1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh object for each row, so a number left by an earlier row cannot pass for this one's.
    SorvUserInfo info;
    EXPECT_EQ(SorvQuickLogin::getQuickLoginBuffInfo(kuile::test::testBase64(r.bytes), info), r.code);
    EXPECT_EQ(info.dwUserUin(), r.uin);
    if (r.uin != 0) {
      EXPECT_EQ(info.sNickName(), "An");
    }
  }
}

// Plays the provider for a requester under test. A request is sent, its key is taken from the URL
// in the messenger's inbox, and the test seals its own answer with that key and hands it to
// quickLoginResult_v2.
class QuickLoginAnswerTest : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    api = SorvSdk_v2::initWithBasicInfo_v2("1.0.0.0");
    ASSERT_TRUE(platform::AppUrls::registerSchemes("com.example.messenger", {SorvQuickLogin::kMessengerScheme}));
  }
  void TearDown() override {
    // Our reference goes before the base fixture takes down the surroundings the SDK object was
    // made in.
    api.reset();
    SdkTest::TearDown();
  }
  // A request of ours is waiting; the key it carried.
  std::string request() {
    // EXPECT is used because ASSERT needs a function that returns void. The inbox is emptied on
    // each call, so exactly one URL, this request's, should be there.
    EXPECT_TRUE(api->quickLogin_v2(0x2001, 1, "kuileapp", 1));
    auto urls = platform::AppUrls::takeInbox("com.example.messenger");
    EXPECT_EQ(urls.size(), 1u);
    return urls.empty() ? std::string() : kuile::test::testQuickParams(urls.back().url)["key"];
  }
  // Builds a type 1 item: number, application id, block size and block. The fixed fields take 8 +
  // 4 + 2 = 14 bytes. lengthDelta changes only the declared length, never the bytes, which makes
  // items that contradict themselves.
  static std::vector<uint8_t> accountItem(uint64_t uin, std::vector<uint8_t> block, int lengthDelta = 0) {
    std::vector<uint8_t> v;
    auto be = [&v](uint64_t x, int n) {
      for (int i = n - 1; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    be(1, 2);
    // A negative delta is converted to unsigned and wraps, but the sum wraps back, so -4 still
    // gives a length four smaller.
    be(block.size() + 14 + lengthDelta, 2);
    be(uin, 8);
    be(0x2001, 4);
    be(block.size(), 2);
    v.insert(v.end(), block.begin(), block.end());
    return v;
  }
  // The signature is looked up on the run queue, and onQueue returns only after the lookup has
  // filled in the result.
  bool remembered(uint64_t uin) {
    bool r = false;
    onQueue(api, [&] { r = api->globalSorvelSdk()->hasRememberPwdSig(std::to_string(uin)); });
    return r;
  }

  std::shared_ptr<SorvSdk_v2> api;
};

TEST_F(QuickLoginAnswerTest, AnswersAsTheRequesterReadsThem) {
  const std::vector<uint8_t> tickets = kuile::test::countedRecordList({tlvBytes(0x106, std::vector<uint8_t>(48, 1)),
                                                                       tlvBytes(0x10C, std::vector<uint8_t>(16, 2)),
                                                                       tlvBytes(0x16A, std::vector<uint8_t>(8, 3))});
  auto withCount = [](uint16_t count, std::vector<uint8_t> items) {
    std::vector<uint8_t> b{static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    b.insert(b.end(), items.begin(), items.end());
    return b;
  };
  // The record list claims more than the item holds: it must not be read from the next item.
  std::vector<uint8_t> overlong = accountItem(30003, tickets, -4);
  overlong.insert(overlong.end(), {0, 2, 0, 4, 0, 2, 0xAB, 0xCD});
  struct Row {
    const char* name;
    std::string params;  // before "data"
    std::optional<std::vector<uint8_t>> blob;
    int32_t code;
    uint64_t uin;
    bool stored;
  };
  // Code 17 marks an answer that could not be taken in full, yet what was read before the problem
  // counts: with count 2 and one item, the account is still reported and stored. A number above 32
  // bits is reported but not stored; cut to 32 bits, 0x100000001 would wrongly become account 1.
  const Row rows[] = {
      {"cancelled", "action=2", std::nullopt, 0, 0, false},
      {"provider's result", "action=1&result=7&quicktype=1", std::nullopt, 7, 0, false},
      {"no items", "action=1&result=0&quicktype=1", withCount(0, {}), 0, 0, false},
      {"one account", "action=1&result=0&quicktype=1", withCount(1, accountItem(30001, tickets)), 0, 30001, true},
      {"count 2, one item", "action=1&result=0&quicktype=1", withCount(2, accountItem(30002, tickets)), 17, 30002,
       true},
      {"item longer than its length", "action=1&result=0&quicktype=1", withCount(2, overlong), 17, 30003, false},
      {"number above 32 bits", "action=1&result=0&quicktype=1", withCount(1, accountItem(0x100000001ull, tickets)), 17,
       0x100000001ull, false},
      {"unknown quicktype", "action=1&result=0&quicktype=5", withCount(1, accountItem(30004, tickets)), 17, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row asks anew, so its answer is sealed to the key of the request then waiting.
    const std::string key = request();
    std::string url = "kuileapp://localhost/path;" + r.params;
    if (r.blob) {
      const auto sealed = kuile::test::testSealAnswer(*r.blob, key);
      ASSERT_TRUE(sealed);
      url += "&data=" + *sealed;
    }
    int32_t action = -1;
    // Starts at 99 so that rows expecting 0 prove the call writes the number even when there is no
    // account.
    uint64_t uin = 99;
    EXPECT_EQ(api->quickLoginResult_v2(url, &action, &uin), r.code);
    EXPECT_EQ(uin, r.uin);
    // The lookup is made only for numbers that fit in 32 bits; the larger one is checked by code
    // and number alone.
    if (r.uin != 0 && r.uin <= UINT32_MAX) {
      EXPECT_EQ(remembered(r.uin), r.stored);
    }
  }
}

TEST_F(QuickLoginAnswerTest, GuidItemReplacesADifferentDeviceGuid) {
  const auto before = sorvelPlatformInfo->guid();
  // The first pass sends the GUID already in use and expects it unchanged, the second a different
  // one that must take its place.
  for (const auto& guid : {before, std::vector<uint8_t>(16, 0x7E)}) {
    const std::string key = request();
    // One item of type 2. Its length covers the 2-byte size field as well, so a 16-byte GUID gives
    // 18.
    std::vector<uint8_t> blob{
        0, 1, 0, 2, 0, static_cast<uint8_t>(guid.size() + 2), 0, static_cast<uint8_t>(guid.size())};
    blob.insert(blob.end(), guid.begin(), guid.end());
    const auto sealed = kuile::test::testSealAnswer(blob, key);
    ASSERT_TRUE(sealed);
    int32_t action = 0;
    uint64_t uin = 0;
    ASSERT_EQ(api->quickLoginResult_v2("kuileapp://localhost/path;action=1&result=0&quicktype=1&data=" + *sealed,
                                       &action, &uin),
              0);
    EXPECT_EQ(sorvelPlatformInfo->guid(), guid);
  }
}

// Two tests of one process, each with its home: the second's request is noted, and its key pair
// kept, under its own home, not under the first one's (removed with its test).
TEST(QuickLoginTestHomes, EachTestAsksUnderItsOwnHome) {
  // Opens the fixture's protected members so that one test can run two fixtures by hand, one after
  // the other.
  struct OneTest : QuickLoginAnswerTest {
    using QuickLoginAnswerTest::api;
    using QuickLoginAnswerTest::home;
    using QuickLoginAnswerTest::request;
    using QuickLoginAnswerTest::SetUp;
    using QuickLoginAnswerTest::TearDown;
    // Needed because the base declares it pure virtual; the work is done in the loop below.
    void TestBody() override {}
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    OneTest test;
    test.SetUp();
    // A failed ASSERT inside SetUp only leaves SetUp, so the failure has to be asked for here.
    // TearDown runs in either case.
    if (!HasFatalFailure()) {
      EXPECT_FALSE(test.request().empty());
      const auto pending = test.api->globalSorvelSdk()->quickLoginPendingPath();
      // rfind at position 0 tests for a prefix. The added "/" keeps a home whose name merely
      // begins with the same characters from matching.
      EXPECT_EQ(pending.string().rfind(test.home.home().string() + "/", 0), 0u) << pending;
    }
    test.TearDown();
  }
}

}  // namespace
}  // namespace sorvel::test
