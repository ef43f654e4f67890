#pragma once
// The test side's quick-login envelope and blob, written from the formats with OpenSSL directly and
// sharing no code with the library: an RSA-1024 key pair, the envelope (base64 text of the blob cut
// into 117-character pieces, each zero-filled to 128 bytes and put through raw RSA; then base64),
// the answer blob, and the parameters of a quick-login URL.

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kuile::test {

struct TestRsaKey {
  std::shared_ptr<EVP_PKEY> key;
  static TestRsaKey generate();
  // Base64 of the DER SubjectPublicKeyInfo, one line.
  std::string publicSpkiBase64() const;
};

std::string testBase64(const std::vector<uint8_t>& data);
std::optional<std::vector<uint8_t>> testUnbase64(std::string text);  // padding may be missing

// "data" of an answer under a public key given as base64 SPKI.
std::optional<std::string> testSealAnswer(const std::vector<uint8_t>& blob, const std::string& publicSpkiBase64);
// The blob back with the private key; none for a bad length or block.
std::optional<std::vector<uint8_t>> testOpenAnswer(const std::string& data, const TestRsaKey& key);

struct TestQuickAccount {
  uint64_t uin = 0;
  uint32_t appid = 0;
  std::vector<uint8_t> block;  // the ticket block as it came
};
struct TestAnswerBlob {
  uint16_t count = 0;
  std::optional<TestQuickAccount> account;
  std::optional<std::vector<uint8_t>> guid;
  uint16_t accountItemLength = 0;
};
std::vector<uint8_t> testAnswerBlob(uint64_t uin, uint32_t appid, const std::vector<uint8_t>& block,
                                    const std::vector<uint8_t>& guid);
std::optional<TestAnswerBlob> testReadAnswerBlob(const std::vector<uint8_t>& blob);

// key=value pairs after the first ";" of the URL (values percent-decoded).
std::map<std::string, std::string> testQuickParams(const std::string& url);

}  // namespace kuile::test
