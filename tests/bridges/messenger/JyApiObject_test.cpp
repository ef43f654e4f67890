// Archive forms of the message model: round trips per class, what the reader refuses, and the
// mixed-content dictionary form.

#include "bridges/messenger/JyApiObject.h"

#include <gtest/gtest.h>

using namespace jyapi;
using platform::ArchivedObject;

namespace {

// Archives model objects to bytes and reads them back, checking which fields survive and under
// which class name. Objects are wrapped in JyApiObjectCoderImpl for writing and come back through
// unarchiveObject; messages, ad items and dictionaries have readers of their own, which turn down
// a root of another class. Hand-written Archivable types produce archives with chosen names and
// versions that the real classes would not write. The mixed-content object is also tested through
// its dictionary form, which carries the fields its archive loses.
std::shared_ptr<JyApiObject> roundTrip(const std::shared_ptr<JyApiObject>& o) {
  auto bytes = archive(std::make_shared<JyApiObjectCoderImpl>(o));
  EXPECT_TRUE(bytes);
  return bytes ? unarchiveObject(*bytes) : nullptr;
}

OptUrl url(const char* t) { return platform::Url::parse(t); }

// An object archive written by hand, as another app could.
struct HandMadeCoder : platform::Archivable {
  std::string type;
  int64_t version = 1;
  // The archive takes on the real coder's class name, so the reader accepts the root and goes on
  // to judge the type and version inside.
  std::string className() const override { return "JyApiObjectCoderImpl"; }
  void encodeWithCoder(platform::KeyedArchiver& c) const override {
    c.encodeObject(type, "objectType");
    c.encodeInt(version, "ApiVersion");
    // Title and text are written whatever the version, so if they read as absent, it was the
    // reader that left them out.
    c.encodeObject(std::string("t"), "title");
    c.encodeObject(std::string("x"), "text");
  }
  // These tests use the type for writing alone; the interface still requires a reading side.
  bool initWithCoder(platform::KeyedUnarchiver&) override { return true; }
};

TEST(JyApiObjectArchive, RoundTripsEachClassUnderItsArchivedName) {
  const Bytes data{1, 2, 3}, preview{9, 9};
  auto text = JyApiTextObject::objectWithText("hello");
  text->title = "T";
  text->description = "D";
  auto image = JyApiExtendObject::objectWithData<JyApiImageObject>(data, preview, "img", std::nullopt);
  // Without a template argument the plain extend object is made, which is archived under its own
  // name and not as an image.
  auto extend = JyApiExtendObject::objectWithData(data, std::nullopt, "file", "d");
  auto news =
      JyApiNewsObject::objectWithURLPreviewURL(url("http://a.example/n"), "n", "d", url("http://a.example/p.png"));
  auto audio = JyApiAudioObject::objectWithURL(url("http://a.example/a"), "a", std::nullopt, preview);
  audio->flashURL = url("http://a.example/stream");
  auto video = JyApiVideoObject::objectWithURL(url("http://a.example/v"), "v", "d", std::nullopt);
  auto link = JyApiURLObject::objectWithURL(url("http://a.example/l"), "l", "d", preview, 0);
  auto result = std::make_shared<JyApiResultObject>();
  result->error = "0";
  result->errorDescription = "ok";
  result->extendInfo = "not archived";
  auto pay = JyApiPayObject::objectWithOrderNo("o1", "a=b");
  pay->title = "pay";
  auto hwq = JyApiHwqObject::objectWithUin("12345");
  auto common = JyApiCommonContentObject::objectWithLayoutType(1, std::vector<std::string>{"t"}, std::nullopt, preview);

  // The name is the one written to the archive, not always the C++ class: pay, hwq and common
  // content are stored as the base class.
  struct Case {
    std::shared_ptr<JyApiObject> in;
    const char* name;
  } cases[] = {{text, "JyApiTextObject"}, {image, "JyApiImageObject"},   {extend, "JyApiExtendObject"},
               {news, "JyApiNewsObject"}, {audio, "JyApiAudioObject"},   {video, "JyApiVideoObject"},
               {link, "JyApiURLObject"},  {result, "JyApiResultObject"}, {pay, "JyApiObject"},
               {hwq, "JyApiObject"},      {common, "JyApiObject"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(objectTypeName(*c.in), c.name);
    auto out = roundTrip(c.in);
    ASSERT_TRUE(out);
    // Writing the object that was read back would use the same name again, so a second trip does
    // not change the type.
    EXPECT_EQ(objectTypeName(*out), c.name);
    const auto& object = *out;
    // Applied to a reference, typeid gives the class of the object behind it. This proves that
    // pay, hwq and common content really come back as bare JyApiObject, while the others keep
    // their own class.
    EXPECT_EQ(typeid(object) == typeid(JyApiObject), std::string(c.name) == "JyApiObject");
    EXPECT_EQ(out->title, c.in->title);
    EXPECT_EQ(out->description, c.in->description);
  }

  auto t = std::dynamic_pointer_cast<JyApiTextObject>(roundTrip(text));
  EXPECT_EQ(t->text, "hello");
  auto i = std::dynamic_pointer_cast<JyApiImageObject>(roundTrip(image));
  ASSERT_TRUE(i);
  EXPECT_EQ(i->data, data);
  EXPECT_EQ(i->previewImageData, preview);
  // The preview URL is not archived: the news comes back with type 3 and neither URL nor data.
  auto n = std::dynamic_pointer_cast<JyApiNewsObject>(roundTrip(news));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->targetContentType, 3);
  EXPECT_FALSE(n->previewImageURL);
  EXPECT_FALSE(n->previewImageData);
  EXPECT_EQ(n->url->absoluteString(), "http://a.example/n");
  auto a = std::dynamic_pointer_cast<JyApiAudioObject>(roundTrip(audio));
  EXPECT_EQ(a->targetContentType, 1);
  // The stream address is not archived, so a receiver has just the page address in url.
  EXPECT_FALSE(a->flashURL);
  auto r = std::dynamic_pointer_cast<JyApiResultObject>(roundTrip(result));
  EXPECT_EQ(r->error, "0");
  EXPECT_EQ(r->errorDescription, "ok");
  EXPECT_FALSE(r->extendInfo);
  // Only the base fields of a payment survive: the title returns, but the base object has no place
  // for the order number.
  EXPECT_EQ(roundTrip(pay)->title, "pay");
}

TEST(JyApiObjectArchive, ReaderTakesOnlyItsNineNamesAndHonoursTheVersion) {
  auto write = [](std::string type, int64_t version) {
    auto c = std::make_shared<HandMadeCoder>();
    c->type = std::move(type);
    c->version = version;
    return *archive(c);
  };
  // A type name is not enough because such a class exists: payments are archived under the base
  // name, and their own name is refused.
  EXPECT_FALSE(unarchiveObject(write("JyApiPayObject", 1)));
  // Version 0 still gives an object of the right class, but its fields are not read. With version
  // 1 the same bytes yield the text "x".
  auto empty = std::dynamic_pointer_cast<JyApiTextObject>(unarchiveObject(write("JyApiTextObject", 0)));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->title);
  EXPECT_FALSE(empty->text);
  auto full = std::dynamic_pointer_cast<JyApiTextObject>(unarchiveObject(write("JyApiTextObject", 1)));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->text, "x");
}

