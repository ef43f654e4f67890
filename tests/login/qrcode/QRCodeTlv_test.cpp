// The QR records: the four the client writes byte for byte, the ones it reads from tables of
// record bytes, and the factory's bare records.

#include "login/qrcode/QRCodeTlv.h"

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "login/core/SorvelPlatformInfo.h"
#include "platform/device/BundleInfo.h"
#include "tests/login/qrcode/QrFixture.h"

namespace sorvel::test {
namespace {

using kuile::test::QrRecord22;
using kuile::test::QrRecord27;
using kuile::test::QrRecord29;
using kuile::test::QrRecord31;

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed encode is
// recorded and the caller goes on with whatever was written.
Bytes encoded(const SorvTlv& record) {
  Bytes out;
  EXPECT_EQ(record.encode(out), 0);
  return out;
}

// Drops the two-byte tag and two-byte length, which the test codec's record readers don't expect.
// The record must have at least those four bytes.
Bytes valueOf(const Bytes& record) { return Bytes(record.begin() + 4, record.end()); }

TEST(QRCodeTlvWrite, PictureParametersAndAppListByDefault) {
  QRCodeTlv_27 picture;
  // Length 0x1E = 30 is seven 4-byte numbers plus the two closing zero bytes, which are not among
  // the params read back below.
  EXPECT_EQ(encoded(picture),
            hexBytes("001B 001E 00000000 00000000 00000003 00000004 00000048 00000002 00000002 0000"));
  auto read = QrRecord27::decode(valueOf(encoded(picture)));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->params, (std::array<uint32_t, 7>{0, 0, 3, 4, 72, 2, 2}));

  QRCodeTlv_29 apps;
  EXPECT_EQ(encoded(apps), hexBytes("001D 000A 00 00007FFC 00000000 00"));
  // getV gives the value alone, without tag and length.
  EXPECT_EQ(apps.getV(), hexBytes("00 00007FFC 00000000 00"));
}

TEST(QRCodeTlvWrite, AppListHoldsTenAppIds) {
  QRCodeTlv_29 apps;
  // The second argument is the slot, 0 to 9. Slot 10 is refused when writing and reads as 0.
  EXPECT_TRUE(apps.setAdwAppidList(0x2001, 0));
  EXPECT_TRUE(apps.setAdwAppidList(0x2002, 9));
  EXPECT_FALSE(apps.setAdwAppidList(0x2003, 10));
  EXPECT_EQ(apps.adwAppidWithIndex(9), 0x2002u);
  EXPECT_EQ(apps.adwAppidWithIndex(10), 0u);
  // The count decides how many slots are written, not which ones were filled. With 2, slots 0 and
  // 1 go out as 0x2001 and 0, and the id in slot 9 stays behind.
  apps.cAppidNum = 2;
  auto read = QrRecord29::decode(valueOf(encoded(apps)));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->appIds, (std::vector<uint32_t>{0x2001, 0}));
  // One more than there are slots. Encode must refuse before it writes anything, so that a
  // caller's buffer doesn't end with half a record.
  apps.cAppidNum = 11;
  Bytes out;
  EXPECT_EQ(apps.encode(out), -1);
  EXPECT_TRUE(out.empty());
}

TEST(QRCodeTlvWrite, AppRecordLengthFollowsGuidAndTexts) {
  QRCodeTlv_22 app;
  app.dwSSOVer = 5;
  app.dwAppID = 0x2001;
  app.dwSubAppID = 1;
  app.guid = Bytes(16, 0xAB);
  app.sAppName = "com.k.app";
  app.sAppVer = "1.2";
  app.sAppSig = "com.k.app";
  const Bytes bytes = encoded(app);
  // 4 for tag and length, 16 for the guid, 18 for three 4-byte numbers and three 2-byte text
  // lengths, then the texts. Without the first 4 that is 55, the 0x37 in the record's length.
  EXPECT_EQ(bytes.size(), 4u + 16 + 18 + 9 + 3 + 9);
  EXPECT_EQ(bytes, hexBytes("0016 0037 00000005 00002001 00000001 ABABABABABABABABABABABABABABABAB"
                            "0009 636F6D2E6B2E617070 0003 312E32 0009 636F6D2E6B2E617070"));
  auto read = QrRecord22::decode(valueOf(bytes));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ssoVer, 5u);
  EXPECT_EQ(read->appId, 0x2001u);
  EXPECT_EQ(read->subAppId, 1u);
  EXPECT_EQ(read->name, "com.k.app");
  EXPECT_EQ(read->version, "1.2");
  EXPECT_EQ(read->sig, "com.k.app");
  EXPECT_EQ(app.getV(), valueOf(bytes));
}

