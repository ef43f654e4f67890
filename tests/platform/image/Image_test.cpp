#include "platform/image/Image.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(ImageTest, JpegRoundTripAndRejectedBytes) {
  auto image = Image::filled(40, 30, 200, 10, 10);
  ASSERT_TRUE(image);
  auto jpeg = image->jpegData(0.6);
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  auto back = Image::fromData(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width(), 40u);
  EXPECT_EQ(back->height(), 30u);
  EXPECT_NEAR(back->rgba()[0], 200, 12);
  // Better quality, more bytes.
  EXPECT_LT(Image::filled(64, 64, 1, 2, 3)->jpegData(0.1)->size(), Image::filled(64, 64, 1, 2, 3)->jpegData(1.0)->size() + 1);

  std::vector<uint8_t> truncated(jpeg->begin(), jpeg->begin() + jpeg->size() / 2);
  EXPECT_FALSE(isImageData(truncated));
  EXPECT_FALSE(isImageData(std::vector<uint8_t>(100, 0x41)));
  EXPECT_FALSE(isImageData({}));
  EXPECT_FALSE(Image::filled(0, 10, 0, 0, 0));
  EXPECT_FALSE(Image::filled(Image::kMaxSide + 1, 1, 0, 0, 0));
}
