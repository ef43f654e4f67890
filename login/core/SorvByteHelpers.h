#pragma once
// Byte cursor helpers: every binary structure of the login library is read and written with these.
// Integers are big-endian in the buffer and host order in variables. A string is a 16-bit length
// followed by that many bytes. A call that succeeds moves the cursor and lowers the counter by what
// it used; a call that fails changes nothing and returns a negative code (0 is success).
//
// The counter is optional in the C-style forms; without it a fixed allowance stands in (Get* their
// own size, GetString the destination size, Add* 100 bytes, AddBuffer 5000 bytes, the 64-bit pair
// no check at all). Code of ours never leaves the counter out on outside data: it uses the span
// forms below, whose view knows its end.

#include <cstdint>
#include <span>
#include <string>

namespace sorvel {

// Readers. -1: fewer bytes left than needed, or a missing cursor or destination.
int GetChar(const uint8_t** cursor, int32_t* remaining, uint8_t* out);
int Swq_GetWord(const uint8_t** cursor, int32_t* remaining, uint16_t* out);
int Swq_GetDWord(const uint8_t** cursor, int32_t* remaining, uint32_t* out);
// -1: missing cursor or destination; -2: the counter is given and below 8.
int GetDDWord(const uint8_t** cursor, int32_t* remaining, uint64_t* out);
// 16-bit length n, then n bytes. Copies at most destSize - 1 bytes and a terminating zero, but
// always skips the whole n. -1: the length cannot be read (or destSize < 1); -2: fewer than n bytes
// follow, in which case the two length bytes stay consumed.
int GetString(const uint8_t** cursor, int32_t* remaining, char* dest, int32_t destSize);

// The same readers on a mutable cursor, for buffers the caller also writes.
int GetChar(uint8_t** cursor, int32_t* remaining, uint8_t* out);
int Swq_GetWord(uint8_t** cursor, int32_t* remaining, uint16_t* out);
int Swq_GetDWord(uint8_t** cursor, int32_t* remaining, uint32_t* out);
int GetDDWord(uint8_t** cursor, int32_t* remaining, uint64_t* out);
int GetString(uint8_t** cursor, int32_t* remaining, char* dest, int32_t destSize);

// Writers. -1: not enough room (or a missing cursor).
int AddChar(uint8_t** cursor, int32_t* remaining, uint32_t value);  // low 8 bits
int AddWord(uint8_t** cursor, int32_t* remaining, uint32_t value);  // low 16 bits
int AddDWord(uint8_t** cursor, int32_t* remaining, uint32_t value);
// -1: missing cursor; -2: the counter is given and below 8.
int AddDDWord(uint8_t** cursor, int32_t* remaining, uint64_t value);
// -2: the room is smaller than `length` (or the source is missing or the length negative).
int AddBuffer(uint8_t** cursor, int32_t* remaining, const void* source, int32_t length);

// Span forms: the view is the cursor and its size the counter, so they cannot pass its end.
int GetChar(std::span<const uint8_t>& in, uint8_t& out);
int Swq_GetWord(std::span<const uint8_t>& in, uint16_t& out);
int Swq_GetDWord(std::span<const uint8_t>& in, uint32_t& out);
int GetDDWord(std::span<const uint8_t>& in, uint64_t& out);
int GetString(std::span<const uint8_t>& in, std::span<char> dest);
int AddChar(std::span<uint8_t>& out, uint32_t value);
int AddWord(std::span<uint8_t>& out, uint32_t value);
int AddDWord(std::span<uint8_t>& out, uint32_t value);
int AddDDWord(std::span<uint8_t>& out, uint64_t value);
int AddBuffer(std::span<uint8_t>& out, std::span<const uint8_t> source);

// The 64-bit value (hi << 32 | lo) with its eight bytes in reverse order: host to network order
// and back on this little-endian system.
uint64_t SorvelSwitch(uint32_t lo, uint32_t hi);

// Parses hexadecimal text (either case) two digits to a byte, at most *capacity bytes. A last odd
// digit is a byte of its own value. Stops at a pair that is not hexadecimal. Returns the number of
// bytes produced and stores it in *capacity.
int SorvHexRead(const char* text, int32_t length, uint8_t* out, int32_t* capacity);

// Log dumps. Each returns its own text, so log lines on different threads never share a buffer;
// the sizes stay those of the fixed buffers they replace (4095 and 10239 characters).
// DumpHex: bytes [start, start + count) as upper-case digit pairs, whole pairs only.
std::string DumpHex(const uint8_t* data, int32_t start, int32_t count);
// DumpPackage: 16 bytes a line, "%04hX: " offsets, " - " after bytes 3 and 11, " | " after 7.
std::string DumpPackage(const uint8_t* data, int32_t length);

}  // namespace sorvel