// Gives its test the platform object from QrTest, which the defaults are compared with. The app
// and device tests on the plain suite set the fields by hand instead.
class QRCodeTlvPlatform : public QrTest {};

TEST_F(QRCodeTlvPlatform, AppAndDeviceRecordsComeFromThePlatformInformation) {
  // Nothing is assigned after construction: the constructor itself fills these fields, and the
  // signature text starts out equal to the app name.
  QRCodeTlv_22 app;
  EXPECT_EQ(app.dwSSOVer, 5u);
  EXPECT_EQ(app.dwSubAppID, 1u);
  EXPECT_EQ(app.guid, sorvelPlatformInfo->guid());
  EXPECT_EQ(app.sAppName, sorvelPlatformInfo->appMainBundleIndentify());
  EXPECT_EQ(app.sAppSig, app.sAppName);
  EXPECT_EQ(app.sAppVer, sorvelPlatformInfo->appBundleShortVersionString());

  QRCodeTlv_31 device;
  EXPECT_EQ(device.cIsRoot, 0);
  EXPECT_EQ(device.sOs, sorvelPlatformInfo->osName());
  EXPECT_EQ(device.wNetInfo, sorvelPlatformInfo->netState());
  EXPECT_EQ(device.sAddr, "");
  // The root flag is taken from the current settings when a record is constructed, so the new
  // value shows in a record made after this call.
  QRCodeTlvSettings::setCurrent(QRCodeTlvSettings{1});
  EXPECT_EQ(QRCodeTlv_31().cIsRoot, 1);
}

TEST(QRCodeTlvWrite, DeviceRecordOnWifi) {
  QRCodeTlv_31 device;
  device.cIsRoot = 0;
  device.sOs = "Linux";
  device.sOsVer = "9.0";
  device.wNetInfo = 2;
  device.sNetDetail = "Unknown";
  device.sAddr = "";
  const Bytes bytes = encoded(device);
  // Length 0x1C = 28: 1 for the root flag, 2 + 5 and 2 + 3 for the system texts, 2 for the
  // network, 2 + 7 for its detail, 2 for the empty address and 2 for the closing zero, which is
  // read back as tail.
  EXPECT_EQ(bytes, hexBytes("001F 001C 00 0005 4C696E7578 0003 392E30 0002 0007 556E6B6E6F776E 0000 0000"));
  auto read = QrRecord31::decode(valueOf(bytes));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->network, 2);
  EXPECT_EQ(read->tail, 0);
}

// One record's bytes, then record 23 holding AA: each read must leave the cursor at that record.
struct ReadCase {
  const char* name;
  const char* record;
  // Decode's result, 0 or -1. It also decides whether another record is put behind this one.
  int expected;
  // Left null where decode must fail, since there are no fields to look at then.
  std::function<void(const SorvTlv&)> check;
};

