#include "login/core/OpenSSLRSAWrapper.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "login/core/RSAPublicKeyWrapper.h"
#include "login/core/RsaDefaultKeyPair.h"
#include "login/core/RsaRaw.h"
#include "platform/fs/AppFolders.h"
#include "tests/login/core/RsaTestSupport.h"
#include "tests/support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using kuile::test::modeOf;
using sorvel::OpenSSLRSAWrapper;
using sorvel::RSAKeyType;
using sorvel::test::spkiBase64;
namespace rsa = sorvel::rsa;

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeBytes(const fs::path& p, std::span<const uint8_t> data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
void writeText(const fs::path& p, std::string_view text) { writeBytes(p, bytesOf(text)); }

rsa::PKey keyFromFile(const fs::path& p, bool isPrivate) {
  const std::string pem = readText(p);
  return rsa::fromPkcs1Pem(bytesOf(pem), isPrivate);
}

// A 128-byte block: the text, then zeros.
std::vector<uint8_t> block(std::string_view text, size_t size = 128) {
  std::vector<uint8_t> b(size, 0);
  std::copy(text.begin(), text.end(), b.begin());
  return b;
}

struct Pair {
  std::string privatePem, publicPem;
};

Pair makePair(int bits = 1024) {
  rsa::PKey key = rsa::generate(bits);
  return {*rsa::toPkcs1Pem(key.get(), true), *rsa::toPkcs1Pem(key.get(), false)};
}

class OpenSSLRSAWrapperTest : public ::testing::Test {
 protected:
  // Making keys is slow under the sanitizers; tests that are not about making one share these.
  static void SetUpTestSuite() {
    pairA_ = new Pair(makePair());
    pairB_ = new Pair(makePair());
  }
  static void TearDownTestSuite() {
    delete pairA_;
    delete pairB_;
  }

  fs::path folder() const { return platform::AppFolders::caches() / ".openssl_rsa"; }
  fs::path privateFile() const { return folder() / "privateKey.pem"; }
  fs::path publicFile() const { return folder() / "publicKey.pem"; }

  void installPair(const Pair& pair) {
    fs::create_directories(folder());
    writeText(privateFile(), pair.privatePem);
    writeText(publicFile(), pair.publicPem);
  }

  std::string expectedPublicBase64(const Pair& pair) {
    rsa::PKey key = rsa::fromPkcs1Pem(bytesOf(pair.privatePem), true);
    return spkiBase64(key.get());
  }

  kuile::test::TempHome home_;
  static Pair* pairA_;
  static Pair* pairB_;
};
Pair* OpenSSLRSAWrapperTest::pairA_ = nullptr;
Pair* OpenSSLRSAWrapperTest::pairB_ = nullptr;

TEST_F(OpenSSLRSAWrapperTest, SharedInstanceKeepsItsKeysOwnerOnlyUnderTheCaches) {
  OpenSSLRSAWrapper::resetForTesting();
  OpenSSLRSAWrapper& w = OpenSSLRSAWrapper::shareInstance();
  EXPECT_EQ(&w, &OpenSSLRSAWrapper::shareInstance());
  EXPECT_EQ(w.keyFolder(), folder());
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_FALSE(w.bRSAKeyFlag());

  ASSERT_TRUE(w.generateRSAKeyPairWithKeySize(1024));
  EXPECT_TRUE(w.bRSAKeyFlag());
  EXPECT_EQ(modeOf(privateFile()), 0600u);
  EXPECT_TRUE(readText(privateFile()).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(readText(publicFile()).starts_with("-----BEGIN RSA PUBLIC KEY-----\n"));
  rsa::PKey key = keyFromFile(privateFile(), true);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
  EXPECT_EQ(w.publicKeyBase64(), spkiBase64(key.get()));
  OpenSSLRSAWrapper::resetForTesting();
}

TEST_F(OpenSSLRSAWrapperTest, KeptPairIsReadBackNotRemade) {
  installPair(*pairA_);
  OpenSSLRSAWrapper w;
  ASSERT_TRUE(w.generateRSAKeyPairWithKeySize(1024));
  EXPECT_EQ(readText(privateFile()), pairA_->privatePem);
  EXPECT_EQ(readText(publicFile()), pairA_->publicPem);
  EXPECT_EQ(w.publicKeyBase64(), expectedPublicBase64(*pairA_));
}

TEST_F(OpenSSLRSAWrapperTest, MissingOrUnusableFilesMakeANewPairInBothFiles) {
  const std::vector<std::pair<const char*, std::function<void()>>> damages = {
      {"private file missing", [&] { fs::remove(privateFile()); }},
      {"public file missing", [&] { fs::remove(publicFile()); }},
      {"private file damaged",
       [&] { writeText(privateFile(), "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"); }},
      {"halves of two pairs", [&] { writeText(publicFile(), pairB_->publicPem); }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    installPair(*pairA_);
    damage();
    OpenSSLRSAWrapper w;
    ASSERT_TRUE(w.generateRSAKeyPairWithKeySize(1024));
    const std::optional<std::string> made = w.publicKeyBase64();
    ASSERT_TRUE(made);
    EXPECT_NE(*made, expectedPublicBase64(*pairA_));
    EXPECT_NE(*made, expectedPublicBase64(*pairB_));
    rsa::PKey priv = keyFromFile(privateFile(), true);
    rsa::PKey pub = keyFromFile(publicFile(), false);
    ASSERT_TRUE(priv && pub);
    EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1);
    EXPECT_EQ(modeOf(privateFile()), 0600u);

    // The new pair is what the next start reads.
    OpenSSLRSAWrapper next;
    ASSERT_TRUE(next.generateRSAKeyPairWithKeySize(1024));
    EXPECT_EQ(next.publicKeyBase64(), made);
  }
}

TEST_F(OpenSSLRSAWrapperTest, RefusedKeySizeLeavesNoPairAndTheFlagDown) {
  OpenSSLRSAWrapper w;
  EXPECT_FALSE(w.generateRSAKeyPairWithKeySize(256));
  EXPECT_FALSE(w.bRSAKeyFlag());
  EXPECT_FALSE(fs::exists(privateFile()));
  EXPECT_FALSE(fs::exists(publicFile()));
  EXPECT_FALSE(w.exportRSAKeys());
  EXPECT_EQ(w.publicKeyBase64(), std::nullopt);
  EXPECT_EQ(w.privateKeyBase64(), std::nullopt);
}

TEST_F(OpenSSLRSAWrapperTest, ExportTextsOfTheKeptPair) {
  installPair(*pairA_);
  OpenSSLRSAWrapper w;
  const std::optional<std::string> pub = w.publicKeyBase64();
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), 216u);
  EXPECT_EQ(pub->find('\n'), std::string::npos);
  const std::vector<uint8_t> der = *sorvel::Base64::dataWithBase64EncodedString(*pub);
  ASSERT_EQ(der.size(), 162u);
  EXPECT_EQ(std::vector<uint8_t>(der.begin(), der.begin() + 5), (std::vector<uint8_t>{0x30, 0x81, 0x9F, 0x30, 0x0D}));
  EXPECT_EQ(*pub, expectedPublicBase64(*pairA_));

  // The private body comes back as it stands between the PEM lines, line breaks included.
  const std::string& pem = pairA_->privatePem;
  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----";
  const size_t end = pem.find("-----END");
  EXPECT_EQ(w.privateKeyBase64(), pem.substr(begin.size(), end - begin.size()));
  EXPECT_EQ(w.privateKeyBase64()->front(), '\n');

  writeText(publicFile(), "no armour here");
  EXPECT_EQ(w.publicKeyBase64(), std::nullopt);
  writeText(publicFile(), "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n");
  EXPECT_EQ(w.publicKeyBase64(), std::nullopt);  // not a key the peer could use
}

