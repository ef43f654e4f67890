// The day log's compression: each line is compressed on its own with zlib's default level, on a
// compression state kept for the process and reset per line (SorvZlibCompress), against zlib's one
// call (compress), which sets up, zeroes and frees a state of a quarter of a megabyte each time: the
// anchor. Read the figures as ratios to the anchor's row of the same size, within one run. The
// threaded rows compress on several threads at once, each call taking a kept state of its own.

#include "login/core/SorvZlib.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A day-log line of about `n` bytes, as the library writes them.
std::string lineOf(int64_t n) {
  std::string line = "[2024-01-31 10:00:00.000][1a][SorvProtocol.cpp][412]connectToRemortServer[         0] ";
  while (static_cast<int64_t>(line.size()) < n) line += "server 10.0.0.1:8080 answered 0 after 12 ms; ";
  line.resize(static_cast<size_t>(n));
  return line;
}

void BM_OneCallCompressAnchor(benchmark::State& state) {
  const std::string line = lineOf(state.range(0));
  std::vector<uint8_t> out(::compressBound(static_cast<uLong>(line.size())));
  for (auto _ : state) {
    uLongf size = out.size();
    ::compress(out.data(), &size, reinterpret_cast<const Bytef*>(line.data()), line.size());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_DayFileLine(benchmark::State& state) {
  const std::string line = lineOf(state.range(0));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(
        sorvel::SorvZlibCompress({reinterpret_cast<const uint8_t*>(line.data()), line.size()}, out));
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_OneCallCompressAnchor)->Arg(80)->Arg(400);
BENCHMARK(BM_DayFileLine)->Arg(80)->Arg(400);
BENCHMARK(BM_DayFileLine)->Arg(80)->Threads(4)->UseRealTime();

}  // namespace
