// Open-platform request layer costs, read as ratios to the anchor in the same run: building a
// multipart body around 1 MiB of bytes (the data is scanned for the boundary once and copied once:
// expect a few times a plain copy), escaping a query, and reading a 64 KiB JSON reply as UTF-8
// and as GB 18030.

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "openplatform/net/ReplyText.h"
#include "openplatform/net/VornexRequest.h"

namespace {

using openplatform::Bytes;
using openplatform::Params;

Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

// Anchor: one copy of the same 1 MiB.
void BM_Anchor_Copy1MiB(benchmark::State& state) {
  const Bytes src = payload(1 << 20);
  Bytes dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_Anchor_Copy1MiB);

void BM_MultipartBody1MiB(benchmark::State& state) {
  Params p{{"title", "t"}, {"albumid", "12"}};
  p.set("picture", payload(1 << 20));
  for (auto _ : state) {
    auto body = openplatform::VornexRequest::multipartBody(p);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_MultipartBody1MiB);

void BM_QueryOf50Params(benchmark::State& state) {
  Params p;
  for (int i = 0; i < 50; ++i) p.set("key" + std::to_string(i), "value with spaces & symbols / " + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(openplatform::VornexRequest::serializeURL("https://h/p", p));
}
BENCHMARK(BM_QueryOf50Params);

std::string jsonReply() {
  std::string s = R"({"ret":0,"msg":"操作成功","data":[)";
  for (int i = 0; s.size() < (64u << 10); ++i) {
    if (i) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"名字)" + std::to_string(i) + R"(","ok":true})";
  }
  return s + "]}";
}

void BM_ParseReplyUtf8_64KiB(benchmark::State& state) {
  const std::string s = jsonReply();
  const Bytes b(s.begin(), s.end());
  for (auto _ : state) benchmark::DoNotOptimize(openplatform::parseReply(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_ParseReplyUtf8_64KiB);

void BM_ParseReplyGb18030_64KiB(benchmark::State& state) {
  const std::string s = jsonReply();
  std::string out(s.size() * 2, '\0');
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  char* in = const_cast<char*>(s.data());
  size_t inLeft = s.size(), outLeft = out.size();
  char* o = out.data();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  const Bytes b(out.begin(), out.end());
  for (auto _ : state) benchmark::DoNotOptimize(openplatform::parseReply(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_ParseReplyGb18030_64KiB);

}  // namespace
