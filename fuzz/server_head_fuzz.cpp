// Reads arbitrary bytes as the server's 13-byte packet head.

#include <cstddef>
#include <cstdint>
#include <span>

#include "login/core/SorvLog.h"
#include "login/core/SorvPkgHead.h"

// Decodes raw input into a fresh head and traps unless success coincides exactly with enough bytes
// for a whole head.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sorvel::sorvel_innerlog_ctl = 0;
  sorvel::sorvel_login_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvel::SorvPkgHead head = sorvel::SorvPkgHead::initWithVerWithEcdh(sorvel::kSorvPkgVersion, 0, 1);
  std::span<const uint8_t> in(data, size);
  const int rc = head.decode(in);
  const bool whole = size >= sorvel::SorvPkgHead::kServerHeadSize;
  if ((rc == 0) != whole) __builtin_trap();
  // Success here implies a whole head, so the subtraction cannot wrap; 20 input bytes must leave
  // 7.
  if (rc == 0 && in.size() != size - sorvel::SorvPkgHead::kServerHeadSize) __builtin_trap();
  return 0;
}
