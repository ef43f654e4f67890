/*
 * Checks the tag-length-value records a client sends, both byte for byte and through test-side
 * decoders that read them as a server would. A table supplies, for one record after another, a
 * builder, the expected bytes in hex and a check on the decoded value; a single loop encodes,
 * compares, splits off the header and runs the check. The remaining tests cover what the table
 * cannot: default-built records, texts and lists that are cut, values too long for a 16-bit
 * length, what reaches the log, and decoding. The log delegate is shared state, so the fixture
 * clears it after each test.
 */
#include "login/core/SorvClientTlvs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "login/core/SorvLog.h"
#include "platform/text/Hex.h"
#include "tests/login/core/QuietLogTest.h"
#include "tests/support/login/ClientRecords.h"
#include "tests/support/login/TlvList.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;
namespace kt = kuile::test;

// Digits are paired in order wherever the separators fall, so "0018 0016" gives 00 18 00 16. The
// blanks in the expected strings only mark fields. A single digit left at the end is dropped.
Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    const int v = platform::hexDigitValue(c);
    if (v < 0) continue;  // spaces and separators between the bytes
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// The round brackets matter: with braces the two arguments would be read as a list of two
// elements.
Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }

// A refused record is reported as a failure but does not stop the test, so the caller then goes on
// with whatever was appended.
Bytes encoded(const SorvTlv& record) {
  Bytes out;
  EXPECT_EQ(record.encode(out), 0);
  return out;
}

class SorvClientTlvsTest : public test::QuietLogTest {
 protected:
  // The delegate set by the log test writes into a vector local to that test. Left installed, it
  // would be called by later tests when the vector is gone.
  void TearDown() override {
    setSorvelLogDelegate(nullptr);
    QuietLogTest::TearDown();
  }
};

// One row per tag: the record as its owner fills it, its exact bytes, and what a server reads.
struct ClientCase {
  const char* name;
  // Returns a new record on each call, held by its base type so that records of different classes
  // fit in one table.
  std::function<std::unique_ptr<SorvTlv>()> make;
  // Two bytes of tag, two bytes of length, then the value. The length counts the value alone, not
  // the four bytes before it.
  std::string wire;
  // Gets the value without its header. It returns nothing because the ASSERT macros inside need a
  // void function; a failed one leaves only this check, and the loop goes on to the next row.
  std::function<void(const Bytes& value)> serverReads;
};

// The callback gets the concrete type, so it can set fields the base does not have, before the
// pointer is turned into one to the base. T cannot be deduced from a lambda, so callers name it.
template <class T>
std::unique_ptr<SorvTlv> with(std::function<void(T&)> fill) {
  auto r = std::make_unique<T>();
  fill(*r);
  return r;
}

