// Messages to URLs and back: the outgoing forms and their limits, the incoming forms, the URL
// decoder and the bridge's base64.

#include "bridges/messenger/JyApiConverter.h"

#include "bridges/messenger/JyApiDatastore.h"
#include "platform/log/SystemLog.h"
#include "tests/bridges/messenger/MessengerFixture.h"

using namespace jyapi;
using namespace messenger_test;
using platform::ArchivedObject;

namespace {

// Turns messages into app URLs with urlWithMessage, takes those URLs apart again with
// JyApiURLDecoder and compares the query items; incoming URLs go the other way through
// messageWithUrl. The fixture sets the scheme in the shared datastore before a test body runs,
// because the converter hands it out as callback_name. Pictures and mixed content also pass
// through the datastore's large data, so in those tests the order of calls matters. The decoder
// leaves percent escapes in place, so expected values are written escaped, while base64 values are
// decoded in the test. The decoder and base64 tests need no shared state and run without the
// fixture.
class JyApiConverterTest : public MessengerTest {
 protected:
  void SetUp() override {
    MessengerTest::SetUp();
    JyApiDatastore::instance().scheme = "JY0A0B0C0D";
  }
  // When no decoder comes back the result is an empty map, so a failed conversion looks like a URL
  // without keys. Tests that need the URL itself therefore assert it first.
  static QueryItems query(const OptUrl& url) {
    auto d = JyApiURLDecoder::decoderWithUrl(url);
    return d ? d->queryItem : QueryItems{};
  }
  // The result is dereferenced unchecked, so this suits only text that is known to encode.
  static std::string b64(const std::string& s) { return *base64EncodedStringWithUTF8String(s); }
};

TEST_F(JyApiConverterTest, TextLimitCountsUtf16Units) {
  // "𝄞" is one character of two UTF-16 units.
  std::string ok, tooLong;
  // 768 characters of two units make 1536 units, which is accepted. The extra "a" brings the text
  // to 1537, which is refused.
  for (int i = 0; i < 768; ++i) ok += "𝄞";
  tooLong = ok + "a";
  auto url =
      JyApiMessageAndUrlConverter::urlWithMessage(JyApiMessage::messageWithObject(JyApiTextObject::objectWithText(ok)));
  ASSERT_TRUE(url);
  auto q = query(url);
  EXPECT_EQ(q["file_type"], "text");
  EXPECT_EQ(*UTF8StringWithBase64String(q["file_data"]), ok);
  EXPECT_EQ(q["callback_name"], "JY0A0B0C0D");
  // A message built without a type gets type 5, and that type is written as shareType 0.
  EXPECT_EQ(q["shareType"], "0");
  EXPECT_FALSE(q.contains("cflag"));
  // The capture has to exist before the refused call: the caller just gets an empty URL, and the
  // reason appears in the log alone.
  platform::SystemLogCapture log;
  EXPECT_FALSE(JyApiMessageAndUrlConverter::urlWithMessage(
      JyApiMessage::messageWithObject(JyApiTextObject::objectWithText(tooLong))));
  EXPECT_NE(log.text().find("param error: text is too long"), std::string::npos);
}

// The steps build on one another: the image fills the large data, the refused link must leave it
// as it is, and the accepted audio link must empty it.
TEST_F(JyApiConverterTest, LinkFormsAndLargeData) {
  auto& store = JyApiDatastore::instance();
  auto image = JyApiExtendObject::objectWithData<JyApiImageObject>(Bytes{1, 2, 3}, Bytes{4}, "img", std::nullopt);
  auto u = JyApiMessageAndUrlConverter::urlWithMessage(JyApiMessage::messageWithObject(image));
  ASSERT_TRUE(u);
  EXPECT_EQ(query(u)["file_type"], "img");
  EXPECT_EQ(query(u)["objectlocation"], "pasteboard");
  // The image was given two byte fields, its data and its preview, and two entries are stored. The
  // query only tells the receiver to look on the pasteboard.
  EXPECT_EQ(store.getApiLargeData()->size(), 2u);

  // A refused link leaves the large data alone; an accepted one without preview empties it.
  auto bad =
      JyApiURLObject::objectWithURL(platform::Url::parse("http://a.example/x"), std::nullopt, "d", std::nullopt, 0);
  // The title is what is missing here; the last link of this test has a title but no description
  // and still gets a URL.
  EXPECT_FALSE(JyApiMessageAndUrlConverter::urlWithMessage(JyApiMessage::messageWithObject(bad)));
  EXPECT_EQ(store.getApiLargeData()->size(), 2u);
  auto audio = JyApiAudioObject::objectWithURL(platform::Url::parse("http://a.example/x"), "t", "d", std::nullopt);
  // The stream address is a second URL next to the page address. Both are base64 in the query, so
  // their own ":" and "/" cannot disturb it.
  audio->flashURL = platform::Url::parse("http://a.example/s.mp3");
  u = JyApiMessageAndUrlConverter::urlWithMessage(JyApiMessage::messageWithObject(audio));
  ASSERT_TRUE(u);
  EXPECT_TRUE(store.getApiLargeData()->empty());
  auto q = query(u);
  EXPECT_EQ(q["file_type"], "audio");
  EXPECT_EQ(*UTF8StringWithBase64String(q["flashurl"]), "http://a.example/s.mp3");
  EXPECT_EQ(*UTF8StringWithBase64String(q["url"]), "http://a.example/x");

  // Target type 7 has no file_type of its own. The link is still sent, labelled "unknown", instead
  // of being refused.
  auto odd =
      JyApiURLObject::objectWithURL(platform::Url::parse("http://a.example/x"), "t", std::nullopt, std::nullopt, 7);
  EXPECT_EQ(query(JyApiMessageAndUrlConverter::urlWithMessage(JyApiMessage::messageWithObject(odd)))["file_type"],
            "unknown");
}

TEST_F(JyApiConverterTest, MessageTypesAndEscaping) {
  // A null pointer in a column means the key must be absent, which differs from an empty value.
  // Types 5 and 7 set shareType, type 4 sets messagetype, and type 2 sets neither.
  struct Case {
    uint32_t type;
    const char* shareType;
    const char* messagetype;
  } cases[] = {{5, "0", nullptr}, {7, "1", nullptr}, {4, nullptr, "responsefromapp"}, {2, nullptr, nullptr}};
  for (const auto& c : cases) {
    auto o = JyApiTextObject::objectWithText("a b+c=");
    auto url = JyApiMessageAndUrlConverter::urlWithMessage(JyApiMessage::messageWithObject(o, c.type));
    ASSERT_TRUE(url);
    const auto& text = url->absoluteString();
    // Items are joined with "&", and none may be left hanging after the last one.
    EXPECT_NE(text.back(), '&');
    auto q = query(url);
    EXPECT_EQ(q.contains("shareType"), c.shareType != nullptr);
    if (c.shareType) {
      EXPECT_EQ(q["shareType"], c.shareType);
    }
    EXPECT_EQ(q.contains("messagetype"), c.messagetype != nullptr);
  }
  // Plain values cannot split the query; spaces become %20; base64 keeps "+" and "=".
  JyApiDatastore::instance().openId = "id&callback_name=evil";
  auto pay = JyApiPayObject::objectWithOrderNo("o#1", "k=v&k2=v 2");
  auto url = JyApiMessageAndUrlConverter::urlWithMessage(JyApiMessage::messageWithObject(pay, 4));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "mjyapiwallet");
  auto q = query(url);
  EXPECT_EQ(q["callback_name"], "JY0A0B0C0D");
  // The order text has separators of its own: "=" arrives as %3D, "&" as %26 and the space as %20,
  // so it stays one value of the outer query.
  EXPECT_EQ(q["app_info"], "k%3Dv%26k2%3Dv%202");
  EXPECT_EQ(q["order_no"], "o%231");
  EXPECT_EQ(q["messagetype"], "responsefromapp");
  auto text = JyApiTextObject::objectWithText("~>?");
  auto t = JyApiMessageAndUrlConverter::urlWithMessage(JyApiMessage::messageWithObject(text));
  // Had the "&" in openId gone out unescaped, the decoder would have seen a second callback_name,
  // and the reply could go to another scheme.
  EXPECT_EQ(query(t)["openId"], "id%26callback_name%3Devil");
  // The bytes 7E 3E 3F encode to "fj4/" in the standard alphabet, so this also shows that a slash
  // in base64 is left unescaped.
  EXPECT_EQ(query(t)["file_data"], b64("~>?"));

