/*
 * Checks how records in a server reply are decoded. Each record is a two-byte tag, a two-byte
 * length and a value, both numbers big-endian; the factory picks a class by tag and decode takes
 * the span that starts at the length. A table of sample records drives three sweeps, over good,
 * cut short and damaged input, and the later tests cover rules that belong to single records.
 * Decoding 0x165 and 0x138 also uses a process-wide wording source and ticket lifetime store,
 * which the fixture installs and removes.
 */
#include "login/core/SorvServerTlvs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvTlvFactory.h"
#include "tests/login/core/QuietLogTest.h"
#include "tests/support/login/RecordCodec.h"
#include "tests/support/login/ServerRecords.h"
#include "tests/support/login/TlvList.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;
namespace kt = kuile::test;

Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }

class SorvServerTlvsTest : public test::QuietLogTest {
 protected:
  void SetUp() override {
    QuietLogTest::SetUp();
    // The prefix makes a text that came from this source distinguishable from the bare key, which
    // is used when no source is set.
    SorvTlv_0x165::setWordingSource([](std::string_view key) { return "text of " + std::string(key); });
    SorvTlv_0x138::Store store;
    // Looking up with count first keeps a read from inserting a zero entry, which would spoil the
    // comparisons of the whole map further down.
    store.get = [this](uint32_t type) { return stored_.count(type) ? stored_[type] : 0u; };
    store.set = [this](const std::vector<SorvTlv_0x138::Entry>& changed) {
      // Counts calls and not entries, so a test can tell one write of several lifetimes from
      // several writes.
      ++storeWrites_;
      for (const auto& e : changed) stored_[e.wSigType] = e.dwValidity;
    };
    SorvTlv_0x138::setStore(store);
  }
  void TearDown() override {
    SorvTlv_0x165::setWordingSource(nullptr);
    // The store's functions hold a pointer to this fixture, so they must be gone before it is
    // destroyed.
    SorvTlv_0x138::setStore(std::nullopt);
    QuietLogTest::TearDown();
  }

  // Reads one record from `bytes` as the reply reader does: tag, factory, decode. The record, or
  // null when a step fails; `rc` gets the decoder's result.
  static std::unique_ptr<SorvTlv> readRecord(std::span<const uint8_t>& in, int* rc = nullptr) {
    uint16_t tag = 0;
    kt::RecordReader head(in);
    auto t = head.u16();
    if (!t) return nullptr;
    tag = *t;
    // Decoding works on a copy of the span, so the caller's position moves past the record only
    // when the decode succeeds. The two tag bytes are known to be there because reading them has
    // just succeeded.
    std::span<const uint8_t> rest = in.subspan(2);
    auto record = SorvTlvFactory::initTlvWithTag(tag);
    const int result = record->decode(rest);
    // Set before the failure check so that the caller sees the error code too. It stays untouched
    // when even the tag cannot be read.
    if (rc) *rc = result;
    if (result != 0) return nullptr;
    in = rest;
    return record;
  }

  // Lifetimes by ticket type, as the client would have kept them from earlier replies.
  std::map<uint32_t, uint32_t> stored_;
  int storeWrites_ = 0;
};

// Demands the exact class, so a tag mapped to a derived class is reported even though the cast
// would accept it. For an unrelated class the cast throws std::bad_cast, which ends the test
// instead of reading wrong memory.
template <class T>
const T& as(const SorvTlv& r) {
  EXPECT_EQ(typeid(r), typeid(T));
  return dynamic_cast<const T&>(r);
}

// One row per tag: bytes from the test encoder and the fields the client must read.
struct ServerCase {
  const char* name;
  Bytes record;
  // Runs on records with and without extra value bytes, so it must hold for both.
  std::function<void(const SorvTlv&)> check;
};