std::vector<ClientCase> clientCases() {
  return {
      {"0x18",
       [] {
         // Parts the row does not set go out as zeros, among them the four bytes between the 5 and
         // 01020304. The value is 2 + 4 + 4 + 4 + 4 + 2 + 2 = 22 bytes, hence the length 0016.
         return with<SorvTlv_0x18>([](auto& r) {
           r.dwSSOVer = 5;
           r.dwAppClientVer = 0x01020304;
           r.dwUin = 10001;
         });
       },
       "0018 0016 0000 00000005 00000000 01020304 00002711 0000 0000",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x18::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->ssoVer, 5u);
         EXPECT_EQ(d->appClientVer, 0x01020304u);
         EXPECT_EQ(d->uin, 10001u);
       }},
      {"0x100",
       [] {
         // A leading zero word and five numbers of four bytes make 2 + 20 = 22, so this record has
         // the same length as 0x18 with a different layout.
         return with<SorvTlv_0x100>([](auto& r) {
           r.dwSSOVer = 5;
           r.dwAppID = 16;
           r.dwSubAppID = 1;
           r.dwAppClientVer = 0x0A0B0C0D;  // the public number
           r.dwGetSig = 0xC0;
         });
       },
       "0100 0016 0000 00000005 00000010 00000001 0A0B0C0D 000000C0",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x100::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->appId, 16u);
         EXPECT_EQ(d->subAppId, 1u);
         EXPECT_EQ(d->appClientVer, 0x0A0B0C0Du);
         EXPECT_EQ(d->getSig, 0xC0u);
       }},
      {"0x107",
       [] {
         // The three fields are not adjacent: a zero word that this row leaves alone lies between
         // cCapType and cPicRetType.
         return with<SorvTlv_0x107>([](auto& r) {
           r.wPicType = 1;
           r.cCapType = 1;
           r.cPicRetType = 1;
         });
       },
       "0107 0006 0001 01 0000 01",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x107::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->picType, 1);
         EXPECT_EQ(d->capType, 1);
         EXPECT_EQ(d->picRetType, 1);
       }},
      {"0x116",
       [] {
         return with<SorvTlv_0x116>([](auto& r) {
           r.dwMiscBitmap = 0x7FFC;
           r.dwGetAppSig = 0x10;
           // The number of entries is a field of its own, set here beside the list. The setter
           // takes the value first and the index second. Two entries give 1 + 4 + 4 + 1 + 2 * 4 =
           // 18 bytes, 0012 in the header.
           r.cAppidNum = 2;
           r.setAdwAppidList(0x11, 0);
           r.setAdwAppidList(0x22, 1);
         });
       },
       "0116 0012 00 00007FFC 00000010 02 00000011 00000022",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x116::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->miscBitmap, 0x7FFCu);
         EXPECT_EQ(d->appIds, (std::vector<uint32_t>{0x11, 0x22}));
       }},
      {"0x141 without a carrier", [] { return with<SorvTlv_0x141>([](auto& r) { r.wNetType = 2; }); },
       "0141 000F 0000 0007 556E6B6E6F776E 0002 0000",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x141::decode(v);
         ASSERT_TRUE(d);
         // The row never sets a carrier, yet seven bytes of text are sent, which makes the value 2
         // + 2 + 7 + 2 + 2 = 15 bytes.
         EXPECT_EQ(d->carrier, "Unknown");
         EXPECT_EQ(d->netType, 2);
       }},
      {"0x142", [] { return with<SorvTlv_0x142>([](auto& r) { r.sIdentifier = "com.a"; }); },
       "0142 0009 0000 0005 636F6D2E61",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x142::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->identifier, "com.a");
       }},
      {"0x147",
       [] {
         // Texts carry a two-byte length and no terminating zero: 4 + (2 + 3) + (2 + 5) = 16
         // bytes.
         return with<SorvTlv_0x147>([](auto& r) {
           r.dwAppVerID = 7;
           r.sAppVer = "1.0";
           r.sAppSig = "com.a";
         });
       },
       "0147 0010 00000007 0003 312E30 0005 636F6D2E61",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x147::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->appVerId, 7u);
         EXPECT_EQ(d->appVer, "1.0");
         EXPECT_EQ(d->appSig, "com.a");
       }},
      {"0x145", [] { return with<SorvTlv_0x145>([](auto& r) { r.guid = hex("000102030405060708090A0B0C0D0E0F"); }); },
       "0145 0010 000102030405060708090A0B0C0D0E0F",
       [](const Bytes& v) { EXPECT_EQ(v, hex("000102030405060708090A0B0C0D0E0F")); }},
      {"0x185",
       [] {
         return with<SorvTlv_0x185>([](auto& r) {
           r.cVer = 1;
           r.cFlag = 1;
         });
       },
       "0185 0002 01 01",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x185::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->ver, 1);
         EXPECT_EQ(d->flag, 1);
       }},
      {"0x191", [] { return with<SorvTlv_0x191>([](auto& r) { r.cCanWebVerify = 1; }); }, "0191 0001 01",
       [](const Bytes& v) {
         // This decoder serves records whose value is a single byte; 0x166 below uses it too.
         auto d = kt::ClientTlvByte::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->value, 1);
       }},
      {"0x8", [] { return with<SorvTlv_0x8>([](auto& r) { r.dwLocaleID = 2052; }); }, "0008 0008 0000 00000804 0000",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x8::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->localeId, 2052u);
       }},
      {"0x166", [] { return with<SorvTlv_0x166>([](auto& r) { r.cImgType = 1; }); }, "0166 0001 01",
       [](const Bytes& v) {
         auto d = kt::ClientTlvByte::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->value, 1);
       }},
      {"0x16b", [] { return with<SorvTlv_0x16b>([](auto& r) {
                       // The number of names comes first, then each name behind its own length: 2
                       // + (2 + 5) + (2 + 5) = 16 bytes.
                       r.setArray({"a.com", "b.org"});
                     }); },
       "016B 0010 0002 0005 612E636F6D 0005 622E6F7267",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x16b::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->domains, (std::vector<std::string>{"a.com", "b.org"}));
       }},
      {"0x177",
       [] {
         // Four zero bytes that the row does not set stand between the version byte and the text.
         return with<SorvTlv_0x177>([](auto& r) {
           r.cTlvVer = 1;
           r.sBuildVer = "5.3.0.665";
         });
       },
       "0177 0010 01 00000000 0009 352E332E302E363635",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x177::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->ver, 1);
         EXPECT_EQ(d->buildVer, "5.3.0.665");
       }},
      {"0x124",
       [] {
         return with<SorvTlv_0x124>([](auto& r) {
           r.sOs = "Linux";
           r.sOsVer = "6.1";
           r.wNetInfo = 2;
           r.sNetDetail = "Unknown";
           // An empty text still takes its two length bytes. Of the two zero words that end the
           // record, one is this length and the other a part the row does not set.
           r.sAddr = "";
         });
       },
       "0124 001B 0005 4C696E7578 0003 362E31 0002 0007 556E6B6E6F776E 0000 0000",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x124::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->os, "Linux");
         EXPECT_EQ(d->osVer, "6.1");
         EXPECT_EQ(d->netInfo, 2);
         EXPECT_EQ(d->netDetail, "Unknown");
         EXPECT_EQ(d->addr, "");
       }},
      {"0x128",
       [] {
         return with<SorvTlv_0x128>([](auto& r) {
           r.cNewInstall = 1;
           r.cReadGuid = 1;
           // The next three values appear as 14 02 08 in this order, with a zero byte on either
           // side; 20 is 0x14.
           r.cGUIDSrc = 20;
           r.cReadFailFlag = 2;
           r.cDevChgFlag = 8;
           r.deviceType = "pc";
           r.guid = repeat(0xAA, 16);
         });
       },
       "0128 0021 0000 01 01 00 14 02 08 00 0002 7063 0010 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 0000",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x128::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->newInstall, 1);
         EXPECT_EQ(d->guidSource, 20);
         EXPECT_EQ(d->readFailFlag, 2);
         EXPECT_EQ(d->devChangeFlag, 8);
         EXPECT_EQ(d->deviceType, "pc");
         EXPECT_EQ(d->guid, repeat(0xAA, 16));
       }},
      {"0x168 leaves out an entry that is not 16 bytes",
       [] {
         return with<SorvTlv_0x168>([](auto& r) {
           // The 15-byte entry in the middle is dropped before counting, so the count says 2. The
           // entry size 0010 is written once for the whole list, which is why an entry of another
           // size could not be represented: 2 + 2 + 2 * 16 = 36 bytes.
           r.guidArray = {repeat(0x11, 16), repeat(0x33, 15), repeat(0x22, 16)};
         });
       },
       "0168 0024 0002 0010 11111111111111111111111111111111 22222222222222222222222222222222",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x168::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->guids, (std::vector<Bytes>{repeat(0x11, 16), repeat(0x22, 16)}));
       }},
      {"0x148",
       [] {
         // The three numbers sit between the first text and the last two: (2 + 5) + 12 + (2 + 1) +
         // (2 + 5) = 29 bytes, 001D.
         return with<SorvTlv_0x148>([](auto& r) {
           r.sAppName = "x.app";
           r.dwSSOVer = 5;
           r.dwAppId = 100;
           r.dwSubAppId = 1;
           r.sAppVer = "0";
           r.sAppSig = "x.app";
         });
       },
       "0148 001D 0005 782E617070 00000005 00000064 00000001 0001 30 0005 782E617070",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x148::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->appName, "x.app");
         EXPECT_EQ(d->appId, 100u);
         EXPECT_EQ(d->appVer, "0");
       }},
      {"0x153", [] { return with<SorvTlv_0x153>([](auto& r) { r.wIsRoot = 1; }); }, "0153 0002 0001",
       [](const Bytes& v) {
         auto d = kt::ClientTlvWord::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->value, 1);
       }},
      {"0x2",
       [] {
         // The first 0002 on the wire is the tag and the one after the length is wPicSigVer.
         return with<SorvTlv_0x2>([](auto& r) {
           r.wPicSigVer = 2;
           r.sCode = "ab3d";
           r.acEncryptKey = {1, 2, 3};
         });
       },
       "0002 000D 0002 0004 61623364 0003 010203",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x2::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->code, "ab3d");
         EXPECT_EQ(d->picTicket, (Bytes{1, 2, 3}));
       }},
      {"0x2 with a code that is not ASCII",
       [] {
         return with<SorvTlv_0x2>([](auto& r) {
           r.wPicSigVer = 2;
           // The length counts bytes, not characters: two characters, three bytes. The literal is
           // split because a hex escape takes in all the hex digits that follow, so "\xA91" would
           // swallow the 1.
           r.sCode =
               "\xC3\xA9"
               "1";
           r.acEncryptKey = {9};
         });
       },
       "0002 000A 0002 0003 C3A931 0001 09",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x2::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->code,
                   "\xC3\xA9"
                   "1");
       }},
      {"0x123",
       [] {
         // The order on the wire is G, N, Y, X, each behind its own length, so Y comes before X.
         // The value is 4 * 3 + 4 + 2 = 18 bytes.
         return with<SorvTlv_0x123>([](auto& r) {
           r.G = {0x02};
           r.N = {0x17};
           r.Y = {0x05};
           r.X = {0x03};
           r.dwCalTime = 12;
         });
       },
       "0123 0012 0001 02 0001 17 0001 05 0001 03 0000000C 0000",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x123::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->x, Bytes{3});
         EXPECT_EQ(d->calcTimeMs, 12u);
       }},
      {"0x17a", [] { return with<SorvTlv_0x17a>([](auto& r) { r.dwSmsAppId = 0x1234; }); }, "017A 0004 00001234",
       [](const Bytes& v) {
         auto d = kt::ClientTlvDWord::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->value, 0x1234u);
       }},
      {"0x17c", [] { return with<SorvTlv_0x17c>([](auto& r) { r.sSmsCode = "123456"; }); },
       "017C 0008 0006 313233343536",
       [](const Bytes& v) {
         auto d = kt::ClientTlvText::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->text, "123456");
       }},
      {"0x184", [] { return with<SorvTlv_0x184>([](auto& r) { r.sMS2 = repeat(0xEE, 16); }); },
       "0184 0010 EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE", [](const Bytes& v) { EXPECT_EQ(v, repeat(0xEE, 16)); }},
      {"0x127",
       [] {
         // Both the code and the random bytes carry a length, so the value is 2 + (2 + 4) + (2 +
         // 2) = 12 bytes.
         return with<SorvTlv_0x127>([](auto& r) {
           r.wVer = 1;
           r.msgCode = "9876";
           r.randData = {0xAB, 0xCD};
         });
       },
       "0127 000C 0001 0004 39383736 0002 ABCD",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x127::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->ver, 1);
         EXPECT_EQ(d->code, "9876");
         EXPECT_EQ(d->randData, (Bytes{0xAB, 0xCD}));
       }},
      {"0x180",
       [] {
         return with<SorvTlv_0x180>([](auto& r) {
           r.sCountryCode = "86";
           r.sPhone = "13800000000";
         });
       },
       "0180 0011 0002 3836 000B 3133383030303030303030",
       [](const Bytes& v) {
         auto d = kt::ClientTlv0x180::decode(v);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->countryCode, "86");
         EXPECT_EQ(d->phone, "13800000000");
       }},
  };
}

