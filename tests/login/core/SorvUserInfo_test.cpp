/*
 * Checks the enciphered account list that apps share, on blobs held in memory. The helpers build
 * list texts by hand: a two-byte entry count, then for an entry its face URL, nickname and
 * enciphered id, with a two-byte length before each. The whole text is enciphered under the GUID
 * and the id once more under a separate key, so the GUID alone opens names but not account
 * numbers. Tests write through insertUserInfoToPasteboard, pass the blob on to further read,
 * insert or delete calls, and compare it through nicknames(). Keyed archiving of a single record
 * is tested apart from that.
 */
#include "login/core/SorvUserInfo.h"

#include <gtest/gtest.h>

#include <array>

#include "login/core/SorvCrypt.h"
#include "tests/login/core/FakeKeyServices.h"
#include "tests/support/login/TestCipher.h"

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;
using kuile::test::TeaKey;

constexpr TeaKey kGuid = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
constexpr TeaKey kKey = {'f', 'i', 'l', 'e', '-', 'k', 'e', 'y', '-', '0', '1', '2', '3', '4', '5', '6'};

Bytes b(std::string_view s) { return {s.begin(), s.end()}; }
std::span<const uint8_t> span(const TeaKey& k) { return k; }

// The test side's own encipherment of a list text, so hand-made blobs do not rely on our encoder.
Bytes encipher(const Bytes& text, const TeaKey& key) {
  const std::array<uint8_t, 10> pad{3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
  return kuile::test::teaChainEncrypt(text, key, pad);
}

// Appends the field behind its length, high byte first: 1025 bytes give 04 01. The length is cut
// to 16 bits, so a field must stay below 65536 bytes.
void putField(Bytes& out, const Bytes& field) {
  out.push_back(static_cast<uint8_t>(field.size() >> 8));
  out.push_back(static_cast<uint8_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

// The number goes in low byte first, unlike the field lengths: 10001 is 0x2711 and becomes 11 27
// 00 00 before enciphering.
Bytes encipheredId(uint32_t uin, const TeaKey& key) {
  return encipher({static_cast<uint8_t>(uin), static_cast<uint8_t>(uin >> 8), static_cast<uint8_t>(uin >> 16),
                   static_cast<uint8_t>(uin >> 24)},
                  key);
}

SorvUserInfo user(uint32_t uin, std::string nick, std::optional<std::string> face = std::nullopt) {
  SorvUserInfo u;
  u.setDwUserUin(uin);
  u.setSNickName(std::move(nick));
  u.setSFaceUrl(std::move(face));
  return u;
}

// Reads the blob back through _data2UserDict, which needs the key to recover the ids. A failed
// read is recorded without ending the test, and an absent nickname shows as (none), distinct from
// an empty one.
std::map<uint32_t, std::string> nicknames(const Bytes& blob, const TeaKey& key = kKey) {
  SorvUserInfo::UserDict dict;
  EXPECT_EQ(SorvUserInfo::_data2UserDict(blob, span(kGuid), span(key), &dict), 0);
  std::map<uint32_t, std::string> out;
  for (const auto& [uin, u] : dict) out[uin] = u->sNickName().value_or("(none)");
  return out;
}

TEST(SorvUserInfoArchive, RoundTripKeepsEveryArchivedFieldAndAnAbsentFaceUrl) {
  for (const bool withFace : {true, false}) {
    auto u = std::make_shared<SorvUserInfo>();
    // 4000000001 does not fit a signed 32-bit integer, and 65535 and 255 are the largest 16-bit
    // and 8-bit values, so a narrower or signed encoding would change them.
    u->setDwUserUin(4000000001u);
    u->setSUserMainAccount("main@example");
    u->setWFaceId(65535);
    u->setCAge(255);
    u->setCGender(1);
    u->setSNickName("Zoë");
    if (withFace) u->setSFaceUrl("http://face/1.png");
    u->setQuickLoginData(Bytes(16, 7));

    auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(u));
    ASSERT_TRUE(data) << data.error;
    auto back = platform::KeyedUnarchiver::unarchivedObject(
        *data, platform::ArchiveClassList().add<SorvUserInfo>("SorvUserInfo"));
    ASSERT_TRUE(back) << back.error;
    auto r = back->objectAs<SorvUserInfo>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->dwUserUin(), 4000000001u);
    EXPECT_EQ(r->sUserMainAccount(), "main@example");
    EXPECT_EQ(r->wFaceId(), 65535);
    EXPECT_EQ(r->cAge(), 255);
    EXPECT_EQ(r->cGender(), 1);
    EXPECT_EQ(r->sNickName(), "Zoë");
    EXPECT_EQ(r->sFaceUrl(), withFace ? std::optional<std::string>("http://face/1.png") : std::nullopt);
    EXPECT_EQ(r->quickLoginData(), std::nullopt) << "not archived";
  }
}

class AccountListTest : public ::testing::Test {
 protected:
  test::ScopedFakeKeyServices services_;
};

TEST_F(AccountListTest, OneEntryHasTheFiftyByteTextOfTheWireFormat) {
  Bytes blob{0xAA};
  ASSERT_EQ(SorvUserInfo::insertUserInfoToPasteboard(user(10001, "Zoë12", std::string(20, 'f')), span(kGuid),
                                                     span(kKey), std::nullopt, blob),
            0);
  EXPECT_EQ(blob.front(), 0xAA) << "appends";
  blob.erase(blob.begin());
  EXPECT_EQ(blob.size(), 64u);

  const auto text = kuile::test::teaChainDecrypt(blob, kGuid);
  ASSERT_TRUE(text);
  // 2 for the count, 2 + 20 for the face URL, 2 + 6 for the nickname (ë takes two bytes) and 2 +
  // 16 for the enciphered id.
  ASSERT_EQ(text->size(), 50u);
  Bytes expected{0, 1, 0, 20};
  expected.insert(expected.end(), 20, 'f');
  putField(expected, b("Zoë12"));
  expected.insert(expected.end(), {0, 16});
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), text->begin()));
  const Bytes id(text->end() - 16, text->end());
  EXPECT_EQ(kuile::test::teaChainDecrypt(id, kKey), (Bytes{0x11, 0x27, 0, 0}));
}