// The three sweeps below share this list, so a row added here is also cut at each length and
// damaged at each byte. A row must be one complete record, tag first, and must decode with result
// 0.
std::vector<ServerCase> serverCases() {
  std::vector<ServerCase> cases;
  cases.push_back({"0x146", kt::ServerTlv0x146{1, 0x0102, "Title", "\xE5\xAF\x86\xE7\xA0\x81", 3, "info"}.encode(),
                   [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x146>(r);
                     EXPECT_EQ(t.wErrorVer, 1);
                     EXPECT_EQ(t.wErrorCode, 0x0102);
                     EXPECT_EQ(t.sErrorTitle, "Title");
                     // The message holds multi-byte UTF-8 and must come back byte for byte.
                     EXPECT_EQ(t.sErrorMsg, "\xE5\xAF\x86\xE7\xA0\x81");
                     EXPECT_EQ(t.wErrorInfoType, 3);
                     EXPECT_EQ(t.sErrorInfo, "info");
                   }});
  cases.push_back({"0xa", kt::ServerTlv0xa{2, 7, "old"}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0xa>(r);
                     EXPECT_EQ(t.wErrorCode, 7);
                     EXPECT_EQ(t.sErrorInfo, "old");
                   }});
  cases.push_back({"0x105", kt::ServerTlv0x105{{1, 2, 3}, repeat(0x89, 40)}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x105>(r);
                     EXPECT_EQ(t.acSig, (Bytes{1, 2, 3}));
                     EXPECT_EQ(t.acPicData, repeat(0x89, 40));
                   }});
  cases.push_back({"0x165", kt::ServerTlv0x165{{{"title", "Enter the code"}, {"tip", "\xE8\xAF\xB7"}}}.encode(),
                   [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x165>(r);
                     EXPECT_EQ(t.picWordings(), (std::map<std::string, std::string>{{"title", "Enter the code"},
                                                                                    {"tip", "\xE8\xAF\xB7"}}));
                   }});
  cases.push_back(
      {"0x122", kt::ServerTlv0x122{{2}, {0x01, 0x00}, {0x42}, {0x10}, {0xAA, 0xBB}}.encode(), [](const SorvTlv& r) {
         const auto& t = as<SorvTlv_0x122>(r);
         EXPECT_EQ(t.G, Bytes{2});
         EXPECT_EQ(t.N, (Bytes{1, 0}));
         EXPECT_EQ(t.Y, Bytes{0x42});
         EXPECT_EQ(t.S, Bytes{0x10});
       }});
  cases.push_back(
      {"0x149", kt::ServerTlv0x149{1, "Notice", "Hello", "https://example.invalid/"}.encode(), [](const SorvTlv& r) {
         const auto& t = as<SorvTlv_0x149>(r);
         EXPECT_EQ(t.wTipsType, 1);
         EXPECT_EQ(t.sTipsTitle, "Notice");
         EXPECT_EQ(t.sTipsContent, "Hello");
         EXPECT_EQ(t.sOtherInfo, "https://example.invalid/");
       }});
  cases.push_back({"0x186", kt::ServerTlv0x186{1, 0xFF}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x186>(r);
                     EXPECT_EQ(t.cVer, 1);
                     EXPECT_EQ(t.cFlag, 0xFF);
                   }});
  // The bitmap has its top bit set and cNet is negative, so a mix-up of signed and unsigned types
  // would show in either field.
  cases.push_back({"0x150", kt::ServerTlv0x150{0x80000005, -1}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x150>(r);
                     EXPECT_EQ(t.dwBitmap, 0x80000005u);
                     EXPECT_EQ(t.cNet, -1);
                   }});
  cases.push_back({"0x17 with reserved bytes",
                   kt::ServerTlvClock{0x17, 1, 1700000000, 0xC0A80001, 8080, {9, 9, 9, 9}}.encode(),
                   [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x17>(r);
                     EXPECT_EQ(t.dwTime, 1700000000u);
                     EXPECT_EQ(t.dwClientIP, 0xC0A80001u);
                     EXPECT_EQ(t.wClientPort, 8080);
                     // The length of the reserved bytes is kept, here 4, while the 0x130 row has
                     // none; both forms must decode.
                     EXPECT_EQ(t.wResvLen, 4);
                   }});
  cases.push_back({"0x130", kt::ServerTlvClock{0x130, 0, 1234, 5, 6, {}}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x130>(r);
                     EXPECT_EQ(t.dwTime, 1234u);
                     EXPECT_EQ(t.dwClientIP, 5u);
                   }});
  cases.push_back({"0x138", kt::ServerTlv0x138{{{0x40, 86400, 7}, {0x10a, 3600, 0}}}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x138>(r);
                     ASSERT_EQ(t.entries.size(), 2u);
                     EXPECT_EQ(t.entries[0].wSigType, 0x40);
                     EXPECT_EQ(t.entries[0].dwValidity, 86400u);
                     EXPECT_EQ(t.entries[1].wSigType, 0x10a);
                   }});
  // The entry type selects the pair of fields: type 1 fills the Bin host and port, type 2 the Http
  // ones.
  cases.push_back({"0x173",
                   kt::ServerTlv0x173{1, std::nullopt, {{1, "tcp.example", 8000}, {2, "http.example", 80}}}.encode(),
                   [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x173>(r);
                     EXPECT_EQ(t.sBinHost, "tcp.example");
                     EXPECT_EQ(t.wBinPort, 8000);
                     EXPECT_EQ(t.sHttpHost, "http.example");
                     EXPECT_EQ(t.wHttpPort, 80);
                   }});
  cases.push_back({"0x140", kt::ServerTlv0x140{0, "login.example", 443, {1, 2}}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x140>(r);
                     EXPECT_EQ(t.sLoginHost, "login.example");
                     EXPECT_EQ(t.wLoginPort, 443);
                     EXPECT_EQ(t.wResvLen, 2);
                   }});
  cases.push_back({"0x178", kt::ServerTlv0x178{"86", "138****0000", 1, 5, 60}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x178>(r);
                     EXPECT_EQ(t.sCountryCode, "86");
                     EXPECT_EQ(t.sPhoneNo, "138****0000");
                     EXPECT_EQ(t.dwMbPhoneStatus, 1u);
                     EXPECT_EQ(t.wAvailMsgCnt, 5);
                     EXPECT_EQ(t.wTimeLimit, 60);
                   }});
  cases.push_back({"0x179", kt::ServerTlv0x179{"https://verify.example/"}.encode(), [](const SorvTlv& r) {
                     EXPECT_EQ(as<SorvTlv_0x179>(r).sUnionVerifyUrl, "https://verify.example/");
                   }});
  cases.push_back({"0x17b", kt::ServerTlv0x17b{3, 120}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x17b>(r);
                     EXPECT_EQ(t.wAvailMsgCnt, 3);
                     EXPECT_EQ(t.wTimeLimit, 120);
                   }});
  cases.push_back({"0x17d", kt::ServerTlv0x17d{1, "guide", 2, "more"}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x17d>(r);
                     EXPECT_EQ(t.wMbGuideType, 1);
                     EXPECT_EQ(t.sMbGuideMsg, "guide");
                     EXPECT_EQ(t.wMbGuideInfoType, 2);
                     EXPECT_EQ(t.sMbGuideInfo, "more");
                   }});
  cases.push_back({"0x182", kt::ServerTlv0x182{1, 4, 300}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x182>(r);
                     EXPECT_EQ(t.cVer, 1);
                     EXPECT_EQ(t.wMsgCnt, 4);
                     EXPECT_EQ(t.wTimeOut, 300);
                   }});
  cases.push_back({"0x126", kt::ServerTlv0x126{2, repeat(0x3C, 8)}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x126>(r);
                     EXPECT_EQ(t.wVer, 2);
                     EXPECT_EQ(t.randData, repeat(0x3C, 8));
                   }});
  cases.push_back({"0x129", kt::ServerTlv0x129{30, 60, "13800000000"}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x129>(r);
                     EXPECT_EQ(t.dwTimeout, 30u);
                     EXPECT_EQ(t.dwHoldTime, 60u);
                     EXPECT_EQ(t.phoneNo, "13800000000");
                   }});
  cases.push_back({"0x11d", kt::ServerTlv0x11d{42, repeat(0x4B, 16), repeat(0x53, 24)}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x11d>(r);
                     EXPECT_EQ(t.dwAppid, 42u);
                     EXPECT_EQ(Bytes(t.acSigKey.begin(), t.acSigKey.end()), repeat(0x4B, 16));
                     EXPECT_EQ(t.acSig.vector(), repeat(0x53, 24));
                   }});
  // A ticket longer than the record holds inline, and an empty one.
  cases.push_back(
      {"0x11d long", kt::ServerTlv0x11d{43, repeat(0x4B, 16), repeat(0x54, 300)}.encode(), [](const SorvTlv& r) {
         const auto& t = as<SorvTlv_0x11d>(r);
         EXPECT_EQ(t.dwAppid, 43u);
         EXPECT_EQ(t.acSig.vector(), repeat(0x54, 300));
         // The copy must own its bytes: after it is given 3 new ones, the original still has to
         // hold its 300.
         SorvTlv_0x11d copied(t);
         EXPECT_EQ(copied.acSig.vector(), repeat(0x54, 300));
         copied.acSig.assign(repeat(0x55, 3));
         EXPECT_EQ(copied.acSig.vector(), repeat(0x55, 3));
         EXPECT_EQ(t.acSig.vector(), repeat(0x54, 300));
       }});
  cases.push_back({"0x11d empty", kt::ServerTlv0x11d{44, repeat(0x4B, 16), {}}.encode(),
                   [](const SorvTlv& r) { EXPECT_TRUE(as<SorvTlv_0x11d>(r).acSig.empty()); }});
  cases.push_back({"0x11f", kt::ServerTlv0x11f{100, 2, 0xFFFF}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x11f>(r);
                     EXPECT_EQ(t.dwExchangeTime, 100u);
                     EXPECT_EQ(t.dwPriority, 2u);
                   }});
  cases.push_back({"0x11a with the longest nickname", kt::ServerTlv0x11a{7, 30, 1, std::string(255, 'n')}.encode(),
                   [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x11a>(r);
                     EXPECT_EQ(t.wFaceId, 7);
                     EXPECT_EQ(t.cAge, 30);
                     EXPECT_EQ(t.cGender, 1);
                     EXPECT_EQ(t.sNickName, std::string(255, 'n'));
                   }});
  cases.push_back({"0x113", kt::ServerTlv0x113{10001, 1, "alice"}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x113>(r);
                     EXPECT_EQ(t.dwUin, 10001u);
                     EXPECT_EQ(t.sName, "alice");
                   }});
  cases.push_back({"0x118", kt::ServerTlv0x118{1, "bob"}.encode(),
                   [](const SorvTlv& r) { EXPECT_EQ(as<SorvTlv_0x118>(r).sName, "bob"); }});
  cases.push_back({"0x132", kt::ServerTlv0x132{repeat(0x41, 20), 7200, {0x0F, 0x1D}}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x132>(r);
                     EXPECT_EQ(t.accessToken, repeat(0x41, 20));
                     EXPECT_EQ(t.dwExpireTime, 7200u);
                     EXPECT_EQ(t.openId, (Bytes{0x0F, 0x1D}));
                   }});
  cases.push_back({"0x125", kt::ServerTlv0x125{{0x0F}, repeat(0x6B, 16)}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x125>(r);
                     EXPECT_EQ(t.openId, Bytes{0x0F});
                     EXPECT_EQ(t.acSigBuff, repeat(0x6B, 16));
                   }});
  cases.push_back({"0x167", kt::ServerTlv0x167{1, 2, "https://face.example/1.png"}.encode(), [](const SorvTlv& r) {
                     const auto& t = as<SorvTlv_0x167>(r);
                     EXPECT_EQ(t.cImgType, 1);
                     EXPECT_EQ(t.cImgFormat, 2);
                     EXPECT_EQ(t.sImgUrl, "https://face.example/1.png");
                   }});
  cases.push_back(
      {"0x16c", kt::ServerTlv0x16c{{{"a.com", {1, 2}}, {"b.org", {3}}, {"a.com", {4}}}}.encode(), [](const SorvTlv& r) {
         // The domain a.com comes twice and the later value replaces the earlier, so two entries
         // are left of three.
         EXPECT_EQ(as<SorvTlv_0x16c>(r).pskeyDic, (std::map<std::string, Bytes>{{"a.com", {4}}, {"b.org", {3}}}));
       }});
  cases.push_back({"0x17e as a buffer record", kt::ServerTlvRaw{0x17e, {'m', 's', 'g'}}.encode(), [](const SorvTlv& r) {
                     // Raw values keep whatever follows, extra bytes included.
                     const Bytes& v = as<SorvTlv_Buff>(r).acSigBuff;
                     EXPECT_EQ(Bytes(v.begin(), v.begin() + 3), (Bytes{'m', 's', 'g'}));
                   }});
  cases.push_back(
      {"0x10a ticket as a buffer record", kt::ServerTlvRaw{0x10a, repeat(0x7E, 64)}.encode(), [](const SorvTlv& r) {
         // Only the first 64 bytes are compared because the sweep with three extra bytes makes
         // this buffer 67 long.
         const Bytes& v = as<SorvTlv_Buff>(r).acSigBuff;
         EXPECT_EQ(Bytes(v.begin(), v.begin() + 64), repeat(0x7E, 64));
       }});
  return cases;
}

