/*
 * Checks request objects without a network: how a class name yields path and method, how the
 * registry accepts, refuses and makes classes, how properties become wire entries, and how an
 * object goes from its one load to an answer or a cancellation. Replies are handed in by calling
 * apiBaseDidResponse directly, and a recording sender takes the session's place. The registry and
 * the settings are shared by the process, so the fixture resets them after a test, and a test sets
 * the host before it makes objects whose address depends on it.
 */
#include "openplatform/VkpAPIRequest.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "openplatform/DravoRequests.h"
#include "openplatform/net/OpenPlatformSettings.h"

namespace openplatform {
namespace {

using platform::Json;

class VkpAPIRequestTest : public ::testing::Test {
 protected:
  void TearDown() override {
    VkpAPIClassRegistry::resetForTesting();
    DravoSettings::resetForTesting();
  }

  // The cloud-storage family is set up with the registry; only its host is the test's.
  static void registerDravo() {
    DravoSettings d;
    d.graphApiHost = "https://graph.example";
    DravoSettings::set(d);
  }
};

class Sender : public VkpAPIRequestSender {
 public:
  void cancelWithRequestKey(const std::string& key) override { cancelled.push_back(key); }
  std::vector<std::string> cancelled;
};

// The path is what remains between prefix and method suffix: Dravo_get_photo_thumb_GET without
// Dravo_ and _GET gives get_photo_thumb.
TEST_F(VkpAPIRequestTest, PathAndMethodFromTheClassName) {
  registerDravo();
  auto thumb = VkpAPIClassRegistry::find("Dravo_get_photo_thumb_GET");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->prefix, "Dravo_");
  EXPECT_EQ(thumb->path, "get_photo_thumb");
  EXPECT_EQ(thumb->method, "GET");
  EXPECT_FALSE(VkpAPIRequest::APIPath("Dravo_BaseRequest"));  // superclass name without "_"
  EXPECT_FALSE(VkpAPIRequest::APIMethod("VkpAddShareDic"));

  auto r = VkpAPIRequest::make("Dravo_get_photo_thumb_GET");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->apiURL(), "https://graph.example/dravo/get_photo_thumb");
  EXPECT_EQ(r->method(), "GET");

  OpenPlatformSettings s;
  s.mobileApiHost = "https://api.example";
  OpenPlatformSettings::set(s);
  auto pic = VkpAPIRequest::make("WeiBo_add_pic_t_POST");
  // Reset before the address is read, which shows that the object fixed it when it was made.
  OpenPlatformSettings::resetForTesting();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->apiURL(), "https://api.example/t/add_pic_t");
  EXPECT_EQ(pic->method(), "POST");
  EXPECT_EQ(VkpAPIRequest::APIPath("WeiBo_add_t_POST"), "add_t");
  EXPECT_FALSE(VkpAPIRequest::make("NoSuchClass"));
}

// An object made by name is of the registered class itself; a class registered by name alone
// behaves as its superclass under its own name, and a maker given at set-up is used.
TEST_F(VkpAPIRequestTest, MakeByNameGivesTheClassItself) {
  registerDravo();
  // typeid on the object, not on the pointer, gives the most derived class. The null check comes
  // first because typeid of a dereferenced null pointer throws.
  const auto typeOf = [](const char* name) -> std::string {
    auto r = VkpAPIRequest::make(name);
    const VkpAPIRequest* raw = r.get();
    return raw ? typeid(*raw).name() : "none";
  };
  EXPECT_EQ(typeOf("Dravo_download_photo_GET"), typeid(Dravo_download_photo_GET).name());
  EXPECT_EQ(typeOf("Dravo_upload_music_GET"), typeid(Dravo_upload_music_GET).name());
  EXPECT_EQ(typeOf("Dravo_get_photo_list_GET"), typeid(Dravo_get_photo_list_GET).name());
  EXPECT_EQ(typeOf("VkpSendStoryDic"), typeid(VkpSendStoryDic).name());
  EXPECT_EQ(typeOf("WeiBo_add_t_POST"), typeid(VkpAPIRequest).name());

  // registerClass returns a message on refusal and nothing on success, so false here means
  // accepted.
  ASSERT_FALSE(
      VkpAPIClassRegistry::registerClass({"Dravo_get_photo_big_GET", "Dravo_download_photo_GET", {}, nullptr}));
  auto big = VkpAPIRequest::make("Dravo_get_photo_big_GET");
  ASSERT_TRUE(dynamic_cast<Dravo_download_photo_GET*>(big.get()));
  EXPECT_EQ(big->className(), "Dravo_get_photo_big_GET");
  EXPECT_EQ(big->apiURL(), "https://graph.example/dravo/get_photo_big");
  big->setParam("param_file_id", ParamValue("f"));  // the inherited property
  EXPECT_EQ(*big->objectForKey("file_id")->text(), "f");

  ASSERT_FALSE(VkpAPIClassRegistry::registerClass(
      {"Dravo_own_GET", "Dravo_BaseRequest", {}, nullptr},
      [](const std::string& name) { return std::make_shared<Dravo_get_photo_list_GET>(name); }));
  // The maker decides the C++ type and the name decides the address, although the description
  // gives Dravo_BaseRequest as the superclass.
  auto own = VkpAPIRequest::make("Dravo_own_GET");
  ASSERT_TRUE(dynamic_cast<Dravo_get_photo_list_GET*>(own.get()));
  EXPECT_EQ(own->apiURL(), "https://graph.example/dravo/own");
}

