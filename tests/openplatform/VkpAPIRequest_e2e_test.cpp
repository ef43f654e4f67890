// A request object sent the way the session sends it, against the open platform's stand-in.
#include "openplatform/VkpAPIRequest.h"

#include <gtest/gtest.h>

#include "openplatform/net/OpenPlatformSettings.h"
#include "openplatform/net/VkpOpenSDKErrorUtil.h"
#include "platform/dispatch/Dispatch.h"
#include "tests/peers/OpenPlatformPeer.h"
#include "tests/support/TempHome.h"

namespace openplatform {
namespace {

using kuile::test::OpenPlatformPeer;
using platform::MainQueue;
using namespace std::chrono_literals;

// The class name alone settles the target: WeiBo_add_pic_t_POST goes out as POST to /t/add_pic_t.
// The param_ prefix falls away, so the picture travels as the part named pic.
TEST(VkpAPIRequestE2E, MicroblogPictureGoesAsMultipartToItsPath) {
  kuile::test::TempHome home;
  OpenPlatformPeer peer;
  MainQueue::resetForTesting();
  OpenPlatformSettings s;
  s.mobileApiHost = peer.host();
  // The host has to be in place before make(), because the object takes its address from the
  // settings when it is made.
  OpenPlatformSettings::set(s);
  peer.reply("/t/add_pic_t", R"({"ret":0,"data":{"id":"77"}})");

  auto request = VkpAPIRequest::make("WeiBo_add_pic_t_POST");
  ASSERT_TRUE(request);
  request->setParam("param_content", ParamValue("你好 world"));
  request->setParam("param_pic", ParamValue(*platform::Image::filled(4, 4, 9, 9, 9)));
  request->setParamUserData(std::string("ctx"));
  // This local keeps the delegate alive; the request's callback is only a weak reference to it.
  auto delegate = std::make_shared<VkpAPIRequestDelegate>();
  std::optional<APIResponse> got;
  delegate->cgiRequestDidResponse = [&](VkpAPIRequest&, const APIResponse& r) { got = r; };
  request->callback = delegate;

  // What the session does: load once, send a copy of the entries, hand the reply back converted.
  ASSERT_TRUE(request->tryLoad());
  // Declared empty first because the reply handler captures it by reference and reads api.get()
  // when the reply arrives, after the assignment below.
  std::unique_ptr<APIBase> api;
  api = std::make_unique<APIBase>(
      nullptr,
      [&](const APIResponse& r) {
        APIResponse converted = r;
        // The conversion supplies the detail code and the message checked below; the body has only
        // ret and data.
        VkpOpenSDKErrorUtil::apiResponseConvert(converted);
        request->apiBaseDidResponse(api.get(), converted);
      },
      *request->method(), request->paramUserData());
  api->setCgiRequest(request);
  api->openUrl(*request->apiURL(), "tok", "oid", "1101234567", request->params());
  ASSERT_TRUE(MainQueue::runUntil([&] { return got.has_value(); }, 10s));

  EXPECT_EQ(got->retCode, 0);
  EXPECT_EQ(got->detailRetCode, 0);
  EXPECT_EQ(got->errorMsg, "操作成功");
  EXPECT_EQ(std::any_cast<std::string>(got->userData), "ctx");
  EXPECT_EQ(request->state(), VkpAPIRequest::Answered);
  auto c = peer.calls("/t/add_pic_t").at(0);
  EXPECT_EQ(c.method, "POST");
  ASSERT_TRUE(c.multipartWellFormed);
  EXPECT_EQ(c.part("content")->body, "你好 world");
  EXPECT_EQ(c.part("pic")->filename, "picture");
  // The user data comes back with the reply but does not travel: it is context for the caller
  // alone.
  EXPECT_EQ(c.part("userData"), nullptr);
  EXPECT_EQ(c.part("access_token")->body, "tok");

  api.reset();  // the call ends: the object forgets its request key
  EXPECT_FALSE(request->requestKey);
  OpenPlatformSettings::resetForTesting();
  MainQueue::resetForTesting();
}

}  // namespace
}  // namespace openplatform