TEST(OpenSSLRSAWrapperBits, SubjectPublicKeyInfoUsesTheShortestDerLengths) {
  struct Case {
    size_t keyBytes;
    std::vector<uint8_t> head;  // up to and including the zero byte of the bit string
  };
  const std::vector<uint8_t> alg = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                    0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  auto head = [&](std::vector<uint8_t> seq, std::vector<uint8_t> bits) {
    std::vector<uint8_t> h = seq;
    h.insert(h.end(), alg.begin(), alg.end());
    h.insert(h.end(), bits.begin(), bits.end());
    h.push_back(0x00);
    return h;
  };
  const std::vector<Case> cases = {
      {3, head({0x30, 0x15}, {0x03, 0x04})},
      {109, head({0x30, 0x7F}, {0x03, 0x6E})},  // the last one-byte sequence length
      {110, head({0x30, 0x81, 0x80}, {0x03, 0x6F})},
      {140, head({0x30, 0x81, 0x9F}, {0x03, 0x81, 0x8D})},              // 1024 bits
      {270, head({0x30, 0x82, 0x01, 0x22}, {0x03, 0x82, 0x01, 0x0F})},  // 2048 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyBytes);
    std::vector<uint8_t> key(c.keyBytes, 0x5A);
    const std::optional<std::vector<uint8_t>> der =
        OpenSSLRSAWrapper::publicKeyBitsWithString(*sorvel::Base64::base64EncodedDataToString(key));
    ASSERT_TRUE(der);
    ASSERT_EQ(der->size(), c.head.size() + c.keyBytes);
    EXPECT_EQ(std::vector<uint8_t>(der->begin(), der->begin() + static_cast<long>(c.head.size())), c.head);
  }
  EXPECT_EQ(OpenSSLRSAWrapper::publicKeyBitsWithString(""), std::nullopt);
  const std::vector<uint8_t> huge(70000, 1);
  EXPECT_EQ(OpenSSLRSAWrapper::publicKeyBitsWithString(*sorvel::Base64::base64EncodedDataToString(huge)), std::nullopt);
}

