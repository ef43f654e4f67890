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

std::optional<platform::Url> url(const std::string& t) { return platform::Url::parse(t); }

class VornexApiTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Bundle::resetForTesting(); }
  void TearDown() override { platform::Bundle::resetForTesting(); }
  static std::string ours() { return platform::Bundle::main().schemesForURLType("vornexApiIdentifier")->front(); }
  static std::shared_ptr<VornexApiResp> responseTo(int32_t platformNumber) {
    auto req = std::make_shared<VornexApiReq>();
    req->nPlatform = platformNumber;
    req->arrMessage.push_back(std::make_shared<VornexTextMessageObjV1>(std::string("t")));
    return VornexApiResp::respFromReq(req);
  }
  kuile::test::TempHome home_;
};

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
  bad->objReq->arrMessage.push_back(std::make_shared<VornexTextMessageObjV1>(std::string(1048577, 'n')));
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(bad), 3);
  auto composite = responseTo(1);
  composite->objReq->arrMessage.push_back(std::make_shared<VornexImageAndVideoMessageObjV1>());
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(composite), 3);
  // Over 10 MiB of archive: 3.
  auto big = responseTo(1);
  for (int i = 0; i < 11; ++i) big->objReq->arrMessage.push_back(std::make_shared<VornexTextMessageObjV1>(std::string(1000000 + i, 'x')));
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(big), 3);
  EXPECT_EQ(VornexApiInterface::sendRespMessageToVornexApp(responseTo(1)), 0);
  auto got = platform::AppUrls::takeInbox("com.example.morvi");
  ASSERT_EQ(got.size(), 1u);
  const std::string type = *VornexApiUtil::md5(std::string("com.vornex.tolvadex"));
  EXPECT_NE(got[0].url.find("://kVornxReqContent/kVornexRespContent?"), std::string::npos) << got[0].url;
  EXPECT_NE(got[0].url.find("kPastboardType=" + type), std::string::npos) << got[0].url;
  EXPECT_TRUE(general->dataForPasteboardType(type));
  EXPECT_FALSE(VornexApiResp::respFromReq(std::make_shared<VornexTextMessageObjV1>()));
}

TEST_F(VornexApiTest, ValidityAndCompositeSetters) {
  const auto png = *platform::Image::filled(2, 2, 1, 2, 3)->jpegData(0.9);
  auto img = VornexImageMessageObjV1::withType(1);
  EXPECT_FALSE(img->isVaild());
  img->sUrl = "http://x";
  EXPECT_TRUE(img->isVaild());
  auto two = VornexImageMessageObjV1::withType(2);
  two->dataImage = Bytes{1, 2};
  EXPECT_FALSE(two->isVaild());
  two->dataImage = png;
  EXPECT_TRUE(two->isVaild());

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
  EXPECT_FALSE(VornexMessagePack::dataWithVornexReqMessage(std::make_shared<VornexTextMessageObjV1>()));
}

TEST_F(VornexApiTest, OnlyADigestTypeIsReadAndCleared) {
  auto general = platform::Pasteboard::generalPasteboard();
  ASSERT_TRUE(general->setString("the user's copied text"));
  const std::string s = ours();
  const std::string plain(platform::Pasteboard::kPlainTextType);
  EXPECT_FALSE(VornexApiInterface::handleOpenURL(
      url(s + "://kVornxReqContent/kVornexReqContent?kPastboardName=g&kPastboardType=" + plain), nullptr));
  EXPECT_EQ(general->string(), "the user's copied text");
}

}  // namespace