TEST_F(SorvServerTlvsTest, EveryRecordDecodesThroughTheFactoryAndTheNextRecordFollows) {
  // A known record placed after the tested one shows whether decode stopped at the right byte.
  const Bytes next = kt::tlvBytes(0x109, Bytes{1, 2});
  for (const ServerCase& c : serverCases()) {
    SCOPED_TRACE(c.name);
    // The extra bytes lie inside the record's stated length. A decoder that stopped after the last
    // field it knows would leave DE AD to be read as the next tag.
    for (const Bytes& extra : {Bytes{}, Bytes{0xDE, 0xAD, 0xBE}}) {
      Bytes list = kt::withExtraValueBytes(c.record, extra);
      list.insert(list.end(), next.begin(), next.end());
      std::span<const uint8_t> in(list);
      // Starts at a value other than 0, so that a record whose tag could not be read does not pass
      // for a success.
      int rc = 99;
      auto record = readRecord(in, &rc);
      ASSERT_EQ(rc, 0);
      ASSERT_TRUE(record);
      c.check(*record);
      auto following = readRecord(in);
      ASSERT_TRUE(following);
      EXPECT_EQ(following->wTlvT, 0x109);
      EXPECT_TRUE(in.empty());
    }
  }
}

TEST_F(SorvServerTlvsTest, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
  for (const ServerCase& c : serverCases()) {
    SCOPED_TRACE(c.name);
    // decode is called directly here and expects to start at the length, so the tag is taken off
    // first.
    const Bytes afterTag(c.record.begin() + 2, c.record.end());
    const size_t length = afterTag[0] << 8 | afterTag[1];
    // The reply ends early: each buffer is exactly as long as what is left, so a read beyond it
    // is a sanitizer fault.
    for (size_t n = 0; n < afterTag.size(); ++n) {
      auto cut = std::make_unique<uint8_t[]>(n + 1);
      std::copy_n(afterTag.begin(), n, cut.get());
      std::span<const uint8_t> in(cut.get(), n);
      auto record = SorvTlvFactory::initTlvWithTag(static_cast<uint16_t>(c.record[0] << 8 | c.record[1]));
      EXPECT_LT(record->decode(in), 0) << "cut at " << n;
      // A refused record leaves the span where it was, so the caller still has all n bytes.
      EXPECT_EQ(in.size(), n);
    }
    // The record's own length is too short for its fields.
    for (size_t shorter = 0; shorter < length; ++shorter) {
      // Here the buffer and the stated length agree, but the value is too small. With a length of
      // 8 and shorter at 5, the bytes are 00 05 and the first five of the value, so the fault can
      // be found only while reading the fields.
      Bytes damaged{static_cast<uint8_t>(shorter >> 8), static_cast<uint8_t>(shorter)};
      damaged.insert(damaged.end(), afterTag.begin() + 2, afterTag.begin() + 2 + static_cast<std::ptrdiff_t>(shorter));
      std::span<const uint8_t> in(damaged);
      auto record = SorvTlvFactory::initTlvWithTag(static_cast<uint16_t>(c.record[0] << 8 | c.record[1]));
      const int rc = record->decode(in);
      // typeid gives the dynamic class through a reference to a polymorphic type, and this tells
      // the raw buffer records from the others.
      const auto& read = *record;
      if (typeid(read) == typeid(SorvTlv_Buff)) {
        EXPECT_EQ(rc, 0);  // raw bytes have no inner layout
      } else {
        EXPECT_LT(rc, 0) << "length " << shorter;
        EXPECT_EQ(in.size(), damaged.size());
      }
    }
  }
}

