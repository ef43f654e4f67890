#include "login/core/MemUserAppidSig.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <filesystem>

#include "login/core/ErrorLogReport.h"
#include "login/core/SafeSingleItemWrapper.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "platform/text/Hex.h"
#include "tests/login/core/FakeKeyServices.h"
#include "tests/support/TempHome.h"
#include "tests/support/login/TestCipher.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using kuile::test::TeaKey;

constexpr TeaKey kKey = {'p', 'w', 'd', '-', 's', 'i', 'g', '-', 'k', 'e', 'y', '-', '0', '0', '0', '1'};

Bytes b(std::string_view s) { return {s.begin(), s.end()}; }
std::span<const uint8_t> span(const TeaKey& k) { return k; }
TeaKey teaKey(const SorvKeyBytes& k) {
  TeaKey out;
  std::copy(k.begin(), k.end(), out.begin());
  return out;
}

Bytes encipher(const Bytes& text, const TeaKey& key) {
  const std::array<uint8_t, 10> pad{2, 7, 1, 8, 2, 8, 1, 8, 2, 8};
  return kuile::test::teaChainEncrypt(text, key, pad);
}

// The blob's plain text, written from the wire format.
Bytes blobText(uint32_t uin, uint32_t appid, const Bytes& name, const Bytes& key, const Bytes& sig) {
  Bytes out;
  for (uint32_t v : {uin, appid}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  }
  for (const Bytes* f : {&name, &key, &sig}) {
    out.push_back(static_cast<uint8_t>(f->size() >> 8));
    out.push_back(static_cast<uint8_t>(f->size()));
    out.insert(out.end(), f->begin(), f->end());
  }
  return out;
}

MemSig ticket(uint32_t appid, std::string name, Bytes sig, Bytes key) {
  MemSig s;
  s.dwAppid = appid;
  s.sigName = std::move(name);
  s.sig = std::move(sig);
  s.sigKey = std::move(key);
  return s;
}

std::unique_ptr<MemUserAppidSig> storeOf(uint32_t uin) {
  auto s = std::make_unique<MemUserAppidSig>();
  s->setUserUin(uin);
  return s;
}

class TicketBlobTest : public ::testing::Test {
 protected:
  test::ScopedFakeKeyServices services_;
  const MemSig a1_ = ticket(16, "TGTGT", Bytes(72, 0x5C), Bytes(16, 0x3A));
};

TEST_F(TicketBlobTest, PasswordTicketRoundTripsForItsUserOnlyInTheWireFormat) {
  Bytes blob{0xAA};
  ASSERT_TRUE(storeOf(10001)->encodeUserPwdSig(a1_, span(kKey), blob));
  EXPECT_EQ(blob.front(), 0xAA) << "appends";
  blob.erase(blob.begin());
  EXPECT_EQ(kuile::test::teaChainDecrypt(blob, kKey), blobText(10001, 16, b("TGTGT"), *a1_.sigKey, *a1_.sig));

  MemSig out;
  EXPECT_EQ(storeOf(10001)->decodeUserPwdSigData(blob, 999, span(kKey), out), 0);
  EXPECT_EQ(out.dwAppid, 16u);
  EXPECT_EQ(out.sigName, "TGTGT");
  EXPECT_EQ(out.sigKey, a1_.sigKey);
  EXPECT_EQ(out.sig, a1_.sig);

  MemSig untouched;
  EXPECT_EQ(storeOf(10002)->decodeUserPwdSigData(blob, 16, span(kKey), untouched), -1);
  EXPECT_EQ(untouched.sig, std::nullopt);
}

TEST_F(TicketBlobTest, ShortKeyFallsBackToTheBuiltInKeyWhichAnyDecodeTriesLast) {
  const Bytes tenBytes(10, 0x42);
  Bytes blob;
  ASSERT_TRUE(storeOf(10001)->encodeUserPwdSig(a1_, tenBytes, blob));
  EXPECT_TRUE(kuile::test::teaChainDecrypt(blob, teaKey(SorvBuiltInKey::current())));
  for (const SorvBytesArg& key : {SorvBytesArg(), SorvBytesArg(tenBytes), SorvBytesArg(span(kKey))}) {
    MemSig out;
    EXPECT_EQ(storeOf(10001)->decodeUserPwdSigData(blob, 16, key, out), 0);
    EXPECT_EQ(out.sig, a1_.sig);
  }
}

TEST_F(TicketBlobTest, StoredKeysAreTriedAfterTheGivenOne) {
  TeaKey fileKey = kKey;
  fileKey[0] = 'F';
  const Bytes blob = encipher(blobText(10001, 16, b("TGTGT"), b("k"), b("s")), fileKey);
  MemSig out;
  EXPECT_EQ(storeOf(10001)->decodeUserPwdSigData(blob, 16, span(kKey), out), -1);
  services_->storedKeys.push_back(fileKey);
  EXPECT_EQ(storeOf(10001)->decodeUserPwdSigData(blob, 16, span(kKey), out), 0);
  EXPECT_EQ(out.sig, b("s"));
}

