/*
 * Reads and writes big-endian integers, length-prefixed strings and raw buffers through a moving
 * cursor and an optional count of bytes left. An operation checks its pointers and room, touches
 * the buffer, then advances the cursor and lowers the count, so a refused call leaves both as they
 * were, except for a string whose length was read but whose body is short. The const-cursor
 * readers and mutable-cursor writers do the work; the mutable-cursor readers and the span forms
 * adapt their arguments and call them. Byte reversal, hexadecimal parsing and the log dumps stand
 * apart from the cursor.
 */
#include "login/core/SorvByteHelpers.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace sorvel {
namespace {

// Allowances when a caller gives no counter.
constexpr int32_t kAddAllowance = 100;
constexpr int32_t kAddBufferAllowance = 5000;

// The text sizes of the fixed buffers the dumps were made for, without their terminating zero.
constexpr size_t kDumpHexChars = 4096 - 1;
constexpr size_t kDumpPackageChars = 10240 - 1;

// The bytes 12 34 give 0x1234 whatever the byte order of the machine, and p needs no alignment.
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The bytes are widened before the shift: a plain byte promotes to int, where 0x80 shifted left by
// 24 does not fit.
uint32_t load32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
// Bits above the low 16 are dropped: 0x12345 is stored as 23 45.
void store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Signed comparison on purpose: a negative counter never has room.
bool hasRoom(const int32_t* remaining, int32_t allowance, int32_t need) {
  // Without a counter the allowance limits this one call and is not a running total, so it does
  // not bound a series of writes.
  return (remaining ? *remaining : allowance) >= need;
}

// Makes no check of its own: call it only after the room test, or the counter can go negative and
// the cursor leave the buffer.
void consume(const uint8_t** cursor, int32_t* remaining, int32_t n) {
  *cursor += n;
  if (remaining) *remaining -= n;
}
void produce(uint8_t** cursor, int32_t* remaining, int32_t n) {
  *cursor += n;
  if (remaining) *remaining -= n;
}

// Span helpers: the counter of a span is its size, clamped to what a counter can hold (the
// helpers never use more than that in one call).
int32_t counterOf(size_t size) { return static_cast<int32_t>(std::min<size_t>(size, INT32_MAX)); }

template <typename Fn>
int withReadSpan(std::span<const uint8_t>& in, Fn fn) {
  // An empty view may have a null data pointer. The helper then reports a missing cursor, so an
  // eight-byte read gives -1 and not -2.
  const uint8_t* cursor = in.data();
  int32_t remaining = counterOf(in.size());
  // The view is cut by the distance the cursor moved, whatever rc is: 0 for a refused integer, 2
  // for a string with a short body.
  int rc = fn(&cursor, &remaining);
  in = in.subspan(static_cast<size_t>(cursor - in.data()));
  return rc;
}

template <typename Fn>
int withWriteSpan(std::span<uint8_t>& out, Fn fn) {
  uint8_t* cursor = out.data();
  int32_t remaining = counterOf(out.size());
  int rc = fn(&cursor, &remaining);
  // Cuts the real view, not the clamped count, so bytes beyond INT32_MAX stay available to later
  // calls.
  out = out.subspan(static_cast<size_t>(cursor - out.data()));
  return rc;
}

// For buffers the caller also writes: the readers only read through the cursor.
template <typename Fn>
int asConst(uint8_t** cursor, Fn fn) {
  // A null cursor is passed on so that the reader's own check returns the error code; it must not
  // be dereferenced here.
  if (!cursor) return fn(nullptr);
  // A uint8_t** does not convert to const uint8_t**, so the reader moves a const copy. The
  // position is written back even on failure, which keeps the two consumed length bytes of a short
  // string.
  const uint8_t* c = *cursor;
  int rc = fn(&c);
  *cursor = const_cast<uint8_t*>(c);
  return rc;
}

// Gives 0 to 15, or -1 for any other character: 'c' gives 'c' - 'a' + 10 = 12.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

int GetChar(const uint8_t** cursor, int32_t* remaining, uint8_t* out) {
  // The allowance equals the need, so without a counter the room test passes and the caller must
  // know that the byte is there.
  if (!cursor || !*cursor || !out || !hasRoom(remaining, 1, 1)) return -1;
  *out = **cursor;
  consume(cursor, remaining, 1);
  return 0;
}

int Swq_GetWord(const uint8_t** cursor, int32_t* remaining, uint16_t* out) {
  if (!cursor || !*cursor || !out || !hasRoom(remaining, 2, 2)) return -1;
  *out = load16(*cursor);
  consume(cursor, remaining, 2);
  return 0;
}

int Swq_GetDWord(const uint8_t** cursor, int32_t* remaining, uint32_t* out) {
  if (!cursor || !*cursor || !out || !hasRoom(remaining, 4, 4)) return -1;
  *out = load32(*cursor);
  consume(cursor, remaining, 4);
  return 0;
}

int GetDDWord(const uint8_t** cursor, int32_t* remaining, uint64_t* out) {
  if (!cursor || !*cursor || !out) return -1;
  if (remaining && *remaining < 8) return -2;
  *out = uint64_t{load32(*cursor)} << 32 | load32(*cursor + 4);
  consume(cursor, remaining, 8);
  return 0;
}

int GetString(const uint8_t** cursor, int32_t* remaining, char* dest, int32_t destSize) {
  // A zero-sized destination has no room even for the terminating zero.
  if (!dest || destSize < 1) return -1;
  uint16_t n = 0;
  // This lowers the counter by 2, so the test below compares n with what is left after the length:
  // a counter of 6 allows a body of at most 4 bytes.
  if (Swq_GetWord(cursor, remaining, &n) != 0) return -1;
  // The length bytes stay consumed from here on, as peers expect of a short string body.
  if (n > (remaining ? *remaining : destSize)) return -2;
  // With n = 5 and destSize = 4, three bytes are copied, the zero goes to dest[3] and the cursor
  // still moves by 5. The call returns 0, so a cut string is not reported.
  const int32_t copied = std::min<int32_t>(n, destSize - 1);
  std::memcpy(dest, *cursor, static_cast<size_t>(copied));
  dest[copied] = '\0';
  consume(cursor, remaining, n);
  return 0;
}

int GetChar(uint8_t** cursor, int32_t* remaining, uint8_t* out) {
  // c is a const cursor, so this picks the const overload and does not call itself.
  return asConst(cursor, [&](const uint8_t** c) { return GetChar(c, remaining, out); });
}
int Swq_GetWord(uint8_t** cursor, int32_t* remaining, uint16_t* out) {
  return asConst(cursor, [&](const uint8_t** c) { return Swq_GetWord(c, remaining, out); });
}
int Swq_GetDWord(uint8_t** cursor, int32_t* remaining, uint32_t* out) {
  return asConst(cursor, [&](const uint8_t** c) { return Swq_GetDWord(c, remaining, out); });
}
int GetDDWord(uint8_t** cursor, int32_t* remaining, uint64_t* out) {
  return asConst(cursor, [&](const uint8_t** c) { return GetDDWord(c, remaining, out); });
}
int GetString(uint8_t** cursor, int32_t* remaining, char* dest, int32_t destSize) {
  return asConst(cursor, [&](const uint8_t** c) { return GetString(c, remaining, dest, destSize); });
}

int AddChar(uint8_t** cursor, int32_t* remaining, uint32_t value) {
  if (!cursor || !*cursor || !hasRoom(remaining, kAddAllowance, 1)) return -1;
  **cursor = static_cast<uint8_t>(value);
  produce(cursor, remaining, 1);
  return 0;
}

int AddWord(uint8_t** cursor, int32_t* remaining, uint32_t value) {
  if (!cursor || !*cursor || !hasRoom(remaining, kAddAllowance, 2)) return -1;
  store16(*cursor, value);
  produce(cursor, remaining, 2);
  return 0;
}

int AddDWord(uint8_t** cursor, int32_t* remaining, uint32_t value) {
  if (!cursor || !*cursor || !hasRoom(remaining, kAddAllowance, 4)) return -1;
  store32(*cursor, value);
  produce(cursor, remaining, 4);
  return 0;
}

int AddDDWord(uint8_t** cursor, int32_t* remaining, uint64_t value) {
  if (!cursor || !*cursor) return -1;
  if (remaining && *remaining < 8) return -2;
  // The high half goes first to keep all eight bytes big-endian: 0x0102030405060708 is stored as
  // 01 02 03 and so on up to 08.
  store32(*cursor, static_cast<uint32_t>(value >> 32));
  store32(*cursor + 4, static_cast<uint32_t>(value));
  produce(cursor, remaining, 8);
  return 0;
}

int AddBuffer(uint8_t** cursor, int32_t* remaining, const void* source, int32_t length) {
  // A negative length must be refused before the cast to size_t, where it would become a huge
  // count. A null source is accepted when length is 0.
  if (!cursor || !*cursor || length < 0 || (length > 0 && !source) ||
      !hasRoom(remaining, kAddBufferAllowance, length)) {
    return -2;
  }
  // memcpy must not be given a null pointer even for zero bytes, hence the guard.
  if (length > 0) std::memcpy(*cursor, source, static_cast<size_t>(length));
  produce(cursor, remaining, length);
  return 0;
}

int GetChar(std::span<const uint8_t>& in, uint8_t& out) {
  return withReadSpan(in, [&](const uint8_t** c, int32_t* r) { return GetChar(c, r, &out); });
}
int Swq_GetWord(std::span<const uint8_t>& in, uint16_t& out) {
  return withReadSpan(in, [&](const uint8_t** c, int32_t* r) { return Swq_GetWord(c, r, &out); });
}
int Swq_GetDWord(std::span<const uint8_t>& in, uint32_t& out) {
  return withReadSpan(in, [&](const uint8_t** c, int32_t* r) { return Swq_GetDWord(c, r, &out); });
}
int GetDDWord(std::span<const uint8_t>& in, uint64_t& out) {
  return withReadSpan(in, [&](const uint8_t** c, int32_t* r) { return GetDDWord(c, r, &out); });
}
int GetString(std::span<const uint8_t>& in, std::span<char> dest) {
  // A dest of size 0 is refused before the length is read, so the view stays whole.
  return withReadSpan(
      in, [&](const uint8_t** c, int32_t* r) { return GetString(c, r, dest.data(), counterOf(dest.size())); });
}
int AddChar(std::span<uint8_t>& out, uint32_t value) {
  return withWriteSpan(out, [&](uint8_t** c, int32_t* r) { return AddChar(c, r, value); });
}
int AddWord(std::span<uint8_t>& out, uint32_t value) {
  return withWriteSpan(out, [&](uint8_t** c, int32_t* r) { return AddWord(c, r, value); });
}
int AddDWord(std::span<uint8_t>& out, uint32_t value) {
  return withWriteSpan(out, [&](uint8_t** c, int32_t* r) { return AddDWord(c, r, value); });
}
int AddDDWord(std::span<uint8_t>& out, uint64_t value) {
  return withWriteSpan(out, [&](uint8_t** c, int32_t* r) { return AddDDWord(c, r, value); });
}
int AddBuffer(std::span<uint8_t>& out, std::span<const uint8_t> source) {
  // Tested before the narrowing cast below, which could turn a large size into a negative or too
  // small length.
  if (source.size() > static_cast<size_t>(INT32_MAX)) return -2;
  return withWriteSpan(out, [&](uint8_t** c, int32_t* r) {
    return AddBuffer(c, r, source.data(), static_cast<int32_t>(source.size()));
  });
}

uint64_t SorvelSwitch(uint32_t lo, uint32_t hi) {
  uint64_t v = uint64_t{hi} << 32 | lo;
  uint64_t r = 0;
  // Each pass appends the lowest byte of v to r, so the first byte taken ends up highest: hi =
  // 0x11223344 and lo = 0x55667788 give 0x8877665544332211.
  for (int i = 0; i < 8; ++i) {
    r = r << 8 | (v & 0xFF);
    v >>= 8;
  }
  return r;
}

int SorvHexRead(const char* text, int32_t length, uint8_t* out, int32_t* capacity) {
  // The capacity is both limit and result, so nothing can be done without it. If only the text or
  // the output is missing, it is set to 0.
  if (!capacity) return 0;
  int32_t produced = 0;
  if (text && out && length > 0) {
    for (int32_t pos = 0; pos < length && produced < *capacity; pos += 2) {
      int hi = hexDigit(text[pos]);
      // A last odd digit stands alone rather than pairing with whatever follows the text.
      int lo = pos + 1 < length ? hexDigit(text[pos + 1]) : -2;
      // -1 is a bad character and -2 a missing second digit, so only -1 stops the loop. "1aF"
      // gives 1A and then 0F; "1g" gives nothing, because the good first digit is dropped with its
      // pair.
      if (hi < 0 || lo == -1) break;
      out[produced++] = static_cast<uint8_t>(lo == -2 ? hi : hi << 4 | lo);
    }
  }
  *capacity = produced;
  return produced;
}

std::string DumpHex(const uint8_t* data, int32_t start, int32_t count) {
  std::string text;
  if (!data || start < 0 || count <= 0) return text;
  // 4095 / 2 rounds down to 2047 bytes, so the text has at most 4094 characters. The caller must
  // make sure that data reaches that far past start, since its size is not known here.
  const size_t bytes = std::min<size_t>(static_cast<size_t>(count), kDumpHexChars / 2);
  text.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; ++i) {
    const uint8_t b = data[static_cast<size_t>(start) + i];
    text += kUpperHex[b >> 4];
    text += kUpperHex[b & 0xF];
  }
  return text;
}

