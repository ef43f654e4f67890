// The device-lock records: request records against their bytes, reply records made by the test
// side's codec read back field by field, and the failures and edge cases of the reader.

#include <gtest/gtest.h>

#include <typeinfo>

#include "login/devlock/DevLockTlv.h"
#include "tests/login/core/QuietLogTest.h"
#include "tests/support/login/DevLockCodec.h"
#include "tests/support/login/TlvList.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;
namespace kt = kuile::test;

class DevLockTlvTest : public test::QuietLogTest {
 protected:
  // Reads one whole record (tag included) the way the list reader does.
  template <typename T>
  static std::unique_ptr<T> read(const Bytes& bytes, int* rc = nullptr, size_t* left = nullptr) {
    std::span<const uint8_t> in(bytes);
    const uint16_t tag = static_cast<uint16_t>(in[0] << 8 | in[1]);
    in = in.subspan(2);
    auto record = DevLockTlv_Factory::initTlvWithTag(tag);
    const int result = record->decode(in);
    if (rc) *rc = result;
    if (left) *left = in.size();
    if (result != 0) return nullptr;
    return std::unique_ptr<T>(dynamic_cast<T*>(record.release()));
  }
};

TEST_F(DevLockTlvTest, RequestRecordsAsBytes) {
  Bytes five;
  ASSERT_EQ(Tlv_0x5_SmsConfig(1).encode(five), 0);
  EXPECT_EQ(five, Bytes({0x00, 0x05, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01}));

  Tlv_0x7_VerifySmsCode code;
  code.sSmsCode = "123456";
  Bytes seven;
  ASSERT_EQ(code.encode(seven), 0);
  EXPECT_EQ(seven, Bytes({0x00, 0x07, 0x00, 0x08, 0x00, 0x06, '1', '2', '3', '4', '5', '6'}));

  Tlv_0x2_AppInfo info;
  info.dwAppId = 0x01020304;
  info.dwSubAppId = 1;
  info.sGUID = Bytes(16, 0xAB);
  info.sAppName = "com.example.app";
  info.sSdkVersion = "5.3.0.665";
  info.sPlatform = "iPhone 5";
  info.sOsVersion = "9.0";
  Bytes two;
  ASSERT_EQ(info.encode(two), 0);
  const size_t length =
      20 + 16 + info.sAppName.size() + info.sSdkVersion.size() + info.sPlatform.size() + info.sOsVersion.size();
  ASSERT_EQ(two.size(), 4 + length);
  EXPECT_EQ(two[2] << 8 | two[3], static_cast<int>(length));
  // The app ids, then the login key's count of 0 (no ticket), then the GUID's count.
  EXPECT_EQ(Bytes(two.begin() + 4, two.begin() + 16), Bytes({1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0, 16}));
  auto decoded = kt::DevLockAppInfo::decode(std::span(two).subspan(4));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->loginKey.empty());
  EXPECT_EQ(decoded->osVersion, "9.0");
}

TEST_F(DevLockTlvTest, ReplyRecordsReadTheTestCodecsBytes) {
  auto rsp = read<Tlv_0x1_CommRsp>(kt::DevLockCommRsp{1209, 7, "验证码错误", "请重新输入", 2, "https://x"}.encode());
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->dwRetCode, 1209u);
  EXPECT_EQ(rsp->dwReason, 7u);
  EXPECT_EQ(rsp->sErrorTitle, "验证码错误");
  EXPECT_EQ(rsp->sErrorMsg, "请重新输入");
  EXPECT_EQ(rsp->wErrorInfoType, 2);
  EXPECT_EQ(rsp->sErrorInfo, "https://x");

  auto setup = read<Tlv_0x3_DevSetupInfo>(kt::DevLockSetupInfo{1, -1, "保护", "标题", "警告", 3, "链接"}.encode());
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->dwDevSetup, 1u);
  EXPECT_EQ(setup->cAllowSet, -1);
  EXPECT_EQ(setup->sWarnMsg, "警告");
  EXPECT_EQ(setup->wWarnInfoType, 3);
  EXPECT_EQ(setup->sWarnInfo, "链接");

  auto phone = read<Tlv_0x4_MbMobileInfo>(kt::DevLockMobileInfo{"86", "138****0000", 2, 4, 90}.encode());
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->sPhoneNo, "138****0000");
  EXPECT_EQ(phone->dwMbPhoneStatus, 2u);
  EXPECT_EQ(phone->wTimeLimit, 90);

  auto sms = read<Tlv_0x6_SmsInfo>(kt::DevLockSmsInfo{3, 60}.encode());
  ASSERT_TRUE(sms);
  EXPECT_EQ(sms->wAvailMsgCnt, 3);

  auto guide = read<Tlv_0xE_MbGuideInfo>(kt::DevLockGuideInfo{1, "绑定手机", 2, "https://g"}.encode());
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->sMbGuideMsg, "绑定手机");
  EXPECT_EQ(guide->sMbGuideInfo, "https://g");

  auto verify = read<Tlv_0xF_UnionVerifyInfo>(kt::devLockUnionVerify("https://v"));
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->sUnionVerifyUrl, "https://v");
}