TEST(QRCodeTlvRead, RecordsReadExactlyTheirValue) {
  // The checks cast the base record down without a test at run time, so they depend on the factory
  // choosing the type that belongs to the tag. A new row must cast to the type its own tag yields.
  const ReadCase cases[] = {
      {"28 of 6", "001C 0006 00000078 0003", 0,
       [](const SorvTlv& r) {
         // 0x78 is 120.
         EXPECT_EQ(static_cast<const QRCodeTlv_28&>(r).dwExpireTime, 120u);
         EXPECT_EQ(static_cast<const QRCodeTlv_28&>(r).wQueryTime, 3);
       }},
      {"28 of 8: the rest of the value is skipped", "001C 0008 00000078 0003 FFFF", 0,
       [](const SorvTlv& r) { EXPECT_EQ(static_cast<const QRCodeTlv_28&>(r).wQueryTime, 3); }},
      {"28 of 4", "001C 0004 00000078", -1, nullptr},
      {"23 of 0", "0017 0000", 0,
       [](const SorvTlv& r) { EXPECT_EQ(static_cast<const QRCodeTlv_23&>(r).acQrPicBuf(), Bytes{}); }},
      {"24 of 0", "0018 0000", 0,
       [](const SorvTlv& r) { EXPECT_EQ(static_cast<const QRCodeTlv_24&>(r).acWta1(), Bytes{}); }},
      {"25 of 0", "0019 0000", 0,
       [](const SorvTlv& r) { EXPECT_EQ(static_cast<const QRCodeTlv_25&>(r).acNoPicSig(), Bytes{}); }},
      {"30 of 2", "001E 0002 0102", 0,
       [](const SorvTlv& r) {
         EXPECT_EQ(static_cast<const QRCodeTlv_30&>(r).acWta1_key(), (Bytes{1, 2}));
       }},
      {"2 with ASCII", "0002 0007 0001 0003 6F6B21", 0,
       [](const SorvTlv& r) {
         // The value is a two-byte status, a two-byte text length and the text. The text must fit
         // inside the value: in the row with length 5, a text length of 4 is refused because one
         // byte is left.
         EXPECT_EQ(static_cast<const QRCodeTlv_2&>(r).wStatus, 1);
         EXPECT_EQ(static_cast<const QRCodeTlv_2&>(r).sBuf, "ok!");
       }},
      {"2 with a byte above 7F reads as no text", "0002 0005 0001 0001 80", 0,
       [](const SorvTlv& r) { EXPECT_FALSE(static_cast<const QRCodeTlv_2&>(r).sBuf); }},
      {"2 longer than its text", "0002 0008 0001 0001 41 EEEEEE", 0,
       [](const SorvTlv& r) { EXPECT_EQ(static_cast<const QRCodeTlv_2&>(r).sBuf, "A"); }},
      {"2 whose text runs past the value", "0002 0005 0001 0004 41", -1, nullptr},
      {"4 account", "0004 0009 0002 0005 3130303031", 0,
       [](const SorvTlv& r) {
         // Same layout as record 2: 2 + 2 + 5 bytes make the length of 9, and the five bytes 31 30
         // 30 30 31 are the ASCII digits.
         EXPECT_EQ(static_cast<const QRCodeTlv_4&>(r).wAccountType, 2);
         EXPECT_EQ(static_cast<const QRCodeTlv_4&>(r).sAccount, "10001");
       }},
      {"26 is bare", "001A 0001 01", 0, [](const SorvTlv& r) { EXPECT_EQ(typeid(r), typeid(SorvTlv)); }},
      {"40 is bare", "0028 0003 010203", 0, [](const SorvTlv& r) { EXPECT_EQ(typeid(r), typeid(SorvTlv)); }},
      {"40 past the end", "0028 0009 010203", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = hexBytes(c.record);
    const Bytes next = hexBytes("0017 0001 AA");
    // A case that must fail ends with its own bytes, so no following record can supply what it
    // lacks.
    if (c.expected == 0) bytes.insert(bytes.end(), next.begin(), next.end());
    std::span<const uint8_t> in(bytes);
    // The tag is read here, high byte first, and stepped over, because decode starts at the
    // length. 001C gives 28.
    const uint16_t tag = static_cast<uint16_t>(in[0] << 8 | in[1]);
    in = in.subspan(2);
    auto record = QRCodeTlvFactory::initTlvWithTag(tag);
    // Holds for bare records too, so an unknown record still tells which tag it came with.
    EXPECT_EQ(record->wTlvT, tag);
    const size_t before = in.size();
    ASSERT_EQ(record->decode(in), c.expected);
    if (c.expected != 0) {
      // A refused record must leave the cursor where it was, still in front of the length.
      EXPECT_EQ(in.size(), before);
      continue;
    }
    if (c.check) c.check(*record);
    // Exactly the five bytes of the next record may remain. For record 28 of 8 bytes, a reader
    // that stopped after the six it uses would leave seven.
    ASSERT_EQ(in.size(), next.size());
    EXPECT_EQ(Bytes(in.begin(), in.end()), next);
  }
}

}  // namespace
}  // namespace sorvel::test