class OpenSSLRSAWrapperHeldKeyTest : public OpenSSLRSAWrapperTest {
 protected:
  void SetUp() override {
    installPair(*pairA_);
    ASSERT_TRUE(w_.generateRSAKeyPairWithKeySize(1024));
  }
  OpenSSLRSAWrapper w_;
};

TEST_F(OpenSSLRSAWrapperHeldKeyTest, RawBlocksRoundTripBothWays) {
  const std::string full(128, 'q');  // fills the block: no zero byte ends it
  for (const std::string& text : {std::string("abc"), std::string(117, 'x'), full}) {
    for (const auto& [enc, dec] :
         {std::pair{RSAKeyType::Private, RSAKeyType::Public}, std::pair{RSAKeyType::Public, RSAKeyType::Private}}) {
      SCOPED_TRACE(text.size());
      const std::optional<std::vector<uint8_t>> cipher = w_.encryptRSAKeyWithType(enc, text);
      ASSERT_TRUE(cipher);
      ASSERT_EQ(cipher->size(), 128u);
      EXPECT_NE(*cipher, block(text));
      EXPECT_EQ(w_.decryptRSAKeyWithType(dec, *cipher), text);
    }
  }
}

TEST_F(OpenSSLRSAWrapperHeldKeyTest, BadInputGivesNone) {
  for (const std::string& text : {std::string(), std::string(129, 'a'), std::string("caf\xC3\xA9")}) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(w_.encryptRSAKeyWithType(RSAKeyType::Private, text), std::nullopt);
    EXPECT_EQ(w_.encryptRSAKeyWithType(RSAKeyType::Public, text), std::nullopt);
  }
  const std::vector<uint8_t> good = *w_.encryptRSAKeyWithType(RSAKeyType::Public, "abc");
  const std::vector<std::vector<uint8_t>> blocks = {
      {},
      std::vector<uint8_t>(good.begin(), good.end() - 1),
      block("abc", 129),
      std::vector<uint8_t>(128, 0xFF),  // not below the modulus
  };
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.size());
    EXPECT_EQ(w_.decryptRSAKeyWithType(RSAKeyType::Private, b), std::nullopt);
    EXPECT_EQ(w_.decryptRSAKeyWithType(RSAKeyType::Public, b), std::nullopt);
    EXPECT_EQ(w_.decryptWithDefaultPrivateKey(b), std::nullopt);
  }
  // Plain bytes that are not ASCII text.
  rsa::PKey key = keyFromFile(privateFile(), true);
  const std::vector<uint8_t> latin = *rsa::rawBlock(key.get(), rsa::Operation::Public, block("caf\xC3\xA9"));
  EXPECT_EQ(w_.decryptRSAKeyWithType(RSAKeyType::Private, latin), std::nullopt);
}

