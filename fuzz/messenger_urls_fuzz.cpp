// URLs any app (or a web page) can open this app with: the messenger bridge's incoming forms, the
// web share reply (from the browser, or a page load in the web window), the social-space URL test,
// and the bridge's lenient base64.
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
    jyapi::JyApiDatastore::instance().scheme = "JY00000001";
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
  platform::UrlRequest page;  // a page load inside the (dormant) web share window
  page.url = url;
  (void)jyapi::JyWebViewKit::instance().webViewKitShouldStartLoad(page, platform::WebNavigationType::LinkClicked);
  (void)vornexapi::VornexApiInterface::canOpenURL(url);
  (void)vornexapi::VornexUrlDecoder::decoderWithUrl(url);
  return 0;
}
