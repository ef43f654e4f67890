// The social-space message interface: URL test, response codes, validity rules, archives.

#include "bridges/space/VornexApi.h"

#include <gtest/gtest.h>

#include "platform/device/BundleInfo.h"
#include "platform/image/Image.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/urls/AppUrls.h"
#include "tests/support/TempHome.h"

using namespace vornexapi;

namespace {

// Parse results stay optional, so a malformed test URL would reach the interface as no URL.
std::optional<platform::Url> url(const std::string& t) { return platform::Url::parse(t); }

// The bundle, the request store and the data centre are shared by the whole process, so they are
// cleared on both sides of each test. A request or app id left behind would upset the counts and
// unset values that later tests expect.
class VornexApiTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    platform::Bundle::resetForTesting();
    VornexReqMgr::resetForTesting();
    VornexDataMgr::resetForTesting();
  }
  static std::string ours() { return platform::Bundle::main().schemesForURLType("vornexApiIdentifier")->front(); }
  // Builds a sendable response around a request with one short text. Tests reach that request
  // again through objReq and push further items onto it to make the refused variants.
  static std::shared_ptr<VornexApiResp> responseTo(int32_t platformNumber) {
    auto req = std::make_shared<VornexApiReq>();
    req->nPlatform = platformNumber;
    req->arrMessage.push_back(std::make_shared<VornexTextMessageObjV1>(std::string("t")));
    return VornexApiResp::respFromReq(req);
  }
  kuile::test::TempHome home_;
};

// Host and path are spelled differently: the host is kVornxReqContent, without the e, while the
// path is kVornexReqContent or kVornexRespContent. The third row puts the e into the host and is
// refused; the fourth fails on its scheme alone.
TEST_F(VornexApiTest, CanOpenUrlTable) {
  const std::string s = ours();
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {s + "://kVornxReqContent/kVornexReqContent?a=b", true},
      {s + "://kVornxReqContent/kVornexRespContent", true},
      {s + "://kVornexReqContent/kVornexReqContent", false},
      {"vornex1101234567://kVornxReqContent/kVornexReqContent", false},
      {s + "://kVornxReqContent/", false},
      {s + "://kVornxReqContent/other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VornexApiInterface::canOpenURL(url(c.url)), c.want) << c.url;
}

// Each step removes the cause of the code before it: no receiving scheme gives 1, a receiver
// without the content scheme gives 2, bad content gives 3, and then a send succeeds with 0. The
// registrations must therefore stay in this order.
TEST_F(VornexApiTest, ResponseCodes) {
  auto general = platform::Pasteboard::generalPasteboard();
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(nullptr), -1);
  // Another platform: a distinct code, and nothing written.
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(responseTo(0)), 5);
  EXPECT_TRUE(general->pasteboardTypes().empty());
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(responseTo(1)), 1);
  ASSERT_TRUE(platform::AppUrls::registerSchemes("com.example.morvi", {"mmorvi"}));
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(responseTo(1)), 2);
  ASSERT_TRUE(platform::AppUrls::registerSchemes("com.example.morvi", {"mmorvi", "vornexapi.morvi.reqContent"}));
  auto bad = responseTo(1);
  // 1048577 is 1024 * 1024 + 1, one byte past 1 MiB. The valid text already in the request does
  // not help: one bad item refuses the whole response.
  bad->objReq->arrMessage.push_back(std::make_shared<VornexTextMessageObjV1>(std::string(1048577, 'n')));
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(bad), 3);
  auto composite = responseTo(1);
  composite->objReq->arrMessage.push_back(std::make_shared<VornexImageAndVideoMessageObjV1>());
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(composite), 3);
  // Over 10 MiB of archive: 3.
  auto big = responseTo(1);
  // Each text is under 1 MiB, so only the total can fail: 11 * 1000000 + 55 = 11000055 bytes
  // against 10485760. Adding i makes the texts differ, so the size does not depend on how equal
  // strings are archived.
  for (int i = 0; i < 11; ++i)
    big->objReq->arrMessage.push_back(std::make_shared<VornexTextMessageObjV1>(std::string(1000000 + i, 'x')));
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(big), 3);
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(responseTo(1)), 0);
  auto got = platform::AppUrls::takeInbox("com.example.morvi");
  // Exactly one URL arrived, so the sends refused after registration opened nothing.
  ASSERT_EQ(got.size(), 1u);
  // The data travels on the pasteboard and the URL names its type, the MD5 of this fixed string,
  // so the receiver knows where to look.
  const std::string type = *VornexApiUtil::md5(std::string("com.vornex.tolvadex"));
  EXPECT_NE(got[0].url.find("://kVornxReqContent/kVornexRespContent?"), std::string::npos) << got[0].url;
  EXPECT_NE(got[0].url.find("kPastboardType=" + type), std::string::npos) << got[0].url;
  EXPECT_TRUE(general->dataForPasteboardType(type));
  EXPECT_FALSE(VornexApiResp::respFromReq(std::make_shared<VornexTextMessageObjV1>()));
}