// A class is refused for a name outside the pattern, for a property that is no object or has a
// field of its own, and for a superclass not yet registered, so superclasses have to go first. A
// refused name cannot be found in the registry afterwards.
TEST_F(VkpAPIRequestTest, SetUpRefusesBrokenClasses) {
  registerDravo();
  struct Case {
    VkpAPIClassDescription d;
    std::string message;
  } cases[] = {
      {{"Dravo_list_photo", "Dravo_download_photo_GET", {}, nullptr},
       "Class name[Dravo_list_photo] isn't compatible with format: Dravo_(cgi path)_(POST|GET)"},
      {{"Other_list_GET", "Dravo_download_photo_GET", {}, nullptr},
       "Class name[Other_list_GET] isn't compatible with format: Dravo_(cgi path)_(POST|GET)"},
      {{"Dravo_x_GET", "Dravo_download_photo_GET", {{"param_n", false}}, nullptr},
       "Property[param_n] in class[Dravo_x_GET] should be declared as Object"},
      {{"Dravo_y_GET", "Dravo_download_photo_GET", {{"param_n", true, true}}, nullptr},
       "Property[param_n] in class[Dravo_y_GET] should be declared without a backing field of its own"},
      {{"Dravo_z_GET", "Missing_base", {}, nullptr}, "Superclass[Missing_base] of class[Dravo_z_GET] is not set up"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.d.name);
    const std::string name = c.d.name;
    EXPECT_EQ(VkpAPIClassRegistry::registerClass(c.d), c.message);
    EXPECT_FALSE(VkpAPIClassRegistry::find(name));  // unusable
  }
  // A subclass of the family's base without the method suffix.
  EXPECT_EQ(VkpAPIClassRegistry::registerClass({"Dravo_upload", "Dravo_BaseRequest", {}, nullptr}),
            "Class name[Dravo_upload] isn't compatible with format: Dravo_(cgi path)_(POST|GET)");
}

// The wire key is the property name without param_, or the setter name without setParam_ and the
// colon; if nothing is left, there is no key. Properties and objectForKey work on the same entry,
// so setting nullopt removes it from both views.
TEST_F(VkpAPIRequestTest, ParamPropertiesMapToWireKeys) {
  EXPECT_EQ(wireKeyFromGetter("param_file_id"), "file_id");
  EXPECT_EQ(wireKeyFromSetter("setParam_file_id:"), "file_id");
  EXPECT_FALSE(wireKeyFromGetter("param_"));
  EXPECT_FALSE(wireKeyFromSetter("setParam_:"));
  registerDravo();
  auto r = VkpAPIRequest::make("Dravo_get_photo_thumb_GET");
  r->setParam("param_file_id", ParamValue("f1"));  // inherited property
  r->setParam("param_thumb", ParamValue("2"));
  r->setParam("param_unknown", ParamValue("x"));  // not declared: nothing
  EXPECT_EQ(*r->objectForKey("file_id")->text(), "f1");
  EXPECT_EQ(*r->param("param_file_id")->text(), "f1");
  // Two, not three: the undeclared property was dropped without an error.
  EXPECT_EQ(r->count(), 2u);
  r->setParam("param_file_id", std::nullopt);
  EXPECT_EQ(r->objectForKey("file_id"), nullptr);
  EXPECT_EQ(r->param("param_file_id"), nullptr);

  auto share = VkpAddShareDic::dictionary();
  share->setParamTitle(std::string("t"));
  share->setParamNswb(std::string("1"));
  EXPECT_EQ(*share->objectForKey("nswb")->text(), "1");
  share->setParamTitle(std::nullopt);
  EXPECT_EQ(share->count(), 1u);
  auto story = VkpSendStoryDic::dictionary();
  // A new story already holds this text; the test has not set it.
  EXPECT_EQ(*story->paramAct(), "进入应用");
  auto head = VkpSetUserHeadpic::dictionary();
  head->setParamImage(*platform::Image::filled(1, 1, 0, 0, 0));
  head->setParamFileName(std::string("me.jpg"));
  // The picture is kept as binary data beside the text entries, under pic and not image.
  EXPECT_TRUE(head->objectForKey("pic")->isBinary());
  EXPECT_EQ(*head->objectForKey("filename")->text(), "me.jpg");
}

