/*
 * Checks how AppCommunicateData turns requests and answers into a flat dictionary and reads them
 * back. A table of requests goes through ReqToData for its outcome and command number; other tests
 * compare the dictionary's keys or decode dictionaries written by hand. The system version set by
 * useSystem decides where file bytes go: beside the dictionary below 7.0, inside it from 7.0. It
 * must therefore be set before encoding, and the tables run with a version on each side.
 */
#include "bridges/chat/AppCommunicateData.h"

#include <functional>

#include "platform/image/Image.h"
#include "tests/bridges/chat/ChatFixture.h"

using namespace lumo;
using namespace chat_test;
using platform::PlistValue;

namespace {

// The count is in units, not bytes: 256 of a four-byte character make a string of 1024 bytes.
std::string chars(size_t n, const std::string& unit = "a") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A real picture padded with zeros to an exact size, so a thumbnail can meet the byte limit and
// still be readable. The size must not be below that of the encoded 8 by 8 picture, or resize
// would cut it.
std::vector<uint8_t> jpegOfSize(size_t size) {
  auto jpeg = *platform::Image::filled(8, 8, 10, 20, 30)->jpegData(0.6);
  jpeg.resize(size, 0);  // bytes after the end marker are not read
  return jpeg;
}

// Leaves bText unset, which makes the request a media share (1010) rather than a text share
// (1020). A null message is allowed, for the case that has none.
std::shared_ptr<SendMessageToLmoReq> share(std::shared_ptr<LmoMediaMessage> m) {
  auto r = std::make_shared<SendMessageToLmoReq>();
  r->message = std::move(m);
  r->scene = 1;
  return r;
}

std::shared_ptr<LmoMediaMessage> withObject(std::shared_ptr<LmoMediaObject> o) {
  auto m = LmoMediaMessage::message();
  m->mediaObject = std::move(o);
  return m;
}

// A message that encodes as it stands. A case then changes one field, so a refusal can only come
// from that field.
std::shared_ptr<LmoMediaMessage> webpage() {
  auto o = LmoWebpageObject::object();
  o->webpageUrl = "https://example.com/p";
  return withObject(o);
}

std::string textOf(const AppCommunicateData& d, const char* key) {
  const auto& dict = *d.propertList();
  auto it = dict.find(key);
  return it != dict.end() && it->second.string() ? *it->second.string() : "<none>";
}

class CodecTest : public ChatTest {};

// The request is built by a function, so each version gets a fresh one and no state carries over
// from the run before.
struct EncodeCase {
  const char* name;
  std::function<std::shared_ptr<BaseReq>()> make;
  bool ok;
  // Expected for refused requests as well, because the command is set even when the content is
  // turned down.
  uint32_t command;
};

TEST_F(CodecTest, RequestEncodingTableUnderBothSystemVersions) {
  // Where a limit is tried from both sides, the last accepted size stands next to the first
  // refused one, such as 10240 and 10241 for text. Some limits have only the refused side here.
  const std::vector<EncodeCase> cases = {
      {"text empty",
       [] {
         auto r = std::make_shared<SendMessageToLmoReq>();
         r->bText = true;
         r->text = "";
         return r;
       },
       false, 1020},
      {"text missing",
       [] {
         // Text left unset, unlike the empty string above; both are refused.
         auto r = std::make_shared<SendMessageToLmoReq>();
         r->bText = true;
         return r;
       },
       false, 1020},
      {"text 10240",
       [] {
         auto r = std::make_shared<SendMessageToLmoReq>();
         r->bText = true;
         r->text = chars(10240);
         return r;
       },
       true, 1020},
      {"text 10241",
       [] {
         auto r = std::make_shared<SendMessageToLmoReq>();
         r->bText = true;
         r->text = chars(10241);
         return r;
       },
       false, 1020},
      {"title 512",
       [] {
         auto m = webpage();
         m->title = chars(512);
         return share(m);
       },
       true, 1010},
      {"title 513",
       [] {
         auto m = webpage();
         m->title = chars(513);
         return share(m);
       },
       false, 1010},
      // Characters outside the basic plane count two units each.
      {"title 256 astral",
       [] {
         auto m = webpage();
         // 256 characters of two units each make 512, exactly the title's limit, although the
         // string is 1024 bytes long. 257 of them make 514 and are refused.
         m->title = chars(256, "\xF0\x9F\x98\x80");
         return share(m);
       },
       true, 1010},
      {"title 257 astral",
       [] {
         auto m = webpage();
         m->title = chars(257, "\xF0\x9F\x98\x80");
         return share(m);
       },
       false, 1010},
      {"description 1025",
       [] {
         auto m = webpage();
         m->description = chars(1025);
         return share(m);
       },
       false, 1010},
      {"thumb 32768 picture",
       [] {
         auto m = webpage();
         // The limit itself, 32 x 1024 bytes, still passes, and the padded picture is accepted as
         // a picture.
         m->thumbData = jpegOfSize(32768);
         return share(m);
       },
       true, 1010},
      {"thumb 32769",
       [] {
         auto m = webpage();
         m->thumbData = jpegOfSize(32769);
         return share(m);
       },
       false, 1010},
      {"thumb not a picture",
       [] {
         auto m = webpage();
         // At 100 bytes this is far below the size limit, so the refusal comes from the content
         // not being a picture.
         m->thumbData = std::vector<uint8_t>(100, 7);
         return share(m);
       },
       false, 1010},
      {"tag 65",
       [] {
         auto m = webpage();
         m->mediaTagName = chars(65);
         return share(m);
       },
       false, 1010},
      {"messageAction 2049",
       [] {
         auto m = webpage();
         m->messageAction = chars(2049);
         return share(m);
       },
       false, 1010},
      {"no object", [] { return share(LmoMediaMessage::message()); }, false, 1010},
      {"no message", [] { return share(nullptr); }, false, 1010},
      {"webpage without url", [] { return share(withObject(LmoWebpageObject::object())); }, false, 1010},
      {"url 10241",
       [] {
         auto o = LmoWebpageObject::object();
         o->webpageUrl = chars(10241);
         return share(withObject(o));
       },
       false, 1010},
      {"app extend extInfo only",
       [] {
         auto o = LmoAppExtendObject::object();
         // An app extend object needs neither URL nor bytes; extInfo alone is enough.
         o->extInfo = "x";
         return share(withObject(o));
       },
       true, 1010},
      {"extInfo 2049",
       [] {
         auto o = LmoAppExtendObject::object();
         o->extInfo = chars(2049);
         return share(withObject(o));
       },
       false, 1010},
      {"file ext 65",
       [] {
         auto o = LmoFileObject::object();
         // One byte of content, so that the object is not refused for being empty and the
         // extension's length is what decides.
         o->fileData = std::vector<uint8_t>{1};
         o->fileExtension = chars(65);
         return share(withObject(o));
       },
       false, 1010},
      {"image 10 MiB",
       [] {
         auto o = LmoImageObject::object();
         // 10 x 1024 x 1024 = 10485760 bytes. They are no picture, and the request still passes:
         // unlike a thumbnail, the image's own bytes are not checked for being one.
         o->imageData = std::vector<uint8_t>(10485760, 1);
         return share(withObject(o));
       },
       true, 1010},
      {"image 10 MiB + 1",
       [] {
         auto o = LmoImageObject::object();
         o->imageData = std::vector<uint8_t>(10485761, 1);
         return share(withObject(o));
       },
       false, 1010},
      {"music",
       [] {
         auto o = LmoMusicObject::object();
         o->musicUrl = "m";
         o->musicLowBandDataUrl = "l";
         return share(withObject(o));
       },
       true, 1010},
      {"emoticon",
       [] {
         auto o = LmoEmoticonObject::object();
         o->emoticonData = std::vector<uint8_t>{1};
         return share(withObject(o));
       },
       true, 1010},
      {"auth",
       [] {
         auto r = std::make_shared<SendAuthReq>();
         r->scope = "s";
         r->state = "st";
         return r;
       },
       true, 1030},
      {"auth no scope", [] { return std::make_shared<SendAuthReq>(); }, false, 1030},
      {"auth state 1025",
       [] {
         auto r = std::make_shared<SendAuthReq>();
         // The scope is required, as the case before shows, so it is set here to leave the state's
         // length as the only cause.
         r->scope = "s";
         r->state = chars(1025);
         return r;
       },
       false, 1030},
      {"get",
       [] {
         // Requests of this and the next two kinds pass with little or no content. A show request
         // without a message is accepted, while a share without one is refused under the same
         // command 1010.
         auto r = std::make_shared<GetMessageFromLmoReq>();
         r->lang = "zh";
         return r;
       },
       true, 2000},
      {"show", [] { return std::make_shared<ShowMessageFromLmoReq>(); }, true, 1010},
      {"launch", [] { return std::make_shared<LaunchFromLmoReq>(); }, true, 2040},
      {"pay", [] { return std::make_shared<PayReq>(); }, false, 0},
  };
  // One version on each side of 7.0, where the place of file bytes changes; outcome and command
  // must not depend on it.
  for (const char* version : {"6.1", "7.0"}) {
    useSystem(version);
    for (const auto& c : cases) {
      AppCommunicateData d;
      auto req = c.make();
      EXPECT_EQ(d.ReqToData(*req), c.ok) << version << " " << c.name;
      // Checked after a refusal too: text that is too long still leaves 1020, while a pay request
      // has no encoding and leaves 0.
      EXPECT_EQ(d.command(), c.command) << version << " " << c.name;
    }
  }
}

TEST_F(CodecTest, KeysOfATextShareAndTheCommonKeysOfRequestsAndAnswers) {
  auto r = std::make_shared<SendMessageToLmoReq>();
  r->bText = true;
  r->text = "hello";
  r->scene = 2;
  r->openID = "oid";
  AppCommunicateData d;
  d.conversationAccount = "acct";
  ASSERT_TRUE(d.ReqToData(*r));
  // Compared as a whole, so an unexpected key fails as well. Numbers and flags are written as
  // text, the shared text travels under "title", and the account comes from the record, not from
  // the request.
  EXPECT_EQ(*d.propertList(), (Dictionary{{"command", PlistValue("1020")},
                                          {"returnFromApp", PlistValue("0")},
                                          {"result", PlistValue("1")},
                                          {"account", PlistValue("acct")},
                                          {"sdkver", PlistValue("1.4.3")},
                                          {"title", PlistValue("hello")},
                                          {"scene", PlistValue("2")},
                                          {"openID", PlistValue("oid")}}));

  AppCommunicateData answer;
  // The flag and the result belong to the record, not to the answer object: true and -3 become "1"
  // and "-3". No account was set, so its key is left out.
  answer.returnFromApp = true;
  answer.result = -3;
  ASSERT_TRUE(answer.RespToData(ShowMessageFromLmoResp()));
  EXPECT_EQ(*answer.propertList(), (Dictionary{{"command", PlistValue("1070")},
                                               {"returnFromApp", PlistValue("1")},
                                               {"result", PlistValue("-3")},
                                               {"sdkver", PlistValue("1.4.3")}}));

  SendMessageToLmoResp shareAnswer;
  shareAnswer.lang = "en";
  AppCommunicateData a2;
  ASSERT_TRUE(a2.RespToData(shareAnswer));
  EXPECT_EQ(a2.command(), 2020u);
  EXPECT_EQ(textOf(a2, "language"), "en");
  // An unset field writes no key at all, rather than an empty text.
  EXPECT_EQ(textOf(a2, "country"), "<none>");
  SendAuthResp authAnswer;
  // The length that is refused for the state of an auth request is refused in its answer too.
  authAnswer.state = chars(1025);
  EXPECT_FALSE(AppCommunicateData().RespToData(authAnswer));
  // The base type has no command of its own, so there is nothing to encode.
  EXPECT_FALSE(AppCommunicateData().RespToData(BaseResp()));
}

TEST_F(CodecTest, FileBytesTravelApartBelowSevenAndInTheDictionaryFromSeven) {
  auto o = LmoImageObject::object();
  o->imageData = std::vector<uint8_t>{9, 8, 7};
  // Encoded twice below, so only the system version differs between the two records.
  auto req = share(withObject(o));

  useSystem("6.1.3");
  AppCommunicateData below;
  ASSERT_TRUE(below.ReqToData(*req));
  // The bytes are left on the record for the transport to carry; the dictionary holds only the
  // rest, such as object type 2 for an image.
  EXPECT_EQ(below.fileData, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_FALSE(below.propertList()->contains("fileData"));
  EXPECT_EQ(textOf(below, "objectType"), "2");

  useSystem("7.0.4");
  AppCommunicateData from;
  ASSERT_TRUE(from.ReqToData(*req));
  // The bytes now sit in the dictionary alone, so the record's own field stays unset and they are
  // not carried twice.
  EXPECT_FALSE(from.fileData);
  EXPECT_EQ(from.propertList()->at("fileData"), PlistValue(PlistValue::Data{9, 8, 7}));
}

// Decoding reads what the chat app wrote; it is the same under both system versions (the file
// bytes are given to the record by the transport).
void decodingTable() {
  // No command: command 0, nothing to decode.
  AppCommunicateData none(Dictionary{{"result", PlistValue("0")}});
  EXPECT_EQ(none.command(), 0u);
  EXPECT_FALSE(none.propertList());
  EXPECT_FALSE(none.DataToResp());
  // The number 2020 instead of the text "2020" counts as no command.
  EXPECT_FALSE(AppCommunicateData(Dictionary{{"command", PlistValue(2020)}}).propertList());  // not text

  struct Case {
    const char* name;
    Dictionary dict;
    int32_t errCode;
  };
  for (const Case& c :
       {Case{"2020 ok", {{"command", PlistValue("2020")}, {"result", PlistValue("0")}}, 0},
        Case{"2020 error", {{"command", PlistValue("2020")}, {"result", PlistValue("-2")}}, -2},
        // An answer that does not say it succeeded has failed.
        Case{"2020 no result", {{"command", PlistValue("2020")}}, -1},
        Case{"2020 result not text", {{"command", PlistValue("2020")}, {"result", PlistValue(0)}}, -1},
        Case{"2020 result not a number", {{"command", PlistValue("2020")}, {"result", PlistValue("0x")}}, -1},
        Case{"2030 ok", {{"command", PlistValue("2030")}, {"result", PlistValue("0")}}, 0}}) {
    auto resp = AppCommunicateData(c.dict).DataToResp();
    // A failed ASSERT returns from this function only, and the caller goes on with the next
    // version. The macro also needs the function to return void.
    ASSERT_TRUE(resp) << c.name;
    // A result that is missing, not text or not wholly a number gives -1. In particular "0x" must
    // not be read as 0 from its first digit, which would turn a failure into success.
    EXPECT_EQ(resp->errCode, c.errCode) << c.name;
  }
  auto withLang = AppCommunicateData(Dictionary{{"command", PlistValue("2010")},
                                                {"result", PlistValue("0")},
                                                {"language", PlistValue("en")},
                                                {"country", PlistValue("US")}})
                      .DataToResp();
  // Command 2010 decodes to a share answer, although encoding one writes 2020.
  auto s = std::dynamic_pointer_cast<SendMessageToLmoResp>(withLang);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lang, "en");
  EXPECT_EQ(s->country, "US");

  // A complete show record. The variants further down copy it and change or remove a key, so each
  // shows the effect of that change.
  const Dictionary show{{"command", PlistValue("1010")}, {"objectType", PlistValue("7")},
                        {"extInfo", PlistValue("ext")},  {"title", PlistValue("t")},
                        {"openID", PlistValue("o")},     {"language", PlistValue("zh")}};
  AppCommunicateData showRecord(show);
  showRecord.fileData = std::vector<uint8_t>{5};
  auto req = std::dynamic_pointer_cast<ShowMessageFromLmoReq>(showRecord.DataToReq());
  ASSERT_TRUE(req);
  EXPECT_EQ(req->openID, "o");
  EXPECT_EQ(req->lang, "zh");
  EXPECT_EQ(req->message->title, "t");
  // Object type 7 is the app extend object, which takes extInfo from the dictionary and its bytes
  // from the record.
  auto ext = std::dynamic_pointer_cast<LmoAppExtendObject>(req->message->mediaObject);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->extInfo, "ext");
  EXPECT_EQ(ext->fileData, (std::vector<uint8_t>{5}));