TEST_F(SorvServerTlvsTest, DamagedCountsAndLengthsAreRefusedOrStayInsideTheRecord) {
  for (const ServerCase& c : serverCases()) {
    SCOPED_TRACE(c.name);
    const uint16_t tag = static_cast<uint16_t>(c.record[0] << 8 | c.record[1]);
    const Bytes afterTag(c.record.begin() + 2, c.record.end());
    for (size_t i = 0; i < afterTag.size(); ++i) {
      // These are zero, the largest positive signed byte, the smallest negative one and all bits
      // set: the values where counts and lengths turn empty, huge or negative.
      for (uint8_t damage : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
        Bytes damaged = afterTag;
        damaged[i] = damage;
        std::span<const uint8_t> in(damaged);
        auto record = SorvTlvFactory::initTlvWithTag(tag);
        const int rc = record->decode(in);
        // Success is allowed, since the damaged byte may belong to a plain number or text. What
        // must hold is the position: a good decode takes the two length bytes and the stated
        // length, a failed one takes nothing.
        if (rc == 0) {
          // Read again from the damaged bytes because the first two rounds of the outer loop
          // change the length itself. A length lowered from 8 to 0, if accepted, has to leave 8
          // bytes in the span.
          const size_t length = damaged[0] << 8 | damaged[1];
          EXPECT_EQ(in.size(), damaged.size() - 2 - length) << "byte " << i;
        } else {
          EXPECT_EQ(in.size(), damaged.size()) << "byte " << i;
        }
      }
    }
    // States 65535 value bytes where one follows, which each class must refuse with the same
    // result.
    const Bytes tooLong{0xFF, 0xFF, 0x00};
    std::span<const uint8_t> in(tooLong);
    EXPECT_EQ(SorvTlvFactory::initTlvWithTag(tag)->decode(in), -1);
  }
}