TEST(JyApiObjectArchive, RootClassesOutsideTheExpectedOneAreRefused) {
  auto message = JyApiMessage::messageWithObject(JyApiTextObject::objectWithText("hi"));
  auto bytes = *archive(message);
  auto back = unarchiveMessage(bytes);
  ASSERT_TRUE(back);
  // No type was given when the message was made, and the default of 5 is archived like a chosen
  // one.
  EXPECT_EQ(back->type, 5u);
  EXPECT_EQ(std::dynamic_pointer_cast<JyApiTextObject>(back->object)->text, "hi");
  // The same bytes are no object archive, no ad item and no dictionary.
  EXPECT_FALSE(unarchiveObject(bytes));
  EXPECT_FALSE(unarchiveAdItem(bytes));
  EXPECT_FALSE(unarchiveDictionary(bytes));
  // An object archive under a message's name is not read as a message.
  auto c = std::make_shared<HandMadeCoder>();
  c->type = "JyApiTextObject";
  EXPECT_FALSE(unarchiveMessage(*archive(c)));
  // The bytes start with the signature of a binary property list, so the reader cannot turn them
  // down by the first eight bytes alone and must cope with a broken body.
  const Bytes garbage{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff, 0x00, 0x13};
  EXPECT_FALSE(unarchiveMessage(garbage));
}

