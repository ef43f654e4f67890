// Both base64 decoders of the login library: the lenient standard one (keys and texts from other
// apps and servers) and the system's URL alphabet (quick-login parameters in opened URLs). What
// decodes must encode to text that decodes the same; the C form stays inside its room.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "login/core/Base64.h"
#include "login/core/SorvCrypt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::textOf(data, size);
  using sorvel::Base64;

  if (auto bytes = Base64::dataWithBase64EncodedString(text)) {
    if (bytes->empty()) std::abort();
    auto encoded = Base64::base64EncodedDataToString(*bytes);
    if (!encoded) std::abort();
    auto back = Base64::dataWithBase64EncodedString(*encoded);
    if (!back || *back != *bytes) std::abort();
    // Wrapped text decodes the same: the breaks are skipped.
    auto wrapped = Base64::base64EncodedDataWithWrapWidth(*bytes, 64);
    if (!wrapped) std::abort();
    auto unwrapped = Base64::dataWithBase64EncodedString(fuzz::textOf(wrapped->data(), wrapped->size()));
    if (!unwrapped || *unwrapped != *bytes) std::abort();
  }
  (void)Base64::stringWithBase64EncodedString(text);
  (void)Base64::base64DecodedString(text);
  (void)Base64::base64DecodedData(text);

  auto url = sorvel::sorvel_base64_decode_url(text);
  // The C form needs inLength + 1 bytes of room; give it exactly that.
  std::vector<uint8_t> out(size + 1);
  int32_t room = static_cast<int32_t>(out.size());
  const int rc = sorvel::sorvel_base64_decode_url(text.data(), static_cast<int32_t>(size), out.data(), &room);
  if ((rc == 0) != url.has_value()) std::abort();
  if (url) {
    if (static_cast<size_t>(room) != url->size() || !std::equal(url->begin(), url->end(), out.begin())) std::abort();
    if (url->size() > size) std::abort();
  }
  // One byte less room than it asks for is refused.
  int32_t shortRoom = static_cast<int32_t>(size);
  std::vector<uint8_t> small(size);
  if (sorvel::sorvel_base64_decode_url(text.data(), static_cast<int32_t>(size), small.data(), &shortRoom) != -1) {
    std::abort();
  }
  return 0;
}
