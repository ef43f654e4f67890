#pragma once
// Small helpers shared by the files of the platform information (SorvelPlatformInfo*.cpp); not
// for other callers.

#include <cstdint>
#include <string>

#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"

namespace sorvel::detail {

// The key of a per-account entry in the config's dictionaries.
inline std::string uinKey(uint32_t uin) { return SorvFormat("%u", uin); }

// The cipher key from a stored key's first 16 bytes (callers check the length).
inline SorvKey first16(const SorvelPlatformInfo::Bytes& key) { return SorvKey(key.data(), kSorvKeyLength); }

}  // namespace sorvel::detail