  auto hwq =
      JyApiMessageAndUrlConverter::urlWithMessage(JyApiMessage::messageWithObject(JyApiHwqObject::objectWithUin("42")));
  ASSERT_TRUE(hwq);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(hwq->absoluteString().rfind("mjyhwq://im/chat?", 0), 0u);
  EXPECT_EQ(query(hwq)["chat_type"], "hwq");
}

TEST_F(JyApiConverterTest, CflagOnlyWithACurrentShareObject) {
  auto o = JyApiTextObject::objectWithText("x");
  // This is 2^64 - 1, the largest unsigned value. Formatting it as a signed number would give -1
  // instead of the twenty digits expected below.
  o->cflag = 18446744073709551615ull;
  auto m = JyApiMessage::messageWithObject(o);
  EXPECT_FALSE(query(JyApiMessageAndUrlConverter::urlWithMessage(m)).contains("cflag"));
  // The message is the same in both conversions; the one thing that changes is that its object is
  // now the current share object.
  CurrentShareObject current(o);
  EXPECT_EQ(query(JyApiMessageAndUrlConverter::urlWithMessage(m))["cflag"], "18446744073709551615");
}

TEST(JyApiURLDecoderTest, QueryPieces) {
  // "a=1=2" is split at its first "=", giving "1=2". A name without "=" (b) and an empty value
  // (the first c) leave no item, so c ends up as "late". "%41" is not turned into "A", and the
  // scheme keeps its capitals.
  auto d = JyApiURLDecoder::decoderWithText("JYX://response_from_jy/p?a=1=2&b&c=&a2=%41&c=late");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->scheme, "JYX");
  EXPECT_EQ(d->host, "response_from_jy");
  EXPECT_EQ(d->path, "/p");
  EXPECT_EQ(d->queryItem, (QueryItems{{"a", "1=2"}, {"c", "late"}, {"a2", "%41"}}));
}