TEST_F(SorvClientTlvsTest, EveryRecordWritesItsExactBytesAndAServerReadsThemBack) {
  for (const ClientCase& c : clientCases()) {
    SCOPED_TRACE(c.name);
    auto record = c.make();
    Bytes out{0x99};  // whatever the request holds already stays in front
    ASSERT_EQ(record->encode(out), 0);
    ASSERT_EQ(out.front(), 0x99);
    // The byte put in front is taken off again, since the expected text and the header reader both
    // start at the tag.
    const Bytes wire(out.begin() + 1, out.end());
    EXPECT_EQ(wire, hex(c.wire));
    auto one = kt::readOneTlv(wire);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->tag, record->wTlvT);
    c.serverReads(one->value);
  }
}

TEST_F(SorvClientTlvsTest, RecordsWithEmptyFieldsStillHaveTheirFixedParts) {
  struct Empty {
    std::unique_ptr<SorvTlv> record;
    // Size of the whole record, header included. For 0x116 with no entries that is 4 + 1 + 4 + 4 +
    // 1 = 14; 0x145 and 0x184 have no fixed part and shrink to the header; 0x141 stays at 19
    // because its default carrier text is still written.
    size_t size;
  };
  Empty cases[] = {
      {std::make_unique<SorvTlv_0x18>(), 26},  {std::make_unique<SorvTlv_0x100>(), 26},
      {std::make_unique<SorvTlv_0x107>(), 10}, {std::make_unique<SorvTlv_0x8>(), 12},
      {std::make_unique<SorvTlv_0x191>(), 5},  {std::make_unique<SorvTlv_0x166>(), 5},
      {std::make_unique<SorvTlv_0x153>(), 6},  {std::make_unique<SorvTlv_0x185>(), 6},
      {std::make_unique<SorvTlv_0x17a>(), 8},  {std::make_unique<SorvTlv_0x116>(), 14},
      {std::make_unique<SorvTlv_0x124>(), 16}, {std::make_unique<SorvTlv_0x16b>(), 6},
      {std::make_unique<SorvTlv_0x128>(), 19}, {std::make_unique<SorvTlv_0x168>(), 8},
      {std::make_unique<SorvTlv_0x142>(), 8},  {std::make_unique<SorvTlv_0x147>(), 12},
      {std::make_unique<SorvTlv_0x148>(), 22}, {std::make_unique<SorvTlv_0x2>(), 10},
      {std::make_unique<SorvTlv_0x123>(), 18}, {std::make_unique<SorvTlv_0x17c>(), 6},
      {std::make_unique<SorvTlv_0x127>(), 10}, {std::make_unique<SorvTlv_0x180>(), 8},
      {std::make_unique<SorvTlv_0x145>(), 4},  {std::make_unique<SorvTlv_0x184>(), 4},
      {std::make_unique<SorvTlv_0x177>(), 11}, {std::make_unique<SorvTlv_0x141>(), 19},
  };
  for (const Empty& c : cases) {
    SCOPED_TRACE(c.record->getTlvTagString());
    const Bytes out = encoded(*c.record);
    EXPECT_EQ(out.size(), c.size);
    // The written length is the number of bytes that follow.
    auto one = kt::readOneTlv(out);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->value.size() + 4, out.size());
  }
  const Bytes empty124 = encoded(SorvTlv_0x124());
  EXPECT_EQ(empty124, hex("0124 000C 0000 0000 0000 0000 0000 0000"));
}