  Dictionary type9 = show;
  // No media object belongs to type 9, so not even the message can be read.
  type9.insert_or_assign("objectType", PlistValue("9"));
  EXPECT_FALSE(AppCommunicateData(type9).mediaMessage());
  Dictionary type5 = show;
  type5.insert_or_assign("objectType", PlistValue("5"));
  EXPECT_TRUE(AppCommunicateData(type5).mediaMessage());
  // Type 5 can be read as a message, as the line above shows, yet DataToReq refuses it: the two
  // readers do not accept the same types.
  EXPECT_FALSE(AppCommunicateData(type5).DataToReq());
  Dictionary noType = show;
  noType.erase("objectType");
  EXPECT_FALSE(AppCommunicateData(noType).DataToReq());
  // Wrong types and values over their limit read as missing.
  Dictionary odd = show;
  // Bytes where text is expected, and an extInfo one past the 2048 characters. The request still
  // decodes; just these two fields are missing from it.
  odd.insert_or_assign("title", PlistValue(PlistValue::Data{1}));
  odd.insert_or_assign("extInfo", PlistValue(chars(2049)));
  auto oddReq = std::dynamic_pointer_cast<ShowMessageFromLmoReq>(AppCommunicateData(odd).DataToReq());
  ASSERT_TRUE(oddReq);
  EXPECT_FALSE(oddReq->message->title);
  EXPECT_FALSE(std::dynamic_pointer_cast<LmoAppExtendObject>(oddReq->message->mediaObject)->extInfo);