TEST_F(VornexApiTest, ValidityAndCompositeSetters) {
  const auto png = *platform::Image::filled(2, 2, 1, 2, 3)->jpegData(0.9);
  // Type 1 becomes valid with a URL, type 2 with image bytes. Two arbitrary bytes are not enough
  // for type 2; the same field passes once it holds a real JPEG.
  auto img = VornexImageMessageObjV1::withType(1);
  EXPECT_FALSE(img->isVaild());
  img->sUrl = "http://x";
  EXPECT_TRUE(img->isVaild());
  auto two = VornexImageMessageObjV1::withType(2);
  two->dataImage = Bytes{1, 2};
  EXPECT_FALSE(two->isVaild());
  two->dataImage = png;
  EXPECT_TRUE(two->isVaild());

  // The composite carries an image or a video, not both. Given both, it keeps the image; later,
  // setting one clears the other. An empty video URL is the exception and leaves the image in
  // place.
  auto c = VornexImageAndVideoMessageObjV1::withMessage(png, "http://v");
  EXPECT_TRUE(c->objImageMessage()->dataImage);
  EXPECT_FALSE(c->objVideoMessage()->sUrl);
  c->setVideoUrl(std::string(""));
  EXPECT_TRUE(c->objImageMessage()->dataImage);
  c->setVideoUrl(std::string("http://v"));
  EXPECT_FALSE(c->objImageMessage()->dataImage);
  c->setDataImage(png);
  EXPECT_FALSE(c->objVideoMessage()->sUrl);
  EXPECT_TRUE(c->isVaild());
}

