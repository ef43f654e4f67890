// The login library's chained cipher deciphers what servers, stored files and other apps send.
// Input: a 16-byte key, then the bytes. They are deciphered as they stand (almost always a
// refused text: that is the path outside input takes) and enciphered and deciphered back. The
// C-style forms agree with the vector form and never write past the room they are given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "login/core/SorvCrypt.h"

namespace {

void decipherAllWays(std::span<const uint8_t> cipher, const uint8_t* keyBytes) {
  const sorvel::SorvKey key(keyBytes, 16);
  const auto plain = sorvel::SorvelRuvoDecrypt(cipher, key);
  if (plain && sorvel::RuvoCipherLength(plain->size()) != cipher.size()) std::abort();
  // The C form with the room it needs at most, in a buffer of exactly that size.
  const int32_t n = static_cast<int32_t>(cipher.size());
  std::vector<uint8_t> out(cipher.size());
  int32_t room = n;
  const bool ok = sorvel::rvo_symmetry_decrypt2(cipher.data(), n, keyBytes, out.data(), &room);
  if (ok != plain.has_value()) std::abort();
  if (!ok) return;
  if (static_cast<size_t>(room) != plain->size() || !std::equal(plain->begin(), plain->end(), out.begin()))
    std::abort();
  // One byte too little room fails.
  if (!plain->empty()) {
    std::vector<uint8_t> small(plain->size() - 1);
    int32_t smallRoom = static_cast<int32_t>(small.size());
    if (sorvel::SorvelRuvoDecrypt(0, cipher.data(), n, keyBytes, small.data(), &smallRoom)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t keyBytes[16] = {};
  std::memcpy(keyBytes, data, std::min<size_t>(size, 16));
  const std::span<const uint8_t> bytes =
      size > 16 ? std::span<const uint8_t>(data + 16, size - 16) : std::span<const uint8_t>();
  decipherAllWays(bytes, keyBytes);

  const sorvel::SorvKey key(keyBytes, 16);
  const auto sealed = sorvel::SorvelRuvoEncrypt(bytes, key);
  if (sealed.size() != sorvel::RuvoCipherLength(bytes.size())) std::abort();
  const auto opened = sorvel::SorvelRuvoDecrypt(sealed, key);
  if (!opened || !std::equal(opened->begin(), opened->end(), bytes.begin(), bytes.end())) std::abort();
  decipherAllWays(sealed, keyBytes);
  // The C encryption with exactly the room it needs.
  std::vector<uint8_t> out(sealed.size());
  int32_t room = static_cast<int32_t>(out.size());
  if (!sorvel::rvo_symmetry_encrypt2(bytes.data(), static_cast<int32_t>(bytes.size()), keyBytes, out.data(), &room) ||
      static_cast<size_t>(room) != sealed.size()) {
    std::abort();
  }
  return 0;
}