TEST_F(DevLockTlvTest, FactoryMakesTheClassOfEachTag) {
  const std::pair<uint16_t, const std::type_info*> rows[] = {
      {0x1, &typeid(Tlv_0x1_CommRsp)},         {0x2, &typeid(Tlv_0x2_AppInfo)},
      {0x3, &typeid(Tlv_0x3_DevSetupInfo)},    {0x4, &typeid(Tlv_0x4_MbMobileInfo)},
      {0x5, &typeid(Tlv_0x5_SmsConfig)},       {0x6, &typeid(Tlv_0x6_SmsInfo)},
      {0x7, &typeid(Tlv_0x7_VerifySmsCode)},   {0x8, &typeid(DevLockTlv_Buf)},
      {0xb, &typeid(DevLockTlv_Buf)},          {0xE, &typeid(Tlv_0xE_MbGuideInfo)},
      {0xF, &typeid(Tlv_0xF_UnionVerifyInfo)}, {0x12, &typeid(DevLockTlv_Buf)},
      {0x99, &typeid(DevLockTlv_Buf)},
  };
  for (const auto& [tag, type] : rows) {
    auto record = DevLockTlv_Factory::initTlvWithTag(tag);
    const DevLockTlv_base& made = *record;
    EXPECT_EQ(typeid(made), *type) << tag;
    EXPECT_EQ(record->wTlvT, tag);
    auto copy = record->copy();
    const SorvTlv& copied = *copy;
    EXPECT_EQ(typeid(copied), *type) << tag;
    EXPECT_EQ(copy->wTlvT, tag);
    EXPECT_EQ(record->isRequestRecord(), tag == 2 || tag == 5 || tag == 7) << tag;
  }
  EXPECT_EQ(DevLockTlv_Buf(14).getTlvTagString(), "0xe");
  EXPECT_EQ(DevLockTlv_Buf(18).getTlvTagString(), "0x12");
}

TEST_F(DevLockTlvTest, ReaderFailuresAndEdges) {
  // Record 6 of length 2: the second field does not fit.
  int rc = 0;
  EXPECT_FALSE(read<Tlv_0x6_SmsInfo>({0x00, 0x06, 0x00, 0x02, 0x00, 0x03}, &rc));
  EXPECT_EQ(rc, -1);
  // A length past the bytes left.
  EXPECT_FALSE(read<DevLockTlv_Buf>({0x00, 0x08, 0x00, 0x05, 1, 2}, &rc));
  EXPECT_EQ(rc, -1);
  // A title that is not UTF-8 reads as empty; the other texts stay.
  Bytes bad = kt::DevLockCommRsp{5, 0, "TT", "msg", 0, ""}.encode();
  bad[4 + 8 + 2] = 0xFF;
  bad[4 + 8 + 3] = 0xFE;
  auto rsp = read<Tlv_0x1_CommRsp>(bad);
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->sErrorTitle, "");
  EXPECT_EQ(rsp->sErrorMsg, "msg");
  // A raw record of length 0 holds no bytes.
  auto empty = read<DevLockTlv_Buf>({0x00, 0x12, 0x00, 0x00});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->acSigBuff.empty());
}

// A typed record longer than its fields need: the reader moves on by its whole length, so the
// record after it is read from its own tag, not from inside the first one's value.
TEST_F(DevLockTlvTest, LongerTypedRecordKeepsTheListAligned) {
  const Bytes longer = kt::withExtraValueBytes(kt::DevLockSmsInfo{3, 60}.encode(), Bytes{0x00, 0x01, 0x00, 0x00});
  Bytes list = longer;
  const Bytes next = kt::devLockRaw(0x8, Bytes{9, 9});
  list.insert(list.end(), next.begin(), next.end());
  size_t left = 0;
  int rc = 0;
  auto sms = read<Tlv_0x6_SmsInfo>(list, &rc, &left);
  ASSERT_TRUE(sms);
  EXPECT_EQ(sms->wTimeLimit, 60);
  EXPECT_EQ(left, next.size());
  auto sig = read<DevLockTlv_Buf>(Bytes(list.end() - static_cast<long>(left), list.end()));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->acSigBuff, Bytes({9, 9}));
}

}  // namespace
}  // namespace sorvel