TEST_F(VornexApiTest, DecoderDigestAndArchives) {
  // The first equals sign splits a pair, so a=1=2 gives a the value 1=2. The b without one is
  // dropped, and %41 is not decoded to A. The path loses its leading slash, and a bare slash
  // counts as no path.
  auto d = VornexUrlDecoder::decoderWithUrl(url("x://kVornxReqContent/p?a=1=2&b&c=%41"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "kVornxReqContent");
  EXPECT_EQ(d->path, "p");
  EXPECT_EQ(d->queryItem, (std::map<std::string, std::string>{{"a", "1=2"}, {"c", "%41"}}));
  EXPECT_FALSE(VornexUrlDecoder::decoderWithUrl(url("x://h/"))->path);

  EXPECT_FALSE(VornexApiUtil::md5(std::nullopt));
  EXPECT_EQ(VornexApiUtil::md5(std::string()), "d41d8cd98f00b204e9800998ecf8427e");

  auto resp = responseTo(1);
  resp->nRetCode = -1;
  auto bytes = VornexMessagePack::dataWithVornexReqMessage(resp);
  ASSERT_TRUE(bytes);
  auto back = std::dynamic_pointer_cast<VornexApiResp>(VornexMessageParse::decode(*bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nRetCode, -1);
  ASSERT_TRUE(back->objReq);
  EXPECT_EQ(back->objReq->nPlatform, 1);
  ASSERT_EQ(back->objReq->arrMessage.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<VornexTextMessageObjV1>(back->objReq->arrMessage[0])->sText, "t");
  // A text message archives inside a request but is refused as the top object.
  EXPECT_FALSE(VornexMessagePack::dataWithVornexReqMessage(std::make_shared<VornexTextMessageObjV1>()));
}

// The pasteboard type comes from the URL, and here it names plain text instead of a digest. Had
// the handler accepted it, the user's own copied text would have been read and cleared.
TEST_F(VornexApiTest, OnlyADigestTypeIsReadAndCleared) {
  auto general = platform::Pasteboard::generalPasteboard();
  ASSERT_TRUE(general->setString("the user's copied text"));
  const std::string s = ours();
  const std::string plain(platform::Pasteboard::kPlainTextType);
  EXPECT_FALSE(VornexApiInterface::handleOpenURL(
      url(s + "://kVornxReqContent/kVornexReqContent?kPastboardName=g&kPastboardType=" + plain), nullptr));
  EXPECT_EQ(general->string(), "the user's copied text");
}

std::shared_ptr<VornexApiReq> request(int32_t seq, int32_t platformNumber,
                                      std::vector<std::shared_ptr<platform::Archivable>> items = {}) {
  auto r = std::make_shared<VornexApiReq>();
  r->nSeq = seq;
  r->nPlatform = platformNumber;
  r->arrMessage = std::move(items);
  return r;
}

// seqFromReq also stores a request it has not met: one addReq and two such calls leave a count of
// 3, while the null call and the repeat of (7, 1) add nothing. A difference in either field makes
// a new key.
TEST_F(VornexApiTest, RequestStoreKeysRequestsBySeqAndPlatform) {
  auto& store = VornexReqMgr::instance();
  EXPECT_EQ(store.seqFromReq(nullptr), -1);
  auto a = request(7, 1);
  const int64_t ka = store.addReq(a);
  EXPECT_GT(ka, 0);
  // The same seq and platform is the same request, even as another object.
  EXPECT_EQ(store.seqFromReq(request(7, 1)), ka);
  const int64_t kb = store.seqFromReq(request(7, 0));
  const int64_t kc = store.seqFromReq(request(8, 1));
  EXPECT_NE(kb, ka);
  EXPECT_NE(kc, kb);
  EXPECT_EQ(store.count(), 3u);
  EXPECT_EQ(store.reqFromSeq(ka), a);
  EXPECT_FALSE(store.reqFromSeq(0));
  EXPECT_FALSE(store.respFromSeq(999));

  auto resp = store.respFromSeq(ka);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->nRetCode, 0);
  EXPECT_EQ(resp->objReq, a);

  // Removal goes by fields too: an equal request drops the entry of a, then kb goes by key,
  // leaving only kc.
  store.rmReq(request(7, 1));
  EXPECT_FALSE(store.reqFromSeq(ka));
  store.rmSeq(kb);
  EXPECT_EQ(store.count(), 1u);
  // A key is not given out again: a request kept anew gets a fresh one.
  EXPECT_GT(store.seqFromReq(a), kc);
}

TEST_F(VornexApiTest, RequestStoreSelectsItemsByClassAndKind) {
  auto& store = VornexReqMgr::instance();
  auto image = VornexImageMessageObjV1::withImageUrl(std::string("http://i"));
  auto audio = std::make_shared<VornexAudioMessageObjV1>(std::string("http://a"));
  auto text = std::make_shared<VornexTextMessageObjV1>(std::string("t"));
  const int64_t key = store.addReq(request(1, 1, {text, image, audio, text}));
  const int64_t empty = store.addReq(request(2, 1));

  EXPECT_EQ(store.vornexMessageObjFromSeq(key)->size(), 4u);
  EXPECT_FALSE(store.vornexMessageObjFromSeq(key + 100));
  auto texts = store.vornexMessageObjFromMessageClass<VornexTextMessageObjV1>(key);
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->size(), 2u);
  // Selection by class accepts derived classes, so the base class returns all four items, the
  // repeated text included.
  EXPECT_EQ(store.vornexMessageObjFromMessageClass<VornexBaseMessageObj>(key)->size(), 4u);
  EXPECT_FALSE(store.vornexMessageObjFromMessageClass<VornexTextMessageObjV1>(key + 100));
  EXPECT_TRUE(store.isContainMessageClss<VornexAudioMessageObjV1>(key));
  EXPECT_FALSE(store.isContainMessageClss<VornexVideoMessageV1>(key));
  EXPECT_FALSE(store.isContainMessageClss<VornexTextMessageObjV1>(empty));

  // Kind 1 picks the image and kind 2 the audio; 0 and 3 find nothing here, although the request
  // holds texts. The yes-or-no query must agree with the list in each row.
  struct Case {
    int32_t kind;
    std::optional<std::shared_ptr<platform::Archivable>> want;  // nullopt: nothing selected
  } cases[] = {{1, image}, {2, audio}, {0, std::nullopt}, {3, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto got = store.vornexMessageObjFromMessageType(key, c.kind);
    EXPECT_EQ(store.isContainMessageType(key, c.kind), c.want.has_value());
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], *c.want);
  }
  EXPECT_FALSE(store.isContainMessageType(empty, 1));
}

