// The login cipher (16-cycle TEA, chained) against its own scalar limit and OpenSSL's Blowfish-CBC
// and AES-128-CBC as yardsticks. Read the figures as ratios within one run.
//
// The anchor is the limit of this round structure on one core: the same 32 half-cycles per 8-byte
// block run on registers as one dependent chain, with no memory, padding or chaining around them
// (BM_TeaRoundLimit). Each login cipher row prints "xLimit", its time over that limit for the same
// number of blocks, and "cpb", cycles per byte measured against a dependent chain of single-cycle
// adds. BM_RuvoEncryptFixedPad is the 64-byte row's anchor for the cost of drawing the padding.

#include "login/core/SorvCrypt.h"

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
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

double nowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The best of several timings of `run(count)`, in seconds per unit.
template <typename Run>
double calibrate(Run run, uint64_t count) {
  double best = 1e9;
  for (int i = 0; i < 7; ++i) {
    const double start = nowSeconds();
    run(count);
    best = std::min(best, (nowSeconds() - start) / static_cast<double>(count));
  }
  return best;
}

// Seconds per cycle: a chain of dependent adds, one cycle each.
double secondsPerCycle() {
  static const double value = calibrate(
      [](uint64_t count) {
        uint64_t x = 0, step = 1;
        benchmark::DoNotOptimize(step);
        for (uint64_t i = 0; i < count / 16; ++i) {
#if defined(__x86_64__)
          // A register operand: some cores fold chains of immediate adds.
          asm volatile(
              "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
              "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
              "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
              "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0"
              : "+r"(x)
              : "r"(step));
#else
          for (int j = 0; j < 16; ++j) asm volatile("" : "+r"(x) : "r"(step));
#endif
        }
        benchmark::DoNotOptimize(x);
      },
      uint64_t{1} << 26);
  return value;
}

// The round structure on registers: 16 cycles per block, each block's input the last one's output.
struct TeaKey {
  uint32_t k0, k1, k2, k3;
};

[[gnu::noinline]] void teaChain(uint32_t& y, uint32_t& z, const TeaKey& k, uint64_t blocks) {
  for (uint64_t b = 0; b < blocks; ++b) {
    uint32_t sum = 0;
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      sum += 0x9E3779B9;
      y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
      z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    }
  }
}

TeaKey benchKey() {
  TeaKey k{};
  benchmark::DoNotOptimize(k = TeaKey{0x0f1e2d3c, 0x4b5a6978, 0x8796a5b4, 0xc3d2e1f0});
  return k;
}

// Seconds per block at the limit.
double secondsPerLimitBlock() {
  static const double value = calibrate(
      [](uint64_t count) {
        uint32_t y = 1, z = 2;
        teaChain(y, z, benchKey(), count);
        benchmark::DoNotOptimize(y);
        benchmark::DoNotOptimize(z);
      },
      uint64_t{1} << 20);
  return value;
}

// Blocks of a login cipher message of `n` plain bytes.
int64_t blocksOf(int64_t n) { return static_cast<int64_t>(sorvel::RuvoCipherLength(static_cast<size_t>(n)) / 8); }