TEST_F(TicketBlobTest, TextsThatEndEarlyOrOverrunAreRefused) {
  const Bytes whole = blobText(10001, 16, b("TGTGT"), b("key"), b("ticket"));
  struct Case {
    const char* what;
    Bytes text;
  } cases[] = {
      {"empty", {}},
      {"ends in the app id", Bytes(whole.begin(), whole.begin() + 6)},
      {"ends in a length", Bytes(whole.begin(), whole.begin() + 9)},
      {"ticket runs past the end", Bytes(whole.begin(), whole.end() - 1)},
      {"name runs past the end",
       [&] {
         Bytes t = whole;
         t[9] = 200;
         return t;
       }()},
      {"name is not UTF-8", blobText(10001, 16, Bytes{0xC3, 0x28}, b("k"), b("s"))},
  };
  for (const auto& c : cases) {
    MemSig out;
    EXPECT_EQ(storeOf(10001)->decodeUserPwdSigData(encipher(c.text, kKey), 16, span(kKey), out), -1) << c.what;
    EXPECT_EQ(out.sigName, std::nullopt) << c.what;
  }
  MemSig out;
  EXPECT_EQ(storeOf(10001)->decodeUserPwdSigData(encipher(whole, kKey), 16, span(kKey), out), 0);
  Bytes damaged = encipher(whole, kKey);
  damaged[damaged.size() - 3] ^= 0x10;
  EXPECT_EQ(storeOf(10001)->decodeUserPwdSigData(damaged, 16, span(kKey), out), -1);
}

TEST_F(TicketBlobTest, BlobsOverTheLimitAreRefusedBothWays) {
  // 4 + 4 + (2 + 5) + (2 + 16) + (2 + s): a ticket of 10195 bytes gives exactly 10230.
  const auto withTicket = [&](size_t s) { return ticket(16, "TGTGT", Bytes(s, 0x77), Bytes(16, 1)); };
  Bytes fits;
  ASSERT_TRUE(storeOf(1)->encodeUserPwdSig(withTicket(10195), span(kKey), fits));
  EXPECT_EQ(fits.size(), 10240u);
  MemSig out;
  EXPECT_EQ(storeOf(1)->decodeUserPwdSigData(fits, 16, span(kKey), out), 0);

  Bytes refused{0xAA};
  EXPECT_FALSE(storeOf(1)->encodeUserPwdSig(withTicket(10196), span(kKey), refused));
  EXPECT_FALSE(storeOf(1)->encodeUserPwdSig(withTicket(65535), span(kKey), refused));
  EXPECT_EQ(refused, Bytes{0xAA});

  const Bytes tooLong = encipher(blobText(1, 16, b("TGTGT"), Bytes(16, 1), Bytes(10196, 0x77)), kKey);
  ASSERT_GT(tooLong.size(), 10240u);
  const int before = services_->tryDecryptCalls;
  EXPECT_EQ(storeOf(1)->decodeUserPwdSigData(tooLong, 16, span(kKey), out), -1);
  EXPECT_EQ(services_->tryDecryptCalls, before) << "refused before deciphering";
}

TEST_F(TicketBlobTest, JumpLoginBufferCarriesTheTgtTicketAndItsUser) {
  auto ours = storeOf(10001);
  Bytes buffer;
  EXPECT_FALSE(ours->encodeUserJumpLoginBuff(16, span(kKey), buffer));
  EXPECT_TRUE(buffer.empty());

  ours->setSig(std::make_shared<MemSig>(ticket(16, "TGT", b("a2-ticket"), b("a2-session-key!!"))));
  ASSERT_TRUE(ours->encodeUserJumpLoginBuff(16, span(kKey), buffer));
  EXPECT_FALSE(ours->encodeUserJumpLoginBuff(17, span(kKey), buffer)) << "another app id has no TGT";

  MemUserAppidSig theirs;
  MemSig out;
  ASSERT_EQ(theirs.decodeUserJumpLoginBuff(buffer, span(kKey), out), 0);
  EXPECT_EQ(theirs.userUin(), 10001u);
  EXPECT_EQ(out.sigName, "TGT");
  EXPECT_EQ(out.sig, b("a2-ticket"));
  EXPECT_EQ(out.sigKey, b("a2-session-key!!"));

  MemUserAppidSig stranger;
  Bytes junk(buffer.size(), 0x11);
  EXPECT_EQ(stranger.decodeUserJumpLoginBuff(junk, span(kKey), out), -1);
  EXPECT_EQ(stranger.userUin(), 0u);
}

// ---- the diagnostic log never holds a secret ----

// Every record of every day file, inflated (u32 big-endian length, then zlib).
std::string dayFileText(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = platform::readFile(entry.path());
    if (!bytes) continue;
    size_t at = 0;
    while (bytes->size() - at >= 4) {
      const uint32_t n = uint32_t{(*bytes)[at]} << 24 | uint32_t{(*bytes)[at + 1]} << 16 |
                         uint32_t{(*bytes)[at + 2]} << 8 | uint32_t{(*bytes)[at + 3]};
      at += 4;
      if (bytes->size() - at < n) {
        ADD_FAILURE() << "torn record in " << entry.path();
        break;
      }
      std::string line(64 * 1024, '\0');
      uLongf length = line.size();
      EXPECT_EQ(::uncompress(reinterpret_cast<Bytef*>(line.data()), &length, bytes->data() + at, n), Z_OK);
      line.resize(length);
      all += line;
      at += n;
    }
  }
  return all;
}