TEST_F(OpenSSLRSAWrapperHeldKeyTest, OperationsNeedThePrivateHalfLoaded) {
  const std::vector<uint8_t> cipher = *w_.encryptRSAKeyWithType(RSAKeyType::Public, "abc");
  ASSERT_TRUE(w_.importRSAKeyWithType(RSAKeyType::Public));
  EXPECT_EQ(w_.encryptRSAKeyWithType(RSAKeyType::Public, "abc"), std::nullopt);
  EXPECT_EQ(w_.decryptRSAKeyWithType(RSAKeyType::Public, cipher), std::nullopt);
  ASSERT_TRUE(w_.importRSAKeyWithType(RSAKeyType::Private));
  EXPECT_EQ(w_.decryptRSAKeyWithType(RSAKeyType::Private, cipher), "abc");

  fs::remove(privateFile());
  EXPECT_FALSE(w_.importRSAKeyWithType(RSAKeyType::Private));  // and the held key is gone
  EXPECT_EQ(w_.decryptRSAKeyWithType(RSAKeyType::Private, cipher), std::nullopt);
}

TEST_F(OpenSSLRSAWrapperHeldKeyTest, ExportRewritesBothFiles) {
  fs::remove(privateFile());
  fs::remove(publicFile());
  ASSERT_TRUE(w_.exportRSAKeys());
  EXPECT_EQ(readText(privateFile()), pairA_->privatePem);
  EXPECT_EQ(readText(publicFile()), pairA_->publicPem);
  EXPECT_EQ(modeOf(privateFile()), 0600u);

  ASSERT_TRUE(w_.importRSAKeyWithType(RSAKeyType::Public));
  EXPECT_FALSE(w_.exportRSAKeys());  // a public half alone never overwrites the private file
  EXPECT_EQ(readText(privateFile()), pairA_->privatePem);
}

// Interoperation with the command-line tool, both ways, on raw blocks.

class OpenSSLRSAWrapperToolTest : public OpenSSLRSAWrapperHeldKeyTest {
 protected:
  void SetUp() override {
    tool_ = kuile::test::findProgram("openssl");
    if (!tool_) GTEST_SKIP() << "the openssl command-line tool is not installed";
    OpenSSLRSAWrapperHeldKeyTest::SetUp();
    work_ = home_.root() / "cli";
    fs::create_directories(work_);
  }

  // Runs the tool; true when it succeeded.
  bool run(std::vector<std::string> args) {
    args.insert(args.begin(), *tool_);
    std::string ignored;
    return kuile::test::runProcess(args, &ignored) == 0;
  }

  // `openssl pkeyutl <mode> ...` on one raw block; the result block, or none. Signing goes
  // through `rsautl -raw`, since pkeyutl takes at most a digest's length to sign.
  std::optional<std::vector<uint8_t>> pkeyutl(const std::string& mode, const fs::path& key, bool publicKey,
                                              std::span<const uint8_t> in) {
    const fs::path inFile = work_ / "in.bin", outFile = work_ / "out.bin";
    writeBytes(inFile, in);
    fs::remove(outFile);
    std::vector<std::string> args;
    if (mode == "-sign") {
      args = {"rsautl", "-sign", "-raw", "-inkey", key.string()};
    } else {
      args = {"pkeyutl", mode, "-inkey", key.string(), "-pkeyopt", "rsa_padding_mode:none"};
      if (publicKey) args.push_back("-pubin");
    }
    args.insert(args.end(), {"-in", inFile.string(), "-out", outFile.string()});
    if (!run(args)) return std::nullopt;
    return bytesOf(readText(outFile));
  }

