// The analytics server's reply: the upload's reply body (deciphered, then read as JSON) carries
// configurations that are decoded and applied, and compressed bodies are inflated with a cap.
// First byte 0: the bytes are a compressed stream; otherwise the rest is a reply body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "analytics/KwdConfig.h"
#include "analytics/KwdDataConfigHolder.h"
#include "analytics/KwdHelper.h"
#include "analytics/KwdRecords.h"
#include "fuzz/FuzzSupport.h"

namespace {

KwdDataConfigHolder* holder() {
  static KwdDataConfigHolder* h = [] {
    fuzz::useTempHome();
    KwdConfig::getInstance().setServerSpeedTestEnabled(false);
    KwdConfig::getInstance().setMaxGunzipBytes(1u << 20);
    KwdDataConfigHolder::setErrorReporter([](const std::string&) {});
    return KwdDataConfigHolder::initSingleton(nullptr);
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KwdDataConfigHolder* h = holder();
  if (size == 0) return 0;
  if (data[0] == 0) {
    std::vector<uint8_t> out;
    if (KwdHelper::GUnzip({data + 1, size - 1}, &out) == 0 && out.size() > (1u << 20)) abort();
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto reply = platform::Json::tryParse(text);
  if (!reply || !reply->isObject() || reply->find("mid") != nullptr) return 0;
  const auto* cfg = reply->find("cfg");
  if (cfg == nullptr || !cfg->isObject()) return 0;
  // Decoded and applied as a reply would be, without storing each one.
  for (const char* type : {"1", "2"}) {
    const auto* one = cfg->find(type);
    if (one == nullptr || !one->isObject()) continue;
    KwdDataConfig config;
    if (!config.decode(*one)) continue;
    config.type = type[0] == '1' ? 1 : 2;
    h->setConfig(config);
  }
  KwdConfig::getInstance().setStatEnable(true);
  return 0;
}