// Cutting is silent: encode still succeeds. One text is 40 bytes and loses 8, the other is exactly
// 32 and must pass whole, which pins the limit from both sides.
TEST_F(SorvClientTlvsTest, VersionAndSignatureTextsAreCutToThirtyTwoBytes) {
  SorvTlv_0x147 r;
  r.sAppVer = std::string(40, 'v');
  r.sAppSig = std::string(32, 's');
  auto d = kt::ClientTlv0x147::decode(kt::readOneTlv(encoded(r))->value);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->appVer, std::string(32, 'v'));
  EXPECT_EQ(d->appSig, std::string(32, 's'));
}

TEST_F(SorvClientTlvsTest, AnEmptyCarrierGoesOutAsUnknown) {
  SorvTlv_0x141 r;
  r.sOperator = "";
  r.wResvLen = 7;  // never written
  // The final word is zero although wResvLen is 7, and the carrier is the same as when the field
  // is never touched.
  EXPECT_EQ(encoded(r), hex("0141 000F 0000 0007 556E6B6E6F776E 0000 0000"));
  r.sOperator = "Carrier";
  EXPECT_EQ(kt::ClientTlv0x141::decode(kt::readOneTlv(encoded(r))->value)->carrier, "Carrier");
}

TEST_F(SorvClientTlvsTest, AppidListHoldsTenAndRefusesAnIndexBeyond) {
  SorvTlv_0x116 r;
  // The ten slots 0 to 9 get 100 to 109. Index 10 is the first one refused: the write is ignored,
  // so slot 9 keeps 109, and reading it gives 0.
  for (uint32_t i = 0; i < 10; ++i) r.setAdwAppidList(100 + i, i);
  r.setAdwAppidList(999, 10);
  r.setAdwAppidList(999, 1000);
  EXPECT_EQ(r.adwAppidWithIndex(9), 109u);
  EXPECT_EQ(r.adwAppidWithIndex(10), 0u);

  r.cAppidNum = 10;
  // Bytes 2 and 3 are the big-endian length: 1 + 4 + 4 + 1 + 10 * 4 = 50.
  Bytes out = encoded(r);
  EXPECT_EQ(out[2] << 8 | out[3], 50);
  // A count beyond the list is cut to what the list holds, and the count byte says so.
  r.cAppidNum = 12;
  out = encoded(r);
  auto d = kt::ClientTlv0x116::decode(kt::readOneTlv(out)->value);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->appIds.size(), 10u);
  EXPECT_EQ(d->appIds.back(), 109u);
}