  std::optional<std::string> tool_;
  fs::path work_;
};

TEST_F(OpenSSLRSAWrapperToolTest, ToolBlocksDecipherHere) {
  const auto sealed = pkeyutl("-encrypt", publicFile(), true, block("from the tool"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(w_.decryptRSAKeyWithType(RSAKeyType::Private, *sealed), "from the tool");

  const auto signedBlock = pkeyutl("-sign", privateFile(), false, block("signed by the tool"));
  ASSERT_TRUE(signedBlock);
  EXPECT_EQ(w_.decryptRSAKeyWithType(RSAKeyType::Public, *signedBlock), "signed by the tool");

  // The default pair, with its public half as the peers hold it (one line of base64).
  const std::string b64 = sorvel::RsaDefaultKeyPair::current().publicKeyBase64;
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END PUBLIC KEY-----\n";
  writeText(work_ / "default.pem", pem);
  const auto forDefault = pkeyutl("-encrypt", work_ / "default.pem", true, block("for the default key"));
  ASSERT_TRUE(forDefault);
  EXPECT_EQ(w_.decryptWithDefaultPrivateKey(*forDefault), "for the default key");
}

TEST_F(OpenSSLRSAWrapperToolTest, BlocksFromHereDecipherInTheTool) {
  const auto sealed = w_.encryptRSAKeyWithType(RSAKeyType::Public, "to the tool");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(pkeyutl("-decrypt", privateFile(), false, *sealed), block("to the tool"));

  const auto signedBlock = w_.encryptRSAKeyWithType(RSAKeyType::Private, "signed here");
  ASSERT_TRUE(signedBlock);
  EXPECT_EQ(pkeyutl("-verifyrecover", publicFile(), true, *signedBlock), block("signed here"));

  // Enciphered for a peer with our exported public key text: three blocks of 117, 117 and 16.
  std::string text;
  for (int i = 0; i < 250; ++i) text += static_cast<char>('a' + i % 26);
  const auto blocks = sorvel::RSAPublicKeyWrapper().encryptWithPubKey(*w_.publicKeyBase64(), text);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 3u * 128);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::span<const uint8_t> one(blocks->data() + i * 128, 128);
    EXPECT_EQ(pkeyutl("-decrypt", privateFile(), false, one), block(std::string_view(text).substr(i * 117, 117)));
  }
}

TEST_F(OpenSSLRSAWrapperToolTest, KeyFilesMadeByTheToolAreKept) {
  ASSERT_TRUE(run({"genrsa", "-traditional", "-out", privateFile().string(), "1024"}));
  ASSERT_TRUE(run({"rsa", "-in", privateFile().string(), "-RSAPublicKey_out", "-out", publicFile().string()}));
  ASSERT_TRUE(
      run({"rsa", "-in", privateFile().string(), "-pubout", "-outform", "DER", "-out", (work_ / "spki.der").string()}));
  const std::string privatePem = readText(privateFile());

  OpenSSLRSAWrapper w;
  ASSERT_TRUE(w.generateRSAKeyPairWithKeySize(1024));
  EXPECT_EQ(readText(privateFile()), privatePem);
  EXPECT_EQ(w.publicKeyBase64(), sorvel::Base64::base64EncodedDataToString(bytesOf(readText(work_ / "spki.der"))));
  const auto signedBlock = pkeyutl("-sign", privateFile(), false, block("tool key"));
  ASSERT_TRUE(signedBlock);
  EXPECT_EQ(w.decryptRSAKeyWithType(RSAKeyType::Public, *signedBlock), "tool key");
}

}  // namespace
