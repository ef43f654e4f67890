#include "push/kzo/YrkQrwoMessages.h"

#include <gtest/gtest.h>

namespace yrk {
namespace {

TEST(YrkQrwoMessages, TokenTagRequestGolden) {
  YrkQrwoTokenTagReq req;
  req.kzo_accessId = 300;
  req.kzo_tag = "abc";
  req.kzo_flag = 1;
  EXPECT_EQ(req.toData(), (std::vector<uint8_t>{0x01, 0x01, 0x2C, 0x16, 0x03, 0x61, 0x62, 0x63, 0x20, 0x01}));
}

}  // namespace
}  // namespace yrk
