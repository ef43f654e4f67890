#pragma once
// zlib's one-call compression at its default level, with the compression states kept for the process
// (as many as calls ever ran at once, platform/sync/KeptPool.h) and reset for each call: the same
// bytes as compress(), without setting up, zeroing and freeing a quarter of a megabyte for every small
// text (the day log's lines, the process report).

#include <cstdint>
#include <span>
#include <vector>

namespace sorvel {

// Appends the zlib stream of `in` to `out`. False, `out` unchanged, when compression fails or the
// input is 4 GiB or more.
[[nodiscard]] bool SorvZlibCompress(std::span<const uint8_t> in, std::vector<uint8_t>& out);

}  // namespace sorvel
