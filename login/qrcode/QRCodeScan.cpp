#include "login/qrcode/QRCodeScan.h"

#include <limits>
#include <mutex>

#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "platform/net/Url.h"
#include "platform/text/Utf8.h"

namespace sorvel {

namespace {

constexpr int32_t kSigTextRoom = 64;

std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}

std::optional<QRCodeSiteSettings>& settingsSlot() {
  static std::optional<QRCodeSiteSettings> s;
  return s;
}

uint16_t effectivePort(const platform::Url& url) {
  if (url.port()) return *url.port();
  return url.scheme() == "https" ? 443 : url.scheme() == "http" ? 80 : 0;
}

bool sameSite(const platform::Url& url, const platform::Url& site) {
  return url.scheme() == site.scheme() && url.host() == site.host() && effectivePort(url) == effectivePort(site);
}

// The value of the last query part that begins with `name` ("k=", "f="), percent escapes decoded
// as UTF-8; none without such a part or when the last one does not decode.
std::optional<std::string> lastQueryValue(const platform::Url& url, std::string_view name) {
  if (!url.query()) return std::nullopt;
  std::string_view query = *url.query();
  std::optional<std::string_view> last;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.substr(0, name.size()) == name) last = part.substr(name.size());
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!last) return std::nullopt;
  auto decoded = platform::percentDecode(*last);
  if (!decoded || !platform::isValidUtf8(*decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

QRCodeSiteSettings QRCodeSiteSettings::current() {
  std::lock_guard lock(settingsMutex());
  return settingsSlot().value_or(QRCodeSiteSettings{});
}

void QRCodeSiteSettings::setCurrent(std::optional<QRCodeSiteSettings> settings) {
  std::lock_guard lock(settingsMutex());
  settingsSlot() = std::move(settings);
}

std::optional<std::vector<uint8_t>> QRCodeParseLoginCode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto url = platform::Url::parse(*text);
  const auto site = platform::Url::parse(QRCodeSiteSettings::current().loginSite);
  if (!url || !site || !sameSite(*url, *site)) return std::nullopt;
  const auto value = lastQueryValue(*url, "k=");
  if (!value) return std::nullopt;
  // The decoder wants room for the text and one more byte: a signature text of 64 bytes or more
  // is no login code.
  uint8_t out[kSigTextRoom];
  int32_t capacity = kSigTextRoom;
  const int rc = sorvel_base64_decode_url(value->data(), static_cast<int32_t>(value->size()), out, &capacity);
  if (rc != 0) {
    SORV_LOG(1, "base64_decode_url error, iRet = %d", rc);
    return std::nullopt;
  }
  return std::vector<uint8_t>(out, out + capacity);
}

uint32_t QRCodeAppidOfLoginCode(const std::optional<std::string>& text) {
  if (!text) return 0;
  const auto url = platform::Url::parse(*text);
  if (!url) return 0;
  const auto value = lastQueryValue(*url, "f=");
  if (!value) return 0;
  uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // A number past 64 bits stays at the largest one, as the C library's reading does.
    n = n > (std::numeric_limits<uint64_t>::max() - digit) / 10 ? std::numeric_limits<uint64_t>::max() : n * 10 + digit;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace sorvel