std::string DumpPackage(const uint8_t* data, int32_t length) {
  std::string text;
  if (!data || length <= 0) return text;
  for (int32_t i = 0; i < length; ++i) {
    const int col = i % 16;
    // The longest piece is 9 characters: six for the offset, two digits and a space at column 0.
    char piece[16];
    size_t n = 0;
    if (col == 0) {
      // A full line takes 60 characters, so 10239 hold 170 lines and 9 more bytes, 2729 in all.
      // Printed offsets therefore never reach the 16-bit wrap.
      const uint16_t offset = static_cast<uint16_t>(i);
      piece[n++] = kUpperHex[offset >> 12];
      piece[n++] = kUpperHex[(offset >> 8) & 0xF];
      piece[n++] = kUpperHex[(offset >> 4) & 0xF];
      piece[n++] = kUpperHex[offset & 0xF];
      piece[n++] = ':';
      piece[n++] = ' ';
    }
    piece[n++] = kUpperHex[data[i] >> 4];
    piece[n++] = kUpperHex[data[i] & 0xF];
    // The separator belongs to the byte before it, so a dump with a short last line ends in a
    // separator and not in a newline.
    const char* sep = col == 3 || col == 11 ? " - " : col == 7 ? " | " : col == 15 ? "\n" : " ";
    for (; *sep; ++sep) piece[n++] = *sep;
    // The dump stops at the last whole byte that fits the buffer it was sized for.
    if (text.size() + n > kDumpPackageChars) break;
    text.append(piece, n);
  }
  return text;
}

}  // namespace sorvel
