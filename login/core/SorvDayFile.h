#pragma once
// The diagnostic log's day files, as a format: a file per local day named by the standard base64
// of "YYYYMMDD", holding records of a big-endian u32 length and then zlib's compression of one line.
// ErrorLogReport writes them; the log server (and tests) read them back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

// The record of one line; none for an empty line or when compression fails.
[[nodiscard]] std::optional<std::vector<uint8_t>> SorvDayFileRecord(std::span<const uint8_t> line);

// Appends the record of one line to `out`, compressed with the thread's kept state (SorvZlib.h).
// False, `out` unchanged, for an empty line or when compression fails.
[[nodiscard]] bool SorvAppendDayFileRecord(std::span<const uint8_t> line, std::vector<uint8_t>& out);

// The lines of a day file, in order. `complete` is false when the file ends in a torn or damaged
// record (a writer killed mid-line, say): the lines before it are kept. A line longer than
// `maxLineBytes` counts as damaged.
struct SorvDayFileLines {
  std::vector<std::string> lines;
  bool complete = true;
};
SorvDayFileLines SorvReadDayFile(std::span<const uint8_t> file, size_t maxLineBytes = 1u << 20);

// The file name of a day ("20240131" -> "MjAyNDAxMzE="); none when it would pass 63 characters.
std::optional<std::string> SorvDayFileName(std::string_view day);

}  // namespace sorvel
