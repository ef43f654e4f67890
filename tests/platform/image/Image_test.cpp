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
  EXPECT_LT(Image::filled(64, 64, 1, 2, 3)->jpegData(0.1)->size(),
            Image::filled(64, 64, 1, 2, 3)->jpegData(1.0)->size() + 1);

  std::vector<uint8_t> truncated(jpeg->begin(), jpeg->begin() + jpeg->size() / 2);
  EXPECT_FALSE(isImageData(truncated));
  EXPECT_FALSE(isImageData(std::vector<uint8_t>(100, 0x41)));
  EXPECT_FALSE(isImageData({}));
  EXPECT_FALSE(Image::filled(0, 10, 0, 0, 0));
  EXPECT_FALSE(Image::filled(Image::kMaxSide + 1, 1, 0, 0, 0));
}

TEST(ImageTest, PngRoundTripKeepsAlphaAndRefusesDamage) {
  std::vector<uint8_t> px(3 * 2 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 11);
  const platform::Image translucent(3, 2, px);
  ASSERT_TRUE(translucent.hasAlpha());
  auto png = translucent.pngData();
  ASSERT_TRUE(png);
  auto back = platform::Image::fromData(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, translucent);

  const auto opaque = *platform::Image::filled(5, 4, 1, 2, 3);
  EXPECT_FALSE(opaque.hasAlpha());
  EXPECT_EQ(*platform::Image::fromPng(*opaque.pngData()), opaque);

  // Cut short, or a header claiming a size past the budget: no picture.
  std::vector<uint8_t> cut(png->begin(), png->begin() + static_cast<std::ptrdiff_t>(png->size() - 20));
  EXPECT_FALSE(platform::Image::fromData(cut));
  std::vector<uint8_t> huge = *png;
  huge[16] = 0x00;
  huge[17] = 0x01;  // width 65536+: refused before pixels are taken (the header's checksum fails too)
  EXPECT_FALSE(platform::Image::fromData(huge));
}

TEST(ImageTest, DrawAndScale) {
  const auto red = *platform::Image::filled(4, 4, 255, 0, 0);
  auto ctx = platform::Image::drawnInContext(6, 2, red, 2, 0, 2, 2);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->rgba()[0 * 4 + 3], 0);    // outside the drawing: transparent
  EXPECT_EQ(ctx->rgba()[2 * 4 + 0], 255);  // inside: red
  EXPECT_EQ(ctx->rgba()[4 * 4 + 3], 0);
  auto big = red.scaled(8, 8);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, *platform::Image::filled(8, 8, 255, 0, 0));
  EXPECT_FALSE(red.scaled(0, 3));
}