// --- Records with rules of their own ---

int decodeAfterTag(SorvTlv& record, const Bytes& recordBytes) {
  // Takes a whole record from the test encoder and drops its tag, as the caller of decode normally
  // has read it already. The result goes back to the test, so expected failures can be checked as
  // well.
  const Bytes afterTag(recordBytes.begin() + 2, recordBytes.end());
  std::span<const uint8_t> in(afterTag);
  const int rc = record.decode(in);
  if (rc == 0) {
    // A successful decode must use up the record; nothing follows it here.
    EXPECT_TRUE(in.empty());
  }
  return rc;
}

TEST_F(SorvServerTlvsTest, PictureTextsOfAnEmptyListAreTheNeedPicText) {
  SorvTlv_0x165 r;
  ASSERT_EQ(decodeAfterTag(r, kt::ServerTlv0x165{}.encode()), 0);
  // With no entries the record supplies one of its own under pic_reason, asking the wording source
  // for kWordingNeedPic.
  EXPECT_EQ(r.picWordings(), (std::map<std::string, std::string>{{"pic_reason", "text of kWordingNeedPic"}}));

  SorvTlv_0x165::setWordingSource(nullptr);
  // A fresh record, so that the text seen below cannot be left over from the decode above.
  SorvTlv_0x165 unset;
  ASSERT_EQ(decodeAfterTag(unset, kt::ServerTlv0x165{}.encode()), 0);
  EXPECT_EQ(unset.picWordings().at("pic_reason"), "kWordingNeedPic");
}

