/*
 * Turns single log lines into length-prefixed zlib records and reads a run of such records back.
 * Every record is a complete zlib stream of its own, so the reader steps from one to the next by
 * the length prefix and keeps what it has when one does not check. Writing appends to the caller's
 * buffer, while reading inflates one record at a time under a size cap.
 */
#include "login/core/SorvDayFile.h"

#include <zlib.h>

#include "login/core/Base64Core.h"
#include "login/core/SorvZlib.h"

namespace sorvel {

bool SorvAppendDayFileRecord(std::span<const uint8_t> line, std::vector<uint8_t>& out) {
  if (line.empty()) return false;
  const size_t start = out.size();
  out.resize(start + 4);
  if (!SorvZlibCompress(line, out)) {
    out.resize(start);
    return false;
  }
  // The prefix is filled in last because the compressed size is known only now; 300 bytes are
  // stored as 00 00 01 2C.
  const size_t size = out.size() - start - 4;
  out[start] = static_cast<uint8_t>(size >> 24);
  out[start + 1] = static_cast<uint8_t>(size >> 16);
  out[start + 2] = static_cast<uint8_t>(size >> 8);
  out[start + 3] = static_cast<uint8_t>(size);
  return true;
}

std::optional<std::vector<uint8_t>> SorvDayFileRecord(std::span<const uint8_t> line) {
  std::vector<uint8_t> record;
  if (!SorvAppendDayFileRecord(line, record)) return std::nullopt;
  return record;
}

namespace {

// One zlib stream, exactly `in`, into at most `cap` bytes.
std::optional<std::string> inflateWhole(std::span<const uint8_t> in, size_t cap) {
  z_stream z{};
  if (::inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[4096];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = ::inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof buf - z.avail_out;
    // Tested before appending, so `out` never grows past `cap`; the error code also overrides a
    // stream end reached in this same round.
    if (out.size() + produced > cap) rc = Z_BUF_ERROR;
    else out.append(buf, produced);
    if (rc == Z_OK && produced == 0 && z.avail_in == 0) rc = Z_BUF_ERROR;  // the stream stops short
  }
  // Input left over after the stream's end fails too, so the length prefix must match the stream
  // exactly.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  ::inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

SorvDayFileLines SorvReadDayFile(std::span<const uint8_t> file, size_t maxLineBytes) {
  SorvDayFileLines result;
  size_t at = 0;
  while (at < file.size()) {
    if (file.size() - at < 4) {
      result.complete = false;
      break;
    }
    const size_t n = size_t{file[at]} << 24 | size_t{file[at + 1]} << 16 | size_t{file[at + 2]} << 8 | file[at + 3];
    if (n == 0 || n > file.size() - at - 4 || n > UINT32_MAX) {
      result.complete = false;
      break;
    }
    auto line = inflateWhole(file.subspan(at + 4, n), maxLineBytes);
    if (!line) {
      result.complete = false;
      break;
    }
    result.lines.push_back(std::move(*line));
    at += 4 + n;
  }
  return result;
}

std::optional<std::string> SorvDayFileName(std::string_view day) {
  // Base64 makes 4 characters of every 3 bytes: 45 bytes give 60 and pass, 46 give 64 and fail.
  if (base64::encodedLength(day.size()) > 63) return std::nullopt;
  std::string name(base64::encodedLength(day.size()), '\0');
  base64::encode(std::span(reinterpret_cast<const uint8_t*>(day.data()), day.size()), name.data());
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace sorvel
