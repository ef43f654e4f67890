// The login cipher (16-cycle TEA, chained) against AES-128-CBC through OpenSSL's EVP as a yardstick.
// Read the figures as ratios within one run.

#include "login/core/SorvCrypt.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

constexpr std::array<uint8_t, 16> kKey = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                          0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
constexpr std::array<uint8_t, 16> kIv = {};

std::vector<uint8_t> plainOf(int64_t n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

void BM_RuvoEncrypt(benchmark::State& state) {
  const auto plain = plainOf(state.range(0));
  for (auto _ : state) {
    auto cipher = sorvel::SorvelRuvoEncrypt(plain, kKey);
    benchmark::DoNotOptimize(cipher.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RuvoDecrypt(benchmark::State& state) {
  const auto cipher = sorvel::SorvelRuvoEncrypt(plainOf(state.range(0)), kKey);
  for (auto _ : state) {
    auto plain = sorvel::SorvelRuvoDecrypt(cipher, kKey);
    if (!plain) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One whole message per iteration, context set-up included, as the login cipher's figures are.
std::vector<uint8_t> aesCbc(bool encrypt, const std::vector<uint8_t>& in, EVP_CIPHER_CTX* ctx) {
  std::vector<uint8_t> out(in.size() + 16);
  int len = 0, tail = 0;
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey.data(), kIv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, out.data() + len, &tail) != 1) {
    return {};
  }
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

void BM_Aes128CbcEncrypt(benchmark::State& state) {
  const auto plain = plainOf(state.range(0));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    auto cipher = aesCbc(true, plain, ctx);
    if (cipher.empty()) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(cipher.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Aes128CbcDecrypt(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto cipher = aesCbc(true, plainOf(state.range(0)), ctx);
  for (auto _ : state) {
    auto plain = aesCbc(false, cipher, ctx);
    if (plain.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define CIPHER_SIZES Arg(16)->Arg(256)->Arg(2 << 10)->Arg(64 << 10)

BENCHMARK(BM_RuvoEncrypt)->CIPHER_SIZES;
BENCHMARK(BM_RuvoDecrypt)->CIPHER_SIZES;
BENCHMARK(BM_Aes128CbcEncrypt)->CIPHER_SIZES;
BENCHMARK(BM_Aes128CbcDecrypt)->CIPHER_SIZES;

}  // namespace
