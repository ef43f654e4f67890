// The keychain and pasteboard files sit in the folder every app of the machine writes, so their
// decoders take outside input. A decoded file must encode back to bytes that decode the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/keychain/KeychainFile.h"
#include "platform/pasteboard/PasteboardFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto items = platform::decodeKeychainFile(in)) {
    auto again = platform::decodeKeychainFile(platform::encodeKeychainFile(*items));
    if (!again || *again != *items) std::abort();
  }
  if (auto content = platform::decodePasteboardFile(in)) {
    const auto bytes = platform::encodePasteboardFile(*content);
    if (bytes.size() != platform::encodedPasteboardFileSize(*content)) std::abort();
    auto again = platform::decodePasteboardFile(bytes);
    if (!again || again->name != content->name || again->items != content->items) std::abort();
  }
  return 0;
}
