/*
 * Keeps an RSA key pair in two PEM files, hands out its halves as base64 and runs single-block RSA
 * operations with it. Generating first tries the saved pair and makes and saves a new one when
 * that pair is missing or does not hold together. The loaded key lives in rsa_, which each import
 * replaces, so the block operations work with whatever was loaded or generated last. The base64
 * getters read the files instead and do not depend on rsa_. The default private key has a slot of
 * its own and is loaded for one decryption at a time.
 */
#include "login/core/OpenSSLRSAWrapper.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "login/core/Base64.h"
#include "login/core/RsaDefaultKeyPair.h"
#include "login/core/SorvLog.h"
#include "platform/fs/AppFolders.h"
#include "platform/sync/SingletonSlot.h"

namespace sorvel {
namespace {

// Key files are a few kilobytes; anything far larger is not ours.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

platform::SingletonSlot<OpenSSLRSAWrapper> gInstance;

// Wipes a buffer that held private key text before it is freed.
template <typename Bytes>
void cleanse(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// DER length: 127 becomes 7F, 128 becomes 81 80 and 271 becomes 82 01 0F. Two length bytes are the
// most it writes, so callers must keep lengths at or below 0xFFFF.
void appendDerLength(std::vector<uint8_t>& out, size_t length) {
  if (length <= 127) {
    out.push_back(static_cast<uint8_t>(length));
  } else if (length <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
  }
}

// Must agree with appendDerLength, since the enclosing sequence's length is computed from it
// before anything is written.
size_t derLengthSize(size_t length) { return length <= 127 ? 1 : length <= 0xFF ? 2 : 3; }

}  // namespace

OpenSSLRSAWrapper& OpenSSLRSAWrapper::shareInstance() { return gInstance.get(); }

void OpenSSLRSAWrapper::resetForTesting() { gInstance.reset(); }

std::filesystem::path OpenSSLRSAWrapper::defaultKeyFolder() { return platform::AppFolders::caches() / ".openssl_rsa"; }

OpenSSLRSAWrapper::OpenSSLRSAWrapper(std::filesystem::path keyFolder) : keyFolder_(std::move(keyFolder)) {
  // A failure here shows later as failed imports and exports.
  (void)platform::ensureDirectory(keyFolder_, platform::FileProtection::OwnerOnly);
}

OpenSSLRSAWrapper::~OpenSSLRSAWrapper() = default;

// `keySize` matters only when a new pair is made; a saved pair is used at whatever size it has.
bool OpenSSLRSAWrapper::generateRSAKeyPairWithKeySize(int keySize) {
  bool loaded = false;
  if (importRSAKeyWithType(RSAKeyType::Public)) {
    // The next import clears rsa_, so the public key is moved out first to be compared with the
    // private one.
    rsa::PKey publicHalf = std::move(rsa_);
    // A private file that no longer matches the public one (or fails the check) would leave
    // the peer enciphering for a key we cannot use, for good; make a new pair instead.
    loaded = importRSAKeyWithType(RSAKeyType::Private) && EVP_PKEY_eq(publicHalf.get(), rsa_.get()) == 1 &&
             rsa::checkKey(rsa_.get());
  }
  if (!loaded) {
    rsa_ = rsa::generate(keySize);
    // An unsaved pair still serves this process; the next one makes a new pair.
    if (rsa_ && !exportRSAKeys()) SORV_LOG(1, "RSA key pair not saved");
  }
  if (!rsa_) return false;
  bRSAKeyFlag_ = true;
  return true;
}

// Both texts are made before either file is written, so a failed conversion leaves the saved pair
// alone. The two writes are not one step: if only the private file gets replaced, the halves
// differ, and the next generateRSAKeyPairWithKeySize notices and makes a new pair.
bool OpenSSLRSAWrapper::exportRSAKeys() {
  std::optional<std::string> privatePem = rsa::toPkcs1Pem(rsa_.get(), true);
  std::optional<std::string> publicPem = rsa::toPkcs1Pem(rsa_.get(), false);
  if (!privatePem || !publicPem) {
    if (privatePem) cleanse(*privatePem);
    return false;
  }
  const bool privateOk =
      platform::writeFileAtomically(keyFolder_ / kPrivateKeyFileName, *privatePem, platform::FileProtection::OwnerOnly);
  cleanse(*privatePem);
  const bool publicOk =
      platform::writeFileAtomically(keyFolder_ / kPublicKeyFileName, *publicPem, platform::FileProtection::OwnerOnly);
  return privateOk && publicOk;
}

bool OpenSSLRSAWrapper::importRSAKeyWithType(RSAKeyType type) {
  // Cleared before reading, so after a failed import rsa_ is null and not the previous key.
  rsa_.reset();
  const bool isPrivate = type == RSAKeyType::Private;
  std::optional<std::vector<uint8_t>> pem =
      platform::readFile(keyFolder_ / (isPrivate ? kPrivateKeyFileName : kPublicKeyFileName), kMaxKeyFileBytes);
  if (!pem) return false;
  rsa_ = rsa::fromPkcs1Pem(*pem, isPrivate);
  cleanse(*pem);
  return rsa_ != nullptr;
}

std::optional<std::string> OpenSSLRSAWrapper::pemBody(const char* fileName) const {
  std::optional<std::vector<uint8_t>> file = platform::readFile(keyFolder_ / fileName, kMaxKeyFileBytes);
  if (!file) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  // The third piece when the text is cut at every run of five hyphens: between the begin
  // line's closing run and the end line's opening run.
  constexpr std::string_view kRun = "-----";
  // For text starting with "-----BEGIN RSA PUBLIC KEY-----" the runs are found at 0 and 25, so the
  // body starts at 30, line break included. With fewer than two runs there is no body; without a
  // third, the body reaches to the end of the text.
  std::optional<std::string> body;
  const size_t first = text.find(kRun);
  const size_t second = first == std::string_view::npos ? first : text.find(kRun, first + kRun.size());
  if (second != std::string_view::npos) {
    const size_t start = second + kRun.size();
    const size_t third = text.find(kRun, start);
    body = std::string(text.substr(start, third == std::string_view::npos ? third : third - start));
  }
  // Wipes the file buffer only; the returned body is a separate copy that the caller holds.
  cleanse(*file);
  return body;
}

// Works from the saved file, so there is no result while no public key file exists. The file holds
// the bare PKCS#1 key, which is wrapped as SubjectPublicKeyInfo before it is encoded again.
std::optional<std::string> OpenSSLRSAWrapper::publicKeyBase64() const {
  std::optional<std::string> body = pemBody(kPublicKeyFileName);
  if (!body) return std::nullopt;
  std::optional<std::vector<uint8_t>> der = publicKeyBitsWithString(*body);
  // Never hand the peer something it cannot encipher with.
  if (!der || !rsa::fromSubjectPublicKeyInfo(*der)) return std::nullopt;
  return Base64::base64EncodedDataToString(*der);
}

std::optional<std::string> OpenSSLRSAWrapper::privateKeyBase64() const { return pemBody(kPrivateKeyFileName); }

std::optional<std::vector<uint8_t>> OpenSSLRSAWrapper::publicKeyBitsWithString(std::string_view pkcs1Base64) {
  std::optional<std::vector<uint8_t>> key = Base64::dataWithBase64EncodedString(pkcs1Base64);
  if (!key || key->empty()) return std::nullopt;
  // rsaEncryption with null parameters.
  static constexpr uint8_t kAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                           0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  // One byte more than the key, for the unused-bits count in front of it. A 270-byte key gives 271
  // here, then 15 + 1 + 3 + 271 = 290 for the sequence and 294 bytes in all.
  const size_t bitStringContent = key->size() + 1;
  if (bitStringContent > 0xFFFF) return std::nullopt;
  const size_t sequenceContent = sizeof kAlgorithm + 1 + derLengthSize(bitStringContent) + bitStringContent;
  if (sequenceContent > 0xFFFF) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(1 + derLengthSize(sequenceContent) + sequenceContent);
  out.push_back(0x30);
  appendDerLength(out, sequenceContent);
  out.insert(out.end(), std::begin(kAlgorithm), std::end(kAlgorithm));
  out.push_back(0x03);
  appendDerLength(out, bitStringContent);
  out.push_back(0x00);  // no unused bits
  out.insert(out.end(), key->begin(), key->end());
  return out;
}

std::optional<std::vector<uint8_t>> OpenSSLRSAWrapper::encryptRSAKeyWithType(RSAKeyType type,
                                                                             std::string_view plainText) {
  std::optional<std::vector<uint8_t>> text = rsa::asciiBytes(plainText);
  const size_t size = rsa::blockSize(rsa_.get());
  if (!text || text->empty() || text->size() > size || !rsa::checkKey(rsa_.get())) return std::nullopt;
  // The text sits at the front and zeros fill the rest: 5 characters in a 256-byte block leave 251
  // zeros. decryptRSAKeyWithType finds the end of the text by the first zero.
  std::vector<uint8_t> block(size, 0);
  std::copy(text->begin(), text->end(), block.begin());
  return rsa::rawBlock(rsa_.get(), type == RSAKeyType::Private ? rsa::Operation::Private : rsa::Operation::Public,
                       block);
}

std::optional<std::string> OpenSSLRSAWrapper::decryptRSAKeyWithType(RSAKeyType type, std::span<const uint8_t> data) {
  // Empty data is refused separately, as its length would otherwise equal a block size of 0.
  if (data.empty() || data.size() != rsa::blockSize(rsa_.get()) || !rsa::checkKey(rsa_.get())) {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> plain =
      rsa::rawBlock(rsa_.get(), type == RSAKeyType::Private ? rsa::Operation::Private : rsa::Operation::Public, data);
  if (!plain) return std::nullopt;
  std::optional<std::string> text = rsa::asciiUpToZero(*plain);
  cleanse(*plain);
  return text;
}

std::optional<std::string> OpenSSLRSAWrapper::decryptWithDefaultPrivateKey(std::span<const uint8_t> data) {
  std::optional<std::string> text;
  // The import has to come first, because the block size is taken from the key it loads.
  if (importDefaultPrivateKey() && !data.empty() && data.size() == rsa::blockSize(defaultRsa_.get())) {
    if (std::optional<std::vector<uint8_t>> plain = rsa::rawBlock(defaultRsa_.get(), rsa::Operation::Private, data)) {
      text = rsa::asciiUpToZero(*plain);
      cleanse(*plain);
    }
  }
  // Dropped on success and failure alike, so the default key does not stay loaded between calls;
  // rsa_ is not touched.
  defaultRsa_.reset();
  return text;
}

bool OpenSSLRSAWrapper::importDefaultPrivateKey() {
  std::string pem = RsaDefaultKeyPair::current().privateKeyPem;
  defaultRsa_ = rsa::fromPkcs1Pem(std::span(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()), true);
  // Wipes this function's own copy of the PEM text, whether or not it parsed.
  cleanse(pem);
  return defaultRsa_ != nullptr;
}

}  // namespace sorvel