TEST_F(AccountListTest, FaceUrlLengthCountsBytesAndLongTextsAreCutOnACharacterBoundary) {
  // 19 characters but 21 bytes, since é and ü take two bytes each, so a length counted in
  // characters would be wrong.
  const std::string face = "http://face/é/ü.png";
  std::string longNick;
  while (longNick.size() < 1500) longNick += "名";  // 3 bytes each
  Bytes blob;
  ASSERT_EQ(
      SorvUserInfo::insertUserInfoToPasteboard(user(7, longNick, face), span(kGuid), span(kKey), std::nullopt, blob),
      0);
  const auto text = kuile::test::teaChainDecrypt(blob, kGuid);
  ASSERT_TRUE(text);
  // Bytes 0 and 1 hold the entry count, so the first face URL's length sits in bytes 2 and 3, high
  // byte first.
  EXPECT_EQ(((*text)[2] << 8) | (*text)[3], static_cast<int>(face.size()));

  auto list = SorvUserInfo::readUserInfoListFromPasteboard(span(kGuid), blob);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->sFaceUrl(), face);
  // The limit is 1024 bytes: 341 characters of 3 bytes make 1023, and a 342nd would end at 1026.
  EXPECT_EQ((*list)[0]->sNickName(), longNick.substr(0, 1023)) << "341 whole characters";
}

TEST_F(AccountListTest, ReadGivesRecordsWithoutUinCarryingTheEncipheredId) {
  Bytes blob;
  ASSERT_EQ(SorvUserInfo::insertUserInfoToPasteboard(user(10001, "a", "http://a"), span(kGuid), span(kKey),
                                                     std::nullopt, blob),
            0);
  // The read takes the GUID but no id key, so it cannot fill in the number: dwUserUin stays 0 and
  // the enciphered id travels in quickLoginData for a holder of the key.
  auto list = SorvUserInfo::readUserInfoListFromPasteboard(span(kGuid), blob);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& r = *(*list)[0];
  EXPECT_EQ(r.dwUserUin(), 0u);
  EXPECT_EQ(r.sNickName(), "a");
  EXPECT_EQ(r.sFaceUrl(), "http://a");
  ASSERT_TRUE(r.quickLoginData());
  EXPECT_EQ(kuile::test::teaChainDecrypt(*r.quickLoginData(), kKey), (Bytes{0x11, 0x27, 0, 0}));

  EXPECT_EQ(SorvUserInfo::readUserInfoListFromPasteboard(std::nullopt, blob), std::nullopt);
  EXPECT_EQ(SorvUserInfo::readUserInfoListFromPasteboard(span(kGuid), std::nullopt), std::nullopt);
}

