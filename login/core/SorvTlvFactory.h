#pragma once
// Makes the record object for a tag: the tag's own class, a buffer or text record for tags
// without one, and a bare record (tag only; reading skips the value) for tags it does not know.
// A few records come filled from the platform information. Reading a reply's record list is:
// read the 16-bit tag, make its record here, let the record decode itself.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "login/core/SorvTlv.h"

namespace sorvel {

class SorvTlvFactory {
 public:
  // Never null. Records filled from the platform information (0x124, 0x128, 0x145, 0x16e, 0x187,
  // 0x190, 0x191) stay empty while there is none.
  static std::unique_ptr<SorvTlv> initTlvWithTag(uint16_t tag);
  // The same record made shared, in one allocation with its count: for records that are kept.
  static std::shared_ptr<SorvTlv> initSharedTlvWithTag(uint16_t tag);
  // For 0x108, a buffer record holding the account's ksid, or null when it has none (or an empty
  // one): the request then goes without it. Every other tag gives a bare record.
  static std::unique_ptr<SorvTlv> initTlvWithTag(uint16_t tag, std::string_view user);
};

}  // namespace sorvel
