/*
 * Checks the starting values of new requests, answers and media messages, and how a thumbnail
 * picture is turned into stored bytes.
 */
#include "bridges/chat/LmoMessage.h"

#include <gtest/gtest.h>

#include "platform/image/Image.h"

using namespace lumo;

TEST(LmoMessageTest, NewObjectsStartEmpty) {
  SendMessageToLmoReq req;
  EXPECT_FALSE(req.bText);
  EXPECT_EQ(req.scene, 0);
  EXPECT_FALSE(req.text);
  EXPECT_FALSE(req.message);
  EXPECT_EQ(BaseResp().errCode, 0);
  PayReq pay;
  EXPECT_EQ(pay.timeStamp, 0u);
  // The largest unsigned 32-bit value; a signed field would give back -1.
  pay.timeStamp = 0xFFFFFFFFu;
  EXPECT_EQ(pay.timeStamp, 0xFFFFFFFFu);
  auto m = LmoMediaMessage::message();
  EXPECT_FALSE(m->title || m->thumbData || m->mediaObject);
  EXPECT_FALSE(LmoAppExtendObject::object()->extInfo);
}

TEST(LmoMessageTest, ThumbImageIsStoredAsJpegAndNoPictureKeepsTheOld) {
  auto m = LmoMediaMessage::message();
  m->thumbData = std::vector<uint8_t>{1, 2, 3};
  // A null picture leaves the three bytes set above untouched and does not clear them.
  m->setThumbImage(nullptr);
  EXPECT_EQ(m->thumbData, (std::vector<uint8_t>{1, 2, 3}));
  auto picture = platform::Image::filled(32, 16, 0, 128, 255);
  ASSERT_TRUE(picture);
  m->setThumbImage(&*picture);
  ASSERT_TRUE(m->thumbData);
  auto back = platform::Image::fromData(*m->thumbData);
  ASSERT_TRUE(back);
  // JPEG is lossy, so the size is compared and not the pixels.
  EXPECT_EQ(back->width(), 32u);
  EXPECT_EQ(back->height(), 16u);
}