TEST_F(AccountListTest, UnreadableBlobsAreRefusedWithTheirCodes) {
  Bytes good;
  ASSERT_EQ(SorvUserInfo::insertUserInfoToPasteboard(user(1, "a"), span(kGuid), span(kKey), std::nullopt, good), 0);
  TeaKey otherGuid = kGuid;
  otherGuid[0] ^= 1;

  // Counts three entries: two whole ones, then a third that breaks off in its nickname, so two
  // records have been read when the parser fails.
  Bytes twoEntriesThenOverrun{0, 3};
  for (uint32_t uin : {1u, 2u}) {
    putField(twoEntriesThenOverrun, b("f"));
    putField(twoEntriesThenOverrun, b("n"));
    putField(twoEntriesThenOverrun, encipheredId(uin, kKey));
  }
  putField(twoEntriesThenOverrun, b("f"));
  twoEntriesThenOverrun.insert(twoEntriesThenOverrun.end(), {0, 9, 'x'});  // nickname runs past the end
  Bytes oversized{0, 1};
  putField(oversized, Bytes(1025, 'f'));
  putField(oversized, b("n"));
  putField(oversized, encipheredId(1, kKey));
  Bytes countTooHigh{0, 2};
  putField(countTooHigh, b("f"));
  putField(countTooHigh, b("n"));
  putField(countTooHigh, encipheredId(1, kKey));

  // code is what _data2UserArray returns: -183 when the blob does not decipher, -231 when the
  // deciphered text breaks the format. readBefore is the number of records already in the array by
  // then.
  struct Case {
    const char* what;
    Bytes blob;
    int32_t code;
    size_t readBefore;
  } cases[] = {
      {"another GUID", encipher(Bytes{0, 0}, otherGuid), -183, 0},
      {"fewer than 16 bytes", Bytes(good.begin(), good.begin() + 8), -183, 0},
      {"damaged",
       [&] {
         Bytes d = good;
         d.back() ^= 1;
         return d;
       }(),
       -183, 0},
      {"field runs past the text", encipher(twoEntriesThenOverrun, kGuid), -231, 2},
      {"field over 1024 bytes", encipher(oversized, kGuid), -231, 0},
      {"fewer entries than counted", encipher(countTooHigh, kGuid), -231, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SorvUserInfo::UserArray array;
    EXPECT_EQ(SorvUserInfo::_data2UserArray(c.blob, span(kGuid), &array), c.code);
    // Records parsed before the failure stay in the array, but the public read below returns no
    // list at all, so its caller does not get part of one.
    EXPECT_EQ(array.size(), c.readBefore);
    EXPECT_EQ(SorvUserInfo::readUserInfoListFromPasteboard(span(kGuid), c.blob), std::nullopt);

    Bytes out{0xAA};
    // Delete does not replace a list it could not read: it fails and leaves the output as it was.
    EXPECT_EQ(SorvUserInfo::deleteUserInfoFromPasteboard(1, span(kGuid), span(kKey), c.blob, out), -145);
    EXPECT_EQ(out, Bytes{0xAA});

    // Inserting starts a new list holding only the new entry.
    out.clear();
    // The two whole entries of the overrun case are not carried over either.
    ASSERT_EQ(SorvUserInfo::insertUserInfoToPasteboard(user(9, "new"), span(kGuid), span(kKey), c.blob, out), 0);
    EXPECT_EQ(nicknames(out), (std::map<uint32_t, std::string>{{9, "new"}}));
  }

  SorvUserInfo::UserArray array;
  EXPECT_EQ(SorvUserInfo::_data2UserArray(good, span(kGuid), nullptr), -171);
  EXPECT_EQ(SorvUserInfo::_data2UserArray(good, std::span(kGuid).first(15), &array), -171);
}

TEST_F(AccountListTest, ShortTextsReadAsEmptyLists) {
  // No text at all and half a count read like a count of zero. These blobs did decipher, so they
  // give an empty list and not a refusal.
  for (const Bytes& text : {Bytes{}, Bytes{0}, Bytes{0, 0}}) {
    auto list = SorvUserInfo::readUserInfoListFromPasteboard(span(kGuid), encipher(text, kGuid));
    ASSERT_TRUE(list) << text.size();
    EXPECT_TRUE(list->empty());
  }
}

TEST_F(AccountListTest, InsertReplacesByUinAndDeleteRemovesByUin) {
  Bytes blob;
  // Each round feeds the last blob back in, and next starts empty because insert appends. The
  // third round repeats 10001, so two entries remain, not three.
  for (auto [uin, nick] : {std::pair{10001u, "one"}, {10002u, "two"}, {10001u, "one again"}}) {
    Bytes next;
    ASSERT_EQ(SorvUserInfo::insertUserInfoToPasteboard(user(uin, nick), span(kGuid), span(kKey), blob, next), 0);
    blob = std::move(next);
  }
  EXPECT_EQ(nicknames(blob), (std::map<uint32_t, std::string>{{10001, "one again"}, {10002, "two"}}));

  Bytes after;
  ASSERT_EQ(SorvUserInfo::deleteUserInfoFromPasteboard(10001, span(kGuid), span(kKey), blob, after), 0);
  EXPECT_EQ(nicknames(after), (std::map<uint32_t, std::string>{{10002, "two"}}));
  Bytes unchanged;
  ASSERT_EQ(SorvUserInfo::deleteUserInfoFromPasteboard(555, span(kGuid), span(kKey), after, unchanged), 0);
  EXPECT_EQ(nicknames(unchanged), nicknames(after));
}

TEST_F(AccountListTest, IdsAreTriedWithTheStoredKeysAndDroppedWhenNoKeyFits) {
  TeaKey theirKey = kKey;
  theirKey[15] = '!';
  Bytes blob;
  ASSERT_EQ(
      SorvUserInfo::insertUserInfoToPasteboard(user(20002, "theirs"), span(kGuid), span(theirKey), std::nullopt, blob),
      0);

  // Their id does not decipher under our key, so our insert drops it.
  Bytes ours;
  ASSERT_EQ(SorvUserInfo::insertUserInfoToPasteboard(user(10001, "ours"), span(kGuid), span(kKey), blob, ours), 0);
  EXPECT_EQ(nicknames(ours), (std::map<uint32_t, std::string>{{10001, "ours"}}));

  // With their key among the stored ones it is kept, re-enciphered under ours.
  services_->storedKeys.push_back(theirKey);
  ours.clear();
  ASSERT_EQ(SorvUserInfo::insertUserInfoToPasteboard(user(10001, "ours"), span(kGuid), span(kKey), blob, ours), 0);
  // With the stored key gone, 20002 can be read back only if the insert enciphered its id anew
  // under kKey.
  services_->storedKeys.clear();
  EXPECT_EQ(nicknames(ours), (std::map<uint32_t, std::string>{{10001, "ours"}, {20002, "theirs"}}));
}

TEST_F(AccountListTest, WritingNeedsAGuidAndAKeyOfSixteenBytes) {
  const SorvUserInfo::UserDict dict{{1, std::make_shared<SorvUserInfo>(user(1, "a"))}};
  const Bytes short15(15, 1);
  Bytes out{0xAA};
  // A key or GUID one byte short, or no key, is refused before anything is appended, so the marker
  // byte stays alone in out.
  EXPECT_EQ(SorvUserInfo::_UserDict2Data(dict, span(kGuid), short15, out), -171);
  EXPECT_EQ(SorvUserInfo::_UserDict2Data(dict, short15, span(kKey), out), -171);
  EXPECT_EQ(SorvUserInfo::_UserDict2Data(dict, span(kGuid), std::nullopt, out), -171);
  EXPECT_EQ(SorvUserInfo::insertUserInfoToPasteboard(user(1, "a"), span(kGuid), short15, std::nullopt, out), -171);
  EXPECT_EQ(out, Bytes{0xAA});
}

}  // namespace
}  // namespace sorvel