TEST_F(VornexApiTest, DataCentreStubsAndQueryBuilder) {
  EXPECT_FALSE(VornexDataMgr::dataCenter().appId());
  VornexApiInterface::registApp(std::string("1101234567"));
  EXPECT_EQ(VornexDataMgr::dataCenter().appId(), "1101234567");
  EXPECT_FALSE(VornexDataMgr::dataCenter().openId());

  EXPECT_FALSE(VornexApiReq::initWithData(Bytes{1}, 1));
  EXPECT_FALSE(VornexApiReq::reqFromSeq(1, 1));
  EXPECT_EQ(VornexApiInterface::sendRespMessaageToThirdApp(nullptr, std::nullopt), 2);
  EXPECT_FALSE(VornexApiInterface::getVornexAppInstallUrl(1));
  EXPECT_EQ(VornexVideoMessageV1::withType(2)->nType, 2);
  EXPECT_EQ(VornexVideoMessageV1::withType(2)->nVersion, 3);

  EXPECT_FALSE(VornexApiUtil::GetURLWithParam(std::nullopt, {{"a", "b"}}));
  EXPECT_EQ(VornexApiUtil::GetURLWithParam(std::string("x://h/p"), {}), "x://h/p");
  // Values escaped (the ASCII apostrophe stays), keys as they are.
  EXPECT_EQ(VornexApiUtil::GetURLWithParam(std::string("x://h/p"), {{"a", "1&2 '"}, {"b", "/"}}),
            "x://h/p?a=1%262%20'&b=%2F");
}

TEST_F(VornexApiTest, OpenThirdAppOpensOnlyAPlainScheme) {
  ASSERT_TRUE(platform::AppUrls::registerSchemes("com.example.third", {"vornex1101234567.content"}));
  ASSERT_TRUE(platform::AppUrls::registerSchemes("com.example.other", {"vornex"}));
  for (const char* id : {"", "x:y", "1/2", "a?b", "a b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(VornexApiInterface::openThirdApp(std::string(id)));
  }
  EXPECT_FALSE(VornexApiInterface::openThirdApp(std::nullopt));
  EXPECT_TRUE(platform::AppUrls::takeInbox("com.example.other").empty());
  // Not installed: nothing opened.
  EXPECT_FALSE(VornexApiInterface::openThirdApp(std::string("999")));
  EXPECT_TRUE(VornexApiInterface::openThirdApp(std::string("1101234567")));
  auto got = platform::AppUrls::takeInbox("com.example.third");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].url, "vornex1101234567.content://");
}

}  // namespace