// The limit of 131 is inclusive and holds for key and value separately: 131 of each is accepted,
// 132 of either is refused. Each has its own error code, so the test also shows which check fired.
TEST_F(SorvServerTlvsTest, PictureTextsLongerThan131BytesAreRefused) {
  struct Case {
    std::string key, value;
    int rc;
  } cases[] = {
      {std::string(131, 'k'), std::string(131, 'v'), 0},
      {std::string(132, 'k'), "v", SorvTlv_0x165::kKeyTooLong},
      {std::string(131, 'k'), std::string(132, 'v'), SorvTlv_0x165::kValueTooLong},
  };
  for (const Case& c : cases) {
    SorvTlv_0x165 r;
    EXPECT_EQ(decodeAfterTag(r, kt::ServerTlv0x165{{{c.key, c.value}}}.encode()), c.rc) << c.key.size();
  }
}

TEST_F(SorvServerTlvsTest, PictureTextsCutAtZeroReplaceDuplicatesAndDropNonText) {
  SorvTlv_0x165 r;
  // The lengths are given because a string built from the bare literal would end at the first zero
  // and never carry the bytes after it.
  const std::string zeroKey("ab\0cd", 5), zeroValue("x\0y", 3);
  // The record as a whole is accepted although two entries are dropped: C3 must be followed by a
  // continuation byte, which 28 is not, and FF cannot occur in UTF-8. The key of five bytes
  // becomes "ab", and the second "dup" replaces the first.
  ASSERT_EQ(
      decodeAfterTag(
          r,
          kt::ServerTlv0x165{
              {{zeroKey, zeroValue}, {"dup", "first"}, {"\xC3\x28", "bad key"}, {"ok", "\xFF"}, {"dup", "second"}}}
              .encode()),
      0);
  EXPECT_EQ(r.picWordings(), (std::map<std::string, std::string>{{"ab", "x"}, {"dup", "second"}}));
}

