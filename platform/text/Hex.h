#pragma once
// Bytes as hexadecimal text, two digits each, as names, addresses and escapes write them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

enum class HexCase { Lower, Upper };

// The value of one hex digit of either case; -1 for any other character.
int hexDigitValue(char c);
// Appends the two digits of `byte`.
void appendHex(std::string& out, uint8_t byte, HexCase letters = HexCase::Lower);
std::string hexString(std::span<const uint8_t> bytes, HexCase letters = HexCase::Lower);
// The bytes of a text, such as UTF-8.
std::string hexString(std::string_view bytes, HexCase letters = HexCase::Lower);

}  // namespace platform