  auto launch =
      std::dynamic_pointer_cast<LaunchFromLmoReq>(AppCommunicateData(Dictionary{{"command", PlistValue("2040")},
                                                                                {"messageExt", PlistValue("e")},
                                                                                {"messageAction", PlistValue("a")},
                                                                                {"title", PlistValue("ignored")},
                                                                                {"objectType", PlistValue("7")},
                                                                                {"country", PlistValue("CN")}})
                                                      .DataToReq());
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->country, "CN");
  EXPECT_EQ(launch->message->messageExt, "e");
  EXPECT_EQ(launch->message->messageAction, "a");
  // Title and object type were in the dictionary, but a launch request takes only messageExt and
  // messageAction into its message.
  EXPECT_FALSE(launch->message->title);
  EXPECT_FALSE(launch->message->mediaObject);

  auto get = std::dynamic_pointer_cast<GetMessageFromLmoReq>(
      AppCommunicateData(Dictionary{{"command", PlistValue("2000")}, {"openID", PlistValue("o")}}).DataToReq());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->openID, "o");
  // Encoding writes both 1020 and 1070, but these two decoders do not take them back. A text share
  // is read with textMessage() instead.
  EXPECT_FALSE(AppCommunicateData(Dictionary{{"command", PlistValue("1020")}}).DataToReq());
  EXPECT_FALSE(AppCommunicateData(Dictionary{{"command", PlistValue("1070")}}).DataToResp());
}