TEST_F(SorvClientTlvsTest, AValueTooLongForItsCountRefusesTheRecord) {
  Bytes out{0x01};
  SorvTlv_0x2 code;
  // One more than 0xFFFF, the largest number that a two-byte length can hold.
  code.sCode = std::string(0x10000, '1');
  EXPECT_EQ(code.encode(out), -1);
  SorvTlv_0x16b domains;
  // Together 2 + 3 * (2 + 30000) = 90008 bytes, against at most 65535 in the header.
  domains.setArray(std::vector<std::string>(3, std::string(30000, 'd')));  // each fits, the sum does not
  EXPECT_EQ(domains.encode(out), -1);
  SorvTlv_0x184 digest;
  digest.sMS2 = Bytes(0x10000, 1);
  EXPECT_EQ(digest.encode(out), -1);
  // A refusal appends nothing, not even a header, so a request under construction is still usable
  // after it.
  EXPECT_EQ(out, Bytes{0x01});
}

TEST_F(SorvClientTlvsTest, CredentialsReachTheLogAsLengthsOnly) {
  std::vector<std::string> lines;
  auto delegate = std::make_shared<SorvLogDelegate>();
  delegate->log = [&](const char*, const char*, int, const std::string& msg) { lines.push_back(msg); };
  setSorvelLogDelegate(delegate);
  // The level has to let the encode messages through. If none arrived, the search for secrets
  // would pass without having looked at anything, which is why the list of lines is first required
  // not to be empty.
  sorvel_login_level = 4;

  SorvTlv_0x17c sms;
  sms.sSmsCode = "482913";
  SorvTlv_0x127 verify;
  verify.msgCode = "771234";
  verify.randData = hex("5EC2E7");
  SorvTlv_0x184 digest;
  digest.sMS2 = hex("D16E57D16E57");
  SorvTlv_0x2 pic;
  pic.sCode = "QWERTY";
  // 0x7A is the letter z, so these bytes would show up as "zzz", the last text searched for below,
  // if they were logged raw.
  pic.acEncryptKey = hex("7A7A7A");
  SorvTlv_Buff session(0x104, {'s', 'e', 's', 's', 'i', 'o', 'n', 'X'});
  for (const SorvTlv* r : std::initializer_list<const SorvTlv*>{&sms, &verify, &digest, &pic, &session}) {
    encoded(*r);
  }
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    for (const char* secret : {"482913", "771234", "QWERTY", "sessionX", "zzz"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // Silence about the values is not enough: the length must still be logged. Several of the
  // secrets above are 6 bytes long, so this text is expected at least once.
  const bool lengthShown = std::any_of(lines.begin(), lines.end(),
                                       [](const std::string& l) { return l.find("<6 bytes>") != std::string::npos; });
  EXPECT_TRUE(lengthShown);
}

TEST_F(SorvClientTlvsTest, ClientRecordsSkipWhateverTheyAreGiven) {
  SorvTlv_0x18 r;
  r.dwUin = 5;
  // The input starts at the length, as the tag has already been taken off. Both length bytes and
  // the three value bytes must be consumed, so that a following record would be found, while the
  // fields of the record keep what they held.
  const Bytes afterTag = hex("0003 FFFFFF");
  std::span<const uint8_t> in(afterTag);
  EXPECT_EQ(r.decode(in), 0);
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(r.dwUin, 5u);
}

}  // namespace
}  // namespace sorvel
