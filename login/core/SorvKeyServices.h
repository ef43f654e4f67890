#pragma once
// What the ticket store and the shared account list ask of the device's stored keys: deciphering
// a stored blob by trying the keys in their fixed order, and the validity the servers set per
// ticket type. The platform information implements it and installs itself; until it does, a basic
// service tries only the given key and the built-in key, and knows no validity.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sorvel {

// Bytes an operation may be given or not: none differs from empty.
using SorvBytesArg = std::optional<std::span<const uint8_t>>;

inline constexpr size_t kSorvKeyLength = 16;
using SorvKeyBytes = std::array<uint8_t, kSorvKeyLength>;

// The built-in 16-character key: the key of last resort for stored blobs (the sig file, the
// remembered password tickets). A setting whose default is the key the library ships, so a build
// can replace it; stored blobs are readable only under the key they were written with.
struct SorvBuiltInKey {
  static const SorvKeyBytes& builtIn();
  // The key in use: the one set last, else the shipped one.
  static SorvKeyBytes current();
  // Replaces the key in use; none restores the shipped one.
  static void setCurrent(std::optional<SorvKeyBytes> key);
};

// The key a blob is enciphered under: the first 16 bytes of `key` when it has 16 or more, else
// the built-in key.
SorvKeyBytes SorvBlobKey(SorvBytesArg key);

class SorvKeyServices {
 public:
  virtual ~SorvKeyServices() = default;

  // Deciphers `cipher` with the given key (skipped when none or shorter than 16 bytes), then the
  // stored keys, then the built-in key; the first that succeeds appends the plain bytes to
  // `outData` and gives true. False leaves `outData` as it was.
  [[nodiscard]] virtual bool tryDecrypt(std::span<const uint8_t> cipher, SorvBytesArg key,
                                        std::vector<uint8_t>& outData) = 0;

  // The validity in seconds stored for a ticket type, 0 when none is stored.
  virtual uint32_t sigVailidateBySigType(uint32_t sigType) = 0;
};

// The given key, then the built-in key; no stored validity.
class SorvBasicKeyServices : public SorvKeyServices {
 public:
  [[nodiscard]] bool tryDecrypt(std::span<const uint8_t> cipher, SorvBytesArg key,
                                std::vector<uint8_t>& outData) override;
  uint32_t sigVailidateBySigType(uint32_t sigType) override { return 0; }
};

// The process-wide services: the one installed last, else a basic one made on first use.
std::shared_ptr<SorvKeyServices> sorvKeyServices();
// Installs `services` (held strongly; the platform information lives for the process anyway).
// nullptr goes back to the basic service.
void setSorvKeyServices(std::shared_ptr<SorvKeyServices> services);

}  // namespace sorvel