// An object goes from Idle to Loading and ends as Answered or Cancelled. From there it does not
// come back: cancel() leaves an answer alone, and a cancelled object refuses to load.
TEST_F(VkpAPIRequestTest, LoadStateSettlesOnce) {
  auto sender = std::make_shared<Sender>();
  auto delegate = std::make_shared<VkpAPIRequestDelegate>();
  int calls = 0;
  delegate->cgiRequestDidResponse = [&](VkpAPIRequest&, const APIResponse&) { ++calls; };

  VkpAPIRequest r(std::string("https://h/x"), std::string("GET"));
  EXPECT_TRUE(r.tryLoad());
  EXPECT_FALSE(r.tryLoad());  // a second send is refused
  r.callback = delegate;
  r.apiBaseDidResponse(nullptr, APIResponse{});
  EXPECT_EQ(r.state(), VkpAPIRequest::Answered);
  EXPECT_EQ(calls, 1);
  r.cancel();  // answered: nothing
  EXPECT_EQ(r.state(), VkpAPIRequest::Answered);

  auto loading = std::make_shared<VkpAPIRequest>(std::string("https://h/x"), std::string("GET"));
  ASSERT_TRUE(loading->tryLoad());
  loading->callback = delegate;
  loading->vornexOAuth = sender;
  loading->requestKey = "1005";
  // Cancelling hands the key 1005 to the sender, and the object then keeps neither key nor
  // callback.
  loading->cancel();
  EXPECT_EQ(loading->state(), VkpAPIRequest::Cancelled);
  EXPECT_EQ(sender->cancelled, std::vector<std::string>{"1005"});
  EXPECT_FALSE(loading->requestKey);
  EXPECT_TRUE(loading->callback.expired());
  // The callback is put back so that the silence below comes from the cancelled state and not from
  // a missing callback.
  loading->callback = delegate;
  loading->apiBaseDidResponse(nullptr, APIResponse{});  // late reply: kept, nobody called
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(loading->response());
  EXPECT_FALSE(loading->tryLoad());
}

TEST_F(VkpAPIRequestTest, LaterStageRepliesCarryTheEarlierOne) {
  VkpAPIRequest r(std::string("https://h/x"), std::string("GET"));
  APIResponse first;
  first.jsonResponse = *Json::tryParse(R"({"ret":0,"data":{"dl":"u"}})");
  // Stores the first stage's reply without using up the load, so tryLoad() still succeeds. The
  // next reply then gains it as an entry: the final record has bytes 3 and, under jsonResponse,
  // the whole first body.
  r.responseProcess(first);
  ASSERT_TRUE(r.tryLoad());
  APIResponse second;
  second.jsonResponse = *Json::tryParse(R"({"ret":0,"bytes":3})");
  r.apiBaseDidResponse(nullptr, second);
  const Json& j = *r.response()->jsonResponse;
  EXPECT_EQ(*j.find("bytes"), Json(3));
  EXPECT_EQ(*j.find("jsonResponse"), *first.jsonResponse);
}

TEST_F(VkpAPIRequestTest, UserDataIsMirroredUnderItsKey) {
  VkpAPIRequest r(std::string("https://h/x"), std::string("POST"));
  r.setParamUserData(std::string("ctx"));
  ASSERT_NE(r.objectForKey("userData"), nullptr);
  // any_cast throws on a different type, so the value must come back as the std::string that went
  // in.
  EXPECT_EQ(std::any_cast<std::string>(r.objectForKey("userData")->toAny()), "ctx");
  // An empty value removes the entry instead of storing an empty one.
  r.setParamUserData({});
  EXPECT_EQ(r.objectForKey("userData"), nullptr);
}

}  // namespace
}  // namespace openplatform
