// URLs any app (or a web page) can open this app with: the messenger bridge's incoming forms, the
// web share reply, the social-space URL test, and the bridge's lenient base64.
#include <cstddef>
#include <cstdint>

#include "bridges/messenger/JyApiConverter.h"
#include "bridges/messenger/JyApiDatastore.h"
#include "bridges/messenger/JyWebViewKit.h"
#include "bridges/space/VornexApi.h"
#include "fuzz/FuzzSupport.h"
#include "platform/log/SystemLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz::useTempHome();
    platform::setSystemLogSink([](std::string_view) {});
    jyapi::JyApiDatastore::instance().appId = "1101234567";
    return true;
  }();
  (void)ready;
  const std::string_view text = fuzz::textOf(data, size);
  (void)jyapi::JyApi_base64_decode(text);
  (void)jyapi::JyApiURLDecoder::decoderWithText(text);
  auto url = platform::Url::parse(text);
  if (!url) return 0;
  (void)jyapi::JyApiMessageAndUrlConverter::messageWithUrlNoClipboard(url);
  (void)jyapi::JyWebViewKit::messageWithSafariUrl(url);
  (void)vornexapi::VornexApiInterface::canOpenURL(url);
  (void)vornexapi::VornexUrlDecoder::decoderWithUrl(url);
  return 0;
}