TEST_F(SorvServerTlvsTest, ServerAddressEntries) {
  SorvTlv_0x173 r;
  // Values set beforehand show that decode clears the fields even when it finds no entry to fill
  // them.
  r.sBinHost = "stale";
  r.wBinPort = 1;
  // The count byte is forced to 0x80, which is -128 as a signed byte, while one entry is still
  // encoded behind it. The result is 0 and the entry is skipped as part of the stated length.
  ASSERT_EQ(decodeAfterTag(r, kt::ServerTlv0x173{1, uint8_t{0x80}, {{1, "ignored", 9}}}.encode()), 0);
  EXPECT_EQ(r.sBinHost, std::nullopt);  // cleared at the start, and a negative count holds no entries
  EXPECT_EQ(r.wBinPort, 0);

  // Both entries are of type 2, so the later one overwrites the host and port of the first.
  ASSERT_EQ(decodeAfterTag(r, kt::ServerTlv0x173{1, std::nullopt, {{2, "first", 1}, {2, "second", 2}}}.encode()), 0);
  EXPECT_EQ(r.sHttpHost, "second");
  EXPECT_EQ(r.wHttpPort, 2);

  // An entry of a type this client does not know is stepped over by its own host count and port.
  ASSERT_EQ(
      decodeAfterTag(r, kt::ServerTlv0x173{1, std::nullopt, {{7, "unknown.example", 77}, {1, "bin", 8000}}}.encode()),
      0);
  EXPECT_EQ(r.sBinHost, "bin");
  EXPECT_EQ(r.wBinPort, 8000);
  // The host "second" from the decode before must not survive into this one, which has no entry of
  // type 2.
  EXPECT_EQ(r.sHttpHost, std::nullopt);
}

TEST_F(SorvServerTlvsTest, TicketLifetimesAreStoredOnlyFromAWholeRecordAndInOneWrite) {
  // Matches the first entry of the record below, so that entry alone would give no reason to
  // write.
  stored_[0x40] = 86400;
  SorvTlv_0x138 whole;
  ASSERT_EQ(decodeAfterTag(
                whole, kt::ServerTlv0x138{{{0x40, 86400, 0}, {0x10a, 3600, 0}, {0x20, 1, 0}, {0x20, 2, 0}}}.encode()),
            0);
  // Two types changed, yet the store was called once: the changes are gathered over the whole
  // record and handed over together.
  EXPECT_EQ(storeWrites_, 1);
  // 0x40 keeps its value, 0x10a is new, and of the two entries for 0x20 the later one, 2, is kept.
  EXPECT_EQ(stored_, (std::map<uint32_t, uint32_t>{{0x20, 2}, {0x40, 86400}, {0x10a, 3600}}));

  // Same values again: nothing to write.
  SorvTlv_0x138 same;
  ASSERT_EQ(decodeAfterTag(same, kt::ServerTlv0x138{{{0x10a, 3600, 0}}}.encode()), 0);
  EXPECT_EQ(storeWrites_, 1);

  // The second entry is cut short: the first is not stored either.
  Bytes damaged = kt::ServerTlv0x138{{{0x10a, 60, 0}, {0x40, 60, 0}}}.encode();
  damaged.resize(damaged.size() - 3);
  // Index 3 is the low byte of the length, after the tag and the high byte. A count of 4 bytes and
  // two entries of 10 make 24; lowering that to 21 matches the shortened buffer, so the failure
  // comes from the second entry and not from the outer length check.
  damaged[3] -= 3;
  SorvTlv_0x138 cut;
  EXPECT_EQ(decodeAfterTag(cut, damaged), -1);
  EXPECT_EQ(storeWrites_, 1);
  // The intact first entry asked for 60, so an unchanged 3600 proves that nothing is stored before
  // the last entry has been read.
  EXPECT_EQ(stored_[0x10a], 3600u);

  // A count the value cannot hold is refused before any entry is read.
  kt::RecordWriter w;
  // The count claims over four billion entries, but only the ten bytes of one follow.
  w.u32(0xFFFFFFFF).u16(0x10a).u32(1).u32(0);
  SorvTlv_0x138 huge;
  EXPECT_EQ(decodeAfterTag(huge, kt::tlvBytes(0x138, w.data())), -1);
  EXPECT_EQ(storeWrites_, 1);
}

// Decoding fills fields as it goes and does not roll back, so after a negative result a record may
// hold some new values. Callers must go by the result and not by whether a field is set.
TEST_F(SorvServerTlvsTest, FieldsReadBeforeAFailureStaySet) {
  kt::RecordWriter w;
  w.u16(1).u16(0x63).string16("Title").u16(50).bytes(Bytes(10, 'm'));  // the message claims 50 bytes, 10 follow
  SorvTlv_0x146 r;
  EXPECT_EQ(decodeAfterTag(r, kt::tlvBytes(0x146, w.data())), -1);
  EXPECT_EQ(r.wErrorCode, 0x63);
  EXPECT_EQ(r.sErrorTitle, "Title");
  // The message stays unset rather than holding the 10 bytes that were there.
  EXPECT_EQ(r.sErrorMsg, std::nullopt);
}