TEST_F(CodecTest, DecodingTableUnderBothSystemVersions) {
  for (const char* version : {"6.1.3", "7.0"}) {
    // Failures inside decodingTable name the case at most, so the trace adds the version.
    SCOPED_TRACE(version);
    useSystem(version);
    decodingTable();
  }
}

TEST_F(CodecTest, ReadersOfRecordsTheUrlHandlerDoesNotUse) {
  useSystem("7.0");
  AppCommunicateData text(Dictionary{{"command", PlistValue("1020")}, {"title", PlistValue("hi")}});
  EXPECT_EQ(text.textMessage(), "hi");
  // Reading keeps the same limit as writing: 10241 characters give nothing rather than a shortened
  // text.
  EXPECT_FALSE(AppCommunicateData(Dictionary{{"command", PlistValue("1020")}, {"title", PlistValue(chars(10241))}})
                   .textMessage());
  auto auth = AppCommunicateData(Dictionary{{"command", PlistValue("1030")}, {"scope", PlistValue("s")}}).authRequest();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->scope, "s");
  // The scope is as necessary for reading an auth request as it is for writing one.
  EXPECT_FALSE(AppCommunicateData(Dictionary{{"command", PlistValue("1030")}}).authRequest());
  auto authResp =
      AppCommunicateData(Dictionary{{"command", PlistValue("2030")}, {"state", PlistValue("x")}}).authResp();
  ASSERT_TRUE(authResp);
  EXPECT_EQ(authResp->state, "x");

  // The flat form round trips through a show request.
  auto flat = LmoMediaInternalMessage::message();
  flat->objectType = 7;
  flat->extInfo = "ext";
  flat->fileData = std::vector<uint8_t>{1, 2};
  AppCommunicateData d;
  // The request itself is empty; all the content comes from the flat message passed beside it.
  ASSERT_TRUE(d.ReqToData(ShowMessageFromLmoReq(), flat.get()));
  EXPECT_EQ(d.command(), 1010u);
  AppCommunicateData back(*d.propertList());
  // At 7.0 the encoder put the bytes into the dictionary, while the readers take them from the
  // record's field. They are moved across by hand here because no transport is involved.
  if (auto it = d.propertList()->find("fileData"); it != d.propertList()->end()) back.fileData = *it->second.data();
  auto read = back.mediaInternalMessage();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->objectType, 7u);
  EXPECT_EQ(read->extInfo, "ext");
  EXPECT_EQ(read->fileData, (std::vector<uint8_t>{1, 2}));
  // An image type with nothing to show is refused instead of giving an empty message.
  EXPECT_FALSE(AppCommunicateData(Dictionary{{"command", PlistValue("1010")}, {"objectType", PlistValue("2")}})
                   .mediaInternalMessage());  // no URL, bytes or extInfo
}

}  // namespace
