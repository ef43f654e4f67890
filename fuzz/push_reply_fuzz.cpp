// The push service's replies: a TCP reply frame (head, result code, Kzo body of the reconnect or
// register reply) and the dispatcher's flagged HTTP reply, whose payload may be a compressed
// stream that is inflated with a cap. First byte even: a TCP frame; odd: an HTTP reply.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/log/SystemLog.h"
#include "push/YrkDispatcher.h"
#include "push/YrkPushSettings.h"
#include "push/YrkQrwo.h"
#include "push/kzo/YrkQrwoMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    platform::setSystemLogSink([](std::string_view) {});
    auto settings = yrk::YrkPushSettings::current();
    settings.maxGunzipBytes = 1u << 20;
    yrk::YrkPushSettings::set(settings);
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto body = yrk::YrkKzo::fromFullKzoData(rest)) {
      (void)yrk::YrkQrwoReconnectRsp::fromData(*body);
      (void)yrk::YrkQrwoRegisterRsp::fromData(*body);
    }
  } else {
    std::vector<uint8_t> out;
    (void)yrk::YrkDispatcher::readReply(rest, out);
  }
  return 0;
}
