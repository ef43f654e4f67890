// JSON reader: page calls and stored answers come from outside. Anything read must write back to
// text that reads as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = platform::Json::tryParse(text);
  if (!value) return 0;
  for (bool pretty : {false, true}) {
    auto again = platform::Json::tryParse(value->dump(pretty));
    if (!again || !(*again == *value)) std::abort();
  }
  return 0;
}