// Writes type 5 under version 0, so a message that comes back with type 0 shows that the version
// was obeyed and the field skipped.
struct HandMadeMessage : platform::Archivable {
  std::string className() const override { return "JyApiMessage"; }
  void encodeWithCoder(platform::KeyedArchiver& c) const override {
    c.encodeInt(0, "ApiVersion");
    c.encodeInt(5, "type");
  }
  bool initWithCoder(platform::KeyedUnarchiver&) override { return true; }
};

TEST(JyApiObjectArchive, MessageOfVersionZeroAndAdItems) {
  auto m = unarchiveMessage(*archive(std::make_shared<HandMadeMessage>()));
  ASSERT_TRUE(m);
  // The message is accepted with default values rather than refused, so callers must be ready for
  // one without an object.
  EXPECT_EQ(m->type, 0u);
  EXPECT_FALSE(m->object);

  auto item = std::make_shared<JyApiAdItem>();
  item->title = "ad";
  item->imageData = Bytes{1};
  item->target = url("http://ads.example/x");
  // Ad items have a reader of their own and are archived directly, without the wrapper that
  // objects need.
  auto back = unarchiveAdItem(*archive(item));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "ad");
  EXPECT_EQ(back->imageData, Bytes{1});
  EXPECT_EQ(back->target->absoluteString(), "http://ads.example/x");
}

TEST(JyApiCommonContent, DictionaryForms) {
  using D = ArchivedObject::Dictionary;
  // A layout alone is no content; at least one of the text and picture arrays has to be there.
  EXPECT_FALSE(JyApiCommonContentObject::objectWithDictionary(D{{"layoutType", ArchivedObject(int64_t{2})}}));
  auto onlyPictures = JyApiCommonContentObject::objectWithDictionary(
      D{{"pictureArray", ArchivedObject::Array{ArchivedObject(Bytes{7})}}});
  ASSERT_TRUE(onlyPictures);
  // A missing layout counts as 0, whereas a missing text array stays absent and does not become an
  // empty one.
  EXPECT_EQ(onlyPictures->layoutType, 0u);
  EXPECT_FALSE(onlyPictures->textArray);
  EXPECT_EQ(onlyPictures->pictureDataArray, std::vector<Bytes>{Bytes{7}});
  // A value of the wrong kind: nothing.
  EXPECT_FALSE(JyApiCommonContentObject::objectWithDictionary(D{{"textArray", ArchivedObject(std::string("x"))}}));
  EXPECT_FALSE(JyApiCommonContentObject::objectWithDictionary(
      D{{"textArray", ArchivedObject::Array{}}, {"layoutType", ArchivedObject(std::string("2"))}}));

  auto o = JyApiCommonContentObject::objectWithLayoutType(3, std::vector<std::string>{"a"}, std::nullopt, Bytes{1});
  auto d = o->toDictionary();
  // An absent array writes no key, which lets the reader tell it from an empty array.
  EXPECT_FALSE(d.contains("pictureArray"));
  EXPECT_EQ(d.at("layoutType").int64Value(), 3);
  // The key is spelled "previewimageData", with a small "i", unlike the field; the incoming
  // "/view" form reads the same spelling.
  EXPECT_EQ(*d.at("previewimageData").data(), Bytes{1});
  auto back = JyApiCommonContentObject::objectWithDictionary(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->textArray, std::vector<std::string>{"a"});
  EXPECT_EQ(back->layoutType, 3u);
}

}  // namespace