// Where a secret could show: its raw bytes, hexadecimal in either case, or base64.
void expectNoSecret(const std::string& text, const char* where, const char* what, const Bytes& secret) {
  const std::string raw(secret.begin(), secret.end());
  for (const std::string& form :
       {raw, platform::hexString(secret), platform::hexString(secret, platform::HexCase::Upper),
        sorvel_base64_encode(secret)}) {
    EXPECT_EQ(text.find(form), std::string::npos) << what << " appears in the " << where;
  }
}

class NoSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ErrorLogReport::resetForTesting();
    platform::MainQueue::resetForTesting();
    sorvel_innerlog_ctl = 1;
    sorvel_login_level = 4;  // every line also reaches the system log
  }
  void TearDown() override {
    sorvel_innerlog_ctl = 1;
    sorvel_login_level = 2;
    ErrorLogReport::resetForTesting();
    platform::MainQueue::resetForTesting();
  }
  kuile::test::TempHome home_;
};

TEST_F(NoSecretsTest, NoSecretsInDiagnosticLog) {
  platform::SystemLogCapture systemLog;
  test::ScopedFakeKeyServices services;
  auto distinct = [](size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + 37 * i);
    return out;
  };
  const std::string password = "correct horse battery";
  const auto digestArray = SorvelMd5HashBuffer(b(password));
  const Bytes digest(digestArray.begin(), digestArray.end());
  const Bytes fileKey = distinct(16, 0x21);
  const Bytes guid = distinct(16, 0x63);
  const Bytes a2 = distinct(48, 0x05), a2Key = distinct(16, 0x91);
  const Bytes a1 = distinct(96, 0x17);
  const Bytes openSig = distinct(32, 0x44), skey = distinct(24, 0x7B);
  services->storedKeys.push_back(teaKey(SorvBlobKey(fileKey)));

  // The file key kept in the safe store, as at start.
  SafeSingleItemWrapper safe("Ksid", std::nullopt);
  ASSERT_EQ(safe.setFileStoreObject(fileKey, platform::kSecAttrAccount), 1);
  ASSERT_TRUE(safe.fileStoreForKey(platform::kSecAttrAccount));

  // Tickets of a login reply, then the remembered password ticket under the file key.
  MemUserAppidSig store;
  store.setUserUin(10001);
  store.userInfo()->setSNickName("tester");
  store.setSig(std::make_shared<MemSig>(ticket(16, "TGT", a2, a2Key)));
  store.setOpenSig(std::make_shared<MemSig>(ticket(100, "100", openSig, a2Key)));
  store.setSKeySig(std::make_shared<MemSig>(ticket(16, "game.example", skey, a2Key)));
  store.setPriority(1, 86400, 16);
  const MemSig tgtgt = ticket(16, "TGTGT", a1, digest);
  Bytes remembered;
  ASSERT_TRUE(store.encodeUserPwdSig(tgtgt, fileKey, remembered));
  MemSig decoded;
  ASSERT_EQ(store.decodeUserPwdSigData(remembered, 16, fileKey, decoded), 0);
  MemSig refused;
  ASSERT_EQ(storeOf(10002)->decodeUserPwdSigData(remembered, 16, fileKey, refused), -1);
  Bytes jump;
  ASSERT_TRUE(store.encodeUserJumpLoginBuff(16, guid, jump));
  MemUserAppidSig other;
  ASSERT_EQ(other.decodeUserJumpLoginBuff(jump, guid, decoded), 0);
  Bytes list;
  ASSERT_EQ(SorvUserInfo::insertUserInfoToPasteboard(*store.userInfo(), guid, fileKey, std::nullopt, list), 0);
  store.printUserAndSig();
  ErrorLogReport::singleton()->syncLog();

  const std::string days = dayFileText(platform::AppFolders::caches() / "SorvelCache");
  ASSERT_NE(days.find("FOR USER 10001"), std::string::npos) << "the log was on";
  ASSERT_NE(systemLog.text().find("FOR USER 10001"), std::string::npos);
  const std::pair<const char*, const Bytes*> secrets[] = {
      {"a ticket", &a2},
      {"the remembered ticket", &a1},
      {"an open ticket", &openSig},
      {"a domain ticket", &skey},
      {"a session key", &a2Key},
      {"the file key", &fileKey},
      {"the password digest", &digest},
      {"the remembered blob", &remembered},
  };
  for (const auto& [what, secret] : secrets) {
    expectNoSecret(days, "day files", what, *secret);
    expectNoSecret(systemLog.text(), "system log", what, *secret);
  }
  expectNoSecret(days, "day files", "the password", b(password));
}

}  // namespace
}  // namespace sorvel
