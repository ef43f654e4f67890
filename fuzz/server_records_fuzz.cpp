// Reads arbitrary bytes as a reply's record list, the way the reply reader does: tag, record
// from the factory, decode; a failed record ends the list. A decoder that reads past its input
// or past a record's value is a sanitizer fault.

#include <cstddef>
#include <cstdint>
#include <span>

#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvTlvFactory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No diagnostic log files and no console lines while fuzzing.
  sorvel::sorvel_innerlog_ctl = 0;
  sorvel::sorvel_login_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    uint16_t tag = 0;
    if (sorvel::Swq_GetWord(in, tag) != 0) break;
    auto record = sorvel::SorvTlvFactory::initTlvWithTag(tag);
    const size_t before = in.size();
    if (record->decode(in) != 0) {
      if (in.size() != before) __builtin_trap();  // a failed record consumes nothing
      break;
    }
    if (in.size() > before - 2) __builtin_trap();  // a decoded record took at least its length
  }
  return 0;
}
