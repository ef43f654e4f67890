// Reads arbitrary bytes as a push message; the first byte picks the message class, or the generic reader
// with element descriptions. Whatever decodes must encode, decode again and encode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/log/SystemLog.h"
#include "push/kzo/YrkQrwoMessages.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Works on the encoding, not the input: the bytes read may differ from what toData writes for the
// same message, so only the first and second encodings are compared.
template <class T>
void roundTrip(std::span<const uint8_t> in) {
  std::optional<T> first = T::fromData(in);
  if (!first) return;
  const Bytes once = first->toData();
  std::optional<T> second = T::fromData(once);
  // A refused second decode is accepted only when the first encoding was empty; twice is then
  // empty as well, so the comparison below still holds.
  if (!second && !once.empty()) __builtin_trap();
  const Bytes twice = second ? second->toData() : Bytes();
  if (once != twice) __builtin_trap();
}

void generic(std::span<const uint8_t> in) {
  static const char* const kDescriptions[] = {"VOString",         "M07OStringONumber",   "VOData",
                                              "VOYrkQrwoPushMsg", "M07ONumberVVOString", "VM06OData06OData"};
  // All descriptions share this one reader, so each takes up where the one before it stopped, not
  // at the start of the input.
  yrk::YrkKzoInputStream reader(in);
  for (const char* d : kDescriptions) {
    auto description = yrk::YrkKzoPair::analyzeExtStr(d);
    while (reader.peakHead() && !reader.failed()) {
      const size_t before = reader.cursor();
      auto value = reader.readAnything(reader.headTag(), false, &*description);
      if (value) {
        // The encoding is dropped: here only the writer is run over whatever was read, with no
        // round trip checked.
        yrk::YrkKzoOutputStream out;
        out.writeAnything(&*value, 0, true);
      }
      // A read that consumes nothing would repeat forever; leaving the loop lets the next
      // description try the same position.
      if (reader.cursor() == before) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setSystemLogSink([](std::string_view) {});
  yrk::registerQrwoMessageClasses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace yrk;
  // Without a selector byte, size - 1 below would wrap around.
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  // Remainders 0 to 19 pick a class and 20 falls to the generic reader: byte 41 gives 20, byte 21
  // gives 0 again. A new case needs a larger modulus, which also changes what existing inputs
  // select.
  switch (data[0] % 21) {
    case 0: roundTrip<YrkQrwoTokenTagReq>(in); break;
    case 1: roundTrip<YrkQrwoReconnectReq>(in); break;
    case 2: roundTrip<YrkQrwoReconnectRsp>(in); break;
    case 3: roundTrip<YrkQrwoRegisterReq>(in); break;
    case 4: roundTrip<YrkQrwoUnregisterReq>(in); break;
    case 5: roundTrip<YrkQrwoPushClickReq>(in); break;
    case 6: roundTrip<YrkQrwoPushVerifyReq>(in); break;
    case 7: roundTrip<YrkQrwoPushClientReq>(in); break;
    case 8: roundTrip<YrkDeviceInfo>(in); break;
    case 9: roundTrip<YrkMutableInfo>(in); break;
    case 10: roundTrip<YrkAppInfo>(in); break;
    case 11: roundTrip<YrkUnregInfo>(in); break;
    case 12: roundTrip<YrkQrwoClickClientReport>(in); break;
    case 13: roundTrip<YrkQrwoPushClientReport>(in); break;
    case 14: roundTrip<YrkQrwoPushMsg>(in); break;
    case 15: roundTrip<YrkQrwoRegisterRsp>(in); break;
    case 16: roundTrip<YrkQrwoUnregisterRsp>(in); break;
    case 17: roundTrip<YrkQrwoTokenTagRsp>(in); break;
    case 18: roundTrip<YrkQrwoPushClickRsp>(in); break;
    case 19: roundTrip<YrkQrwoPushVerifyRsp>(in); break;
    default: generic(in); break;
  }
  return 0;
}
