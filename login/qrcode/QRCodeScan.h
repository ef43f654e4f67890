#pragma once
// Reading a scanned text: a login code is a URL of the QR-code login site whose query carries the
// QR signature in "k=" (URL-safe base64 of the library's alphabet, "*" and "-") and the app id in
// "f=". The site (scheme, host and port) is a setting; a text is a login code only when its parsed
// URL names that site, not merely when it quotes the site somewhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

struct QRCodeSiteSettings {
  // Scheme and host (and port, when not the scheme's) of the QR-code login site.
  std::string loginSite = "https://qrlogin.sorvel.example";

  static QRCodeSiteSettings current();
  // None restores the default.
  static void setCurrent(std::optional<QRCodeSiteSettings> settings);
};

// The QR signature of a login code (at most 47 bytes; empty bytes for an empty "k="), or none when
// the text is not one: another site, no "k=", an escape that does not decode, or a signature text
// of 64 bytes or more. The last "k=" wins.
std::optional<std::vector<uint8_t>> QRCodeParseLoginCode(const std::optional<std::string>& text);
// The app id of the last "f=" part: its leading decimal number in its low 32 bits; 0 without one.
// The site is not checked: the number only names an app.
uint32_t QRCodeAppidOfLoginCode(const std::optional<std::string>& text);

}  // namespace sorvel