// Line breaks are skipped, but the rest must form whole groups of four: "aGVsb" has five
// characters and fails. Padding is accepted only at the very end, so "aG==bG8=" and "aGV=bA=="
// fail. "a===" holds six bits, too few for a byte. Empty input gives no value, not an empty one.
TEST(JyApiBase64, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"aGVsbG8=", "hello"},      {"aGVs\nbG8=", "hello"}, {"aGVsbA==", "hell"},       {"aGVs", "hel"},
      {"aGVsb", std::nullopt},    {"", std::nullopt},      {"aG==bG8=", std::nullopt}, {"a===", std::nullopt},
      {"aGV=bA==", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = JyApi_base64_decode(c.in);
    EXPECT_EQ(b.has_value(), c.out.has_value()) << c.in;
    if (b && c.out) {
      EXPECT_EQ(std::string(b->begin(), b->end()), *c.out) << c.in;
    }
  }
  for (const std::string s : {"", "a", "ab", "abc", "abcd"}) {
    const auto enc =
        JyApi_base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    // Each started group of three bytes takes four characters: 0 bytes give 0, 1 to 3 give 4, and
    // 4 give 8.
    EXPECT_EQ(enc.size(), (s.size() + 2) / 3 * 4);
    // Empty text encodes to an empty string, which the decoder refuses, so it has no round trip to
    // check.
    if (!s.empty()) {
      EXPECT_EQ(*UTF8StringWithBase64String(enc), s);
    }
  }
}

TEST_F(JyApiConverterTest, IncomingForms) {
  using Conv = JyApiMessageAndUrlConverter;
  // The path selects the kind of request: "/pick" becomes type 3, while an unknown path gives no
  // message. A response without a query gives none either.
  EXPECT_EQ(Conv::messageWithUrl(platform::Url::parse("JYX://request_from_jy/pick?a=b"))->type, 3u);
  EXPECT_FALSE(Conv::messageWithUrl(platform::Url::parse("JYX://request_from_jy/other?a=b")));
  EXPECT_FALSE(Conv::messageWithUrl(platform::Url::parse("JYX://response_from_jy")));

  auto r = Conv::messageWithUrl(platform::Url::parse("JYX://response_from_jy?error=-4"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, 6u);
  auto res = std::dynamic_pointer_cast<JyApiResultObject>(r->object);
  // The code is kept as text, sign included, and not converted to a number.
  EXPECT_EQ(res->error, "-4");
  // A missing description stays absent, so a receiver can tell it from an empty one.
  EXPECT_FALSE(res->errorDescription);
  // Escaped base64 is unescaped before decoding.
  auto e = Conv::messageWithUrl(platform::Url::parse("JYX://response_from_jy?error=0&error_description=b2s%3D"));
  EXPECT_EQ(std::dynamic_pointer_cast<JyApiResultObject>(e->object)->errorDescription, "ok");

  // "/view" of mixed content builds from the large-data dictionary's own keys.
  JyApiDatastore::instance().setApiLargeData(
      ArchivedObject::Dictionary{{"textArray", ArchivedObject::Array{ArchivedObject(std::string("t1"))}},
                                 {"layoutType", ArchivedObject(int64_t{2})},
                                 {"previewimageData", ArchivedObject(Bytes{5})}});
  // The URL names just the kind of content. The content itself is read from the large data, which
  // must therefore be stored before this call.
  auto v = Conv::messageWithUrl(platform::Url::parse("JYX://request_from_jy/view?file_type=common"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, 1u);
  auto c = std::dynamic_pointer_cast<JyApiCommonContentObject>(v->object);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->layoutType, 2u);
  EXPECT_EQ(c->previewImageData, Bytes{5});
  // Text travels in the query itself. "hi" is "aGk=" in base64, and since items are split at the
  // first "=", the padding survives unescaped.
  auto text = Conv::messageWithUrl(
      platform::Url::parse("JYX://request_from_jy/view?file_type=text&file_data=" + b64("hi") + "&title=" + b64("T")));
  auto t = std::dynamic_pointer_cast<JyApiTextObject>(text->object);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "hi");
  EXPECT_EQ(t->title, "T");
}

}  // namespace