TEST_F(SorvServerTlvsTest, SmallEdgesOfSingleRecords) {
  SorvTlv_0x11d ticket;
  // The key field takes exactly 16 bytes, so one of 15 leaves the record one byte short.
  EXPECT_EQ(decodeAfterTag(ticket, kt::ServerTlv0x11d{42, repeat(1, 15), {}}.encode()), -1);

  SorvTlv_0x16c keys;
  // An old entry shows that each decode starts from an empty dictionary, even for a record without
  // entries.
  keys.pskeyDic["stale"] = {1};
  ASSERT_EQ(decodeAfterTag(keys, kt::ServerTlv0x16c{}.encode()), 0);
  EXPECT_TRUE(keys.pskeyDic.empty());
  // A domain that is not valid UTF-8 costs only its own entry; the one after it is still read and
  // the result is 0.
  ASSERT_EQ(decodeAfterTag(keys, kt::ServerTlv0x16c{{{"\xC3\x28", {1}}, {"ok.com", {2}}}}.encode()), 0);
  EXPECT_EQ(keys.pskeyDic, (std::map<std::string, Bytes>{{"ok.com", {2}}}));

  SorvTlv_0x113 name;
  // The last letter takes two bytes above 0x7F. The decode succeeds all the same, and only the
  // name is left unset.
  ASSERT_EQ(decodeAfterTag(name, kt::ServerTlv0x113{1, 0, "caf\xC3\xA9"}.encode()), 0);
  EXPECT_EQ(name.sName, std::nullopt);  // the name is ASCII

  SorvTlv_0x149 tips;
  ASSERT_EQ(decodeAfterTag(tips, kt::ServerTlv0x149{0, "\xFF\xFE", "", ""}.encode()), 0);
  EXPECT_EQ(tips.sTipsTitle, std::nullopt);
  // Text that cannot be decoded gives no value, while empty text gives an empty string, so callers
  // can tell the two apart.
  EXPECT_EQ(tips.sTipsContent, std::string());
}

TEST_F(SorvServerTlvsTest, TheEncipheredTicketListReadsAfterDeciphering) {
  kt::ServerTlvEnciphered outer;
  // The plaintext is simply two records one after the other, each with its own tag and length,
  // with nothing in front of them.
  outer.plainList = kt::ServerTlv0x11d{42, repeat(0x4B, 16), repeat(0x53, 8)}.encode();
  const Bytes name = kt::ServerTlv0x113{10001, 0, "alice"}.encode();
  outer.plainList.insert(outer.plainList.end(), name.begin(), name.end());
  outer.key.fill(0xA1);
  outer.randomBytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Bytes record = outer.encode();

  std::span<const uint8_t> in(record);
  auto ticketRecord = readRecord(in);
  ASSERT_TRUE(ticketRecord);
  // The outer record comes back as raw bytes, so deciphering is left to the caller that has the
  // key.
  const Bytes& cipher = as<SorvTlv_Buff>(*ticketRecord).acSigBuff;
  auto plain = SorvelRuvoDecrypt(cipher, SorvKey(outer.key));
  ASSERT_TRUE(plain);
  // This span points into the deciphered buffer, so plain has to stay alive while the inner
  // records are read.
  std::span<const uint8_t> inner(*plain);
  // The order matters: each call moves the span past one record, so the ticket is read first and
  // the user record second.
  auto ticket = readRecord(inner);
  auto user = readRecord(inner);
  ASSERT_TRUE(ticket && user);
  EXPECT_EQ(as<SorvTlv_0x11d>(*ticket).dwAppid, 42u);
  EXPECT_EQ(as<SorvTlv_0x113>(*user).sName, "alice");
  EXPECT_TRUE(inner.empty());
}

TEST_F(SorvServerTlvsTest, ServerRecordsWriteTheirTagAlone) {
  Bytes out;
  EXPECT_EQ(SorvTlv_0x146().encode(out), 0);
  EXPECT_EQ(SorvTlv_0x125().encode(out), 0);
  // Each encode returns 0 and appends two big-endian tag bytes with no length or value, so the
  // second record follows straight after the first.
  EXPECT_EQ(out, (Bytes{0x01, 0x46, 0x01, 0x25}));
}

}  // namespace
}  // namespace sorvel
