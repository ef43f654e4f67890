#pragma once
// Reading and writing property lists in their XML and binary file forms.
//
// Reading takes outside bytes: structure is checked before anything is built (nesting depth,
// references that loop back, binary files whose shared references would expand without bound),
// so damaged or hostile input gives an error, never a crash or a runaway allocation.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/plist/PlistValue.h"
#include "platform/text/Utf8.h"  // isValidUtf8: the writer refuses strings that fail it

namespace platform {

enum class PlistFormat { Xml, Binary };

// Limits shared by the reader, the writer and the keyed archive on top of them.
inline constexpr size_t kPlistMaxDepth = 512;
inline constexpr size_t kPlistMaxBytes = 64u * 1024 * 1024;
inline constexpr uint64_t kPlistMaxValues = 1u << 20;

// Detects the form from the first bytes ("bplist00" is binary, anything else is tried as XML).
PlistResult<PlistValue> readPropertyList(std::span<const uint8_t> bytes);
PlistResult<PlistValue> readPropertyList(std::string_view bytes);

// Fails for values the file forms cannot hold: strings or keys that are not UTF-8 or hold a NUL,
// nesting past the limit, and in XML dates outside the years 0 to 9999. Dates are kept exactly to
// the form's precision: a double of seconds since 2001 in binary, whole seconds in XML (a fraction
// is cut). Reading refuses a date it cannot hold rather than giving another one.
PlistResult<std::vector<uint8_t>> writePropertyList(const PlistValue& value, PlistFormat format);

}  // namespace platform