void setFigures(benchmark::State& state, int64_t bytes, int64_t blocks) {
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["cpb"] = benchmark::Counter(iterations * static_cast<double>(bytes) * secondsPerCycle(),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["xLimit"] = benchmark::Counter(iterations * static_cast<double>(blocks) * secondsPerLimitBlock(),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TeaRoundLimit(benchmark::State& state) {
  const int64_t blocks = blocksOf(state.range(0));
  const TeaKey k = benchKey();
  uint32_t y = 1, z = 2;
  for (auto _ : state) {
    teaChain(y, z, k, static_cast<uint64_t>(blocks));
    benchmark::DoNotOptimize(y);
    benchmark::DoNotOptimize(z);
  }
  setFigures(state, state.range(0), blocks);
}

void BM_RuvoEncrypt(benchmark::State& state) {
  const auto plain = plainOf(state.range(0));
  for (auto _ : state) {
    auto cipher = sorvel::SorvelRuvoEncrypt(plain, kKey);
    benchmark::DoNotOptimize(cipher.data());
  }
  setFigures(state, state.range(0), blocksOf(state.range(0)));
}

// The same with a fixed pad: the cost of the cipher without drawing header, padding and salt.
void BM_RuvoEncryptFixedPad(benchmark::State& state) {
  const auto plain = plainOf(state.range(0));
  const sorvel::RuvoPadSource fixed = [](std::span<uint8_t> out) { std::memset(out.data(), 0x5A, out.size()); };
  for (auto _ : state) {
    auto cipher = sorvel::SorvelRuvoEncrypt(plain, kKey, fixed);
    benchmark::DoNotOptimize(cipher.data());
  }
  setFigures(state, state.range(0), blocksOf(state.range(0)));
}

void BM_RuvoDecrypt(benchmark::State& state) {
  const auto cipher = sorvel::SorvelRuvoEncrypt(plainOf(state.range(0)), kKey);
  for (auto _ : state) {
    auto plain = sorvel::SorvelRuvoDecrypt(cipher, kKey);
    if (!plain) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain->data());
  }
  setFigures(state, state.range(0), blocksOf(state.range(0)));
}

// One whole message per iteration, context set-up included, as the login cipher's figures are.
std::vector<uint8_t> evpCbc(const EVP_CIPHER* type, bool encrypt, const std::vector<uint8_t>& in, EVP_CIPHER_CTX* ctx) {
  std::vector<uint8_t> out(in.size() + 16);
  int len = 0, tail = 0;
  if (EVP_CipherInit_ex(ctx, type, nullptr, kKey.data(), kIv.data(), encrypt ? 1 : 0) != 1 ||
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
    auto cipher = evpCbc(EVP_aes_128_cbc(), true, plain, ctx);
    if (cipher.empty()) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(cipher.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Aes128CbcDecrypt(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto cipher = evpCbc(EVP_aes_128_cbc(), true, plainOf(state.range(0)), ctx);
  for (auto _ : state) {
    auto plain = evpCbc(EVP_aes_128_cbc(), false, cipher, ctx);
    if (plain.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Blowfish sits in OpenSSL's legacy provider for EVP; its block functions are still exported.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void blowfishCbc(bool encrypt, benchmark::State& state) {
  const int64_t n = (state.range(0) + 8) / 8 * 8;  // padded as PKCS#7 would
  std::vector<uint8_t> in = plainOf(n), out(static_cast<size_t>(n));
  // The key schedule (521 block encryptions) stays outside: it would dwarf a small message.
  BF_KEY key;
  BF_set_key(&key, static_cast<int>(kKey.size()), kKey.data());
  for (auto _ : state) {
    uint8_t iv[8] = {};
    BF_cbc_encrypt(in.data(), out.data(), static_cast<long>(n), &key, iv, encrypt ? BF_ENCRYPT : BF_DECRYPT);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
#pragma GCC diagnostic pop

void BM_BlowfishCbcEncrypt(benchmark::State& state) { blowfishCbc(true, state); }
void BM_BlowfishCbcDecrypt(benchmark::State& state) { blowfishCbc(false, state); }

#define CIPHER_SIZES Arg(16)->Arg(64)->Arg(256)->Arg(2 << 10)->Arg(64 << 10)

BENCHMARK(BM_TeaRoundLimit)->CIPHER_SIZES;
BENCHMARK(BM_RuvoEncrypt)->CIPHER_SIZES;
BENCHMARK(BM_RuvoEncryptFixedPad)->Arg(64)->Arg(2 << 10);
BENCHMARK(BM_RuvoDecrypt)->CIPHER_SIZES;
BENCHMARK(BM_BlowfishCbcEncrypt)->CIPHER_SIZES;
BENCHMARK(BM_BlowfishCbcDecrypt)->CIPHER_SIZES;
BENCHMARK(BM_Aes128CbcEncrypt)->CIPHER_SIZES;
BENCHMARK(BM_Aes128CbcDecrypt)->CIPHER_SIZES;

}  // namespace
