#pragma once
// The system's secure random generator and MD5 digest, on OpenSSL.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// Fills `out` from the secure generator. False when it fails (or a test made it fail); `out`
// is then left unspecified and must not be used as a secret.
bool secureRandomBytes(std::span<uint8_t> out);

// Tests make the next calls to secureRandomBytes fail (until set back to false).
void setSecureRandomFailureForTesting(bool fail);

using Md5Digest = std::array<uint8_t, 16>;
Md5Digest md5(std::span<const uint8_t> data);
Md5Digest md5(std::string_view text);

}  // namespace platform
