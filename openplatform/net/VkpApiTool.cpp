/*
 * Gathers the shared helpers for building requests, scrambling tokens and handling windows. The
 * query builder and the query parser both rest on the percent-escaping functions. The two token
 * functions undo each other by applying the same exclusive or, working on code points that
 * codePoints extracts and appendUtf8 writes back. The two window slides share one routine that
 * differs by direction and hands animated moves to MoveWindowAnimation. Apart from the sequence
 * counter, the code here keeps no state of its own between calls.
 */
#include "openplatform/net/VkpApiTool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "openplatform/net/UrlEscaping.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"
#include "platform/text/Utf8.h"
#include "platform/ui/ViewAnimation.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace openplatform {
namespace {

// Text as a list of code points (the characters the scrambling works on); nullopt when not UTF-8.
std::optional<std::vector<char32_t>> codePoints(std::string_view text) {
  // Checking the whole text first lets the loop below trust a lead byte's length and read the
  // following bytes without bounds tests.
  if (!platform::isValidUtf8(text)) return std::nullopt;
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The lead byte gives its low bits and each following byte adds six more: C3 A9 gives 3, then
    // 3 * 64 + 0x29 = 0xE9.
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

uint8_t nibble(char32_t c) {
  // Letters lie 9 short of their value in the low four bits, in either case: 'a' is 0x61, plus 9
  // is 0x6A, which masks to 10. Digits such as '7' (0x37) need no shift.
  if (c > U'9') c += 9;
  return static_cast<uint8_t>(c & 0x0F);
}

std::atomic<uint32_t> gSeq{0};

// The system's own windows (text effects, alert overlays) never slide with the app's.
bool isSystemWindow(const platform::Window& window) {
  static constexpr std::string_view kPrefixes[] = {"<UITextEffectsWindow", "<_UIAlertNormalizingOverlayWindow",
                                                   "<_UIAlertOverlayWindow"};
  // Windows are recognised by how their description text begins, so the test holds only while that
  // text starts with "<" and the class name.
  const std::string description = window.description();
  for (std::string_view prefix : kPrefixes) {
    if (description.starts_with(prefix)) return true;
  }
  return false;
}

void slideWindows(const std::vector<std::shared_ptr<platform::Window>>& leaveAlone, bool animation, double direction) {
  const double width = platform::Device::screen().width;
  for (const auto& window : platform::Window::applicationWindows()) {
    if (isSystemWindow(*window)) continue;
    // Compares pointers, so a window is spared only if that very object is in the list.
    if (std::find(leaveAlone.begin(), leaveAlone.end(), window) != leaveAlone.end()) continue;
    platform::Rect frame = window->frame();
    // The shift starts from the current frame and no earlier position is remembered. On a screen
    // 320 wide, x goes 0 to 320 on the way out and back to 0 on the way in, so calls must be
    // paired and given the same exceptions.
    frame.origin.x += direction * width;
    if (animation) {
      // The animation id has to be 0 here, since MoveWindowAnimation applies the frame for no
      // other value.
      VkpApiTool::MoveWindowAnimation(window, 0, frame, 0.3, std::nullopt, nullptr);
    } else {
      window->setFrame(frame);
    }
  }
}

}  // namespace

Params VkpApiTool::SDKInfo() {
  const std::string version = platform::Device::systemVersion();
  Params p;
  p.set(kSDKInfoKeySDKV, std::string(kSDKInfoSDKVersion));
  p.set(kSDKInfoKeySDKP, std::string(kSDKInfoSDKPlatform));
  p.set(kSDKInfoKeyStatusOS, version);
  p.set(kSDKInfoKeyStatusMachine, VkpOSDKdeviceMachine());
  // The version text's integer value: its leading whole number, 0 when it has none.
  p.set(kSDKInfoKeyStatusVersion, std::to_string(std::atol(version.c_str())));
  return p;
}

std::string VkpApiTool::VkpOSDKdeviceMachine() {
  std::string machine = platform::Device::machine();
  return machine.empty() ? std::string("i386") : machine;
}

// strtof stops at the second dot and gives 0 when the text does not start with a number.
float VkpApiTool::systemVersion() { return std::strtof(platform::Device::systemVersion().c_str(), nullptr); }

bool VkpApiTool::isRegistSchemeInfoPlistFile(const std::optional<std::string>& scheme) {
  return scheme && platform::Bundle::main().hasURLScheme(*scheme);
}

std::optional<std::string> VkpApiTool::GetURLWithParam(const std::optional<std::string>& base, const Params& params) {
  if (!base) return std::nullopt;
  std::string url = *base;
  // Tracks the first text written rather than the first entry, so a leading picture does not use
  // up the "?". Base "u" with a picture, a="1" and b="x@y" gives "u?a=1&b=x@y".
  bool first = true;
  for (const auto& [key, value] : params) {
    const std::string* text = value.text();
    if (!text) continue;
    url += first ? '?' : '&';
    first = false;
    url += key;
    url += '=';
    if (auto escaped = percentEscape(*text, EscapeSet::KeepApostropheAndAt)) url += *escaped;
  }
  return url;
}

// Unscrambling: the token is read two characters at a time; pair n gives a byte (hexadecimal) that
// is combined by exclusive or with the key's character at n modulo the key length, and the
// character with the resulting code is appended.
std::optional<std::string> VkpApiTool::decodeAccessToken(const std::optional<std::string>& token,
                                                         std::string_view key) {
  if (!token || key.empty()) return std::nullopt;
  auto t = codePoints(*token);
  auto k = codePoints(key);
  // An even count guarantees that the second character of the last pair exists. An empty token
  // passes and gives an empty text.
  if (!t || !k || k->empty() || t->size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t n = 0; n * 2 < t->size(); ++n) {
    // With key "k" (0x6B), the pair "2a" gives 0x2A, and 0x2A ^ 0x6B = 0x41, the character "A".
    const char32_t byte = static_cast<char32_t>((nibble((*t)[n * 2]) << 4) | nibble((*t)[n * 2 + 1]));
    char32_t cp = byte ^ (*k)[n % k->size()];
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;  // no valid character has that code
    appendUtf8(out, cp);
  }
  return out;
}

// Scrambling: each character combined with the key's character at its index modulo the key
// length, written as lower-case hexadecimal, at least two digits.
std::optional<std::string> VkpApiTool::encryAccessToken(const std::optional<std::string>& token, std::string_view key) {
  if (!token || key.empty()) return std::nullopt;
  auto t = codePoints(*token);
  auto k = codePoints(key);
  if (!t || !k || k->empty()) return std::nullopt;
  std::string out;
  char buf[16];
  for (std::size_t i = 0; i < t->size(); ++i) {
    const auto v = static_cast<unsigned>((*t)[i] ^ (*k)[i % k->size()]);
    // The added zero keeps values below 16 at two digits, which the pairwise reading in
    // decodeAccessToken relies on: "a" with key "k" is 0x61 ^ 0x6B = 0x0A, written "0a". Code
    // points combine to at most six digits, so buf has room to spare.
    std::snprintf(buf, sizeof buf, v > 15 ? "%x" : "0%x", v);
    out += buf;
  }
  return out;
}

// Counts characters, not bytes: "7f" gives 127. A result of 0 may mean either "00" or a text of
// the wrong length.
uint8_t VkpApiTool::NSString16toNSNumber(std::string_view text) {
  auto cps = codePoints(text);
  if (!cps || cps->size() != 2) return 0;
  return static_cast<uint8_t>((nibble((*cps)[0]) << 4) | nibble((*cps)[1]));
}

std::optional<std::string> VkpApiTool::random16Str() {
  // Eight bytes at two digits apiece make the 16 characters.
  std::array<uint8_t, 8> bytes{};
  if (!platform::secureRandomBytes(bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// fetch_add returns the value before the addition, hence the extra 1. The atomic step gives
// concurrent callers different numbers, until the 32-bit counter wraps and "0" follows
// "4294967295".
std::string VkpApiTool::seq() { return std::to_string(gSeq.fetch_add(1) + 1); }

std::optional<platform::PlistValue::Dictionary> VkpApiTool::getAppDefinePath() {
  const platform::BundleInfo bundle = platform::Bundle::main();
  const platform::PlistValue* value = bundle.infoValue("vornexSDKResource");
  if (!value || !value->dictionary()) return std::nullopt;
  // Returns a copy, so the caller's dictionary does not depend on the local bundle object.
  return *value->dictionary();
}

void VkpApiTool::MoveAllWindowOutOfScreen(const std::vector<std::shared_ptr<platform::Window>>& leaveAlone,
                                          bool animation) {
  slideWindows(leaveAlone, animation, +1);
}

void VkpApiTool::MoveAllWindowIntoScreen(const std::vector<std::shared_ptr<platform::Window>>& leaveAlone,
                                         bool animation) {
  slideWindows(leaveAlone, animation, -1);
}

void VkpApiTool::MoveWindowAnimation(const std::shared_ptr<platform::Window>& window, int animationId,
                                     platform::Rect rect, double seconds, std::optional<std::string> name,
                                     void* context) {
  platform::ViewAnimation::beginAnimations(std::move(name), context);
  platform::ViewAnimation::setAnimationDuration(seconds);
  // The frame has to change between begin and commit to belong to the animation block. A null
  // window leaves the block empty but still committed.
  if (animationId == 0 && window) window->setFrame(rect);
  platform::ViewAnimation::commitAnimations();
}

std::shared_ptr<platform::ViewController> VkpApiTool::topViewController(
    const std::shared_ptr<platform::Window>& window) {
  const auto w = window ? window : platform::Window::keyWindow();
  if (!w) return nullptr;
  auto root = w->rootViewController();
  if (auto nav = std::dynamic_pointer_cast<platform::NavigationController>(root)) {
    // A navigation controller with an empty stack falls through and is itself returned as the
    // root.
    if (auto top = nav->topViewController()) return top;
  }
  return root;
}

std::string trim(std::string_view text) {
  // The ASCII blanks are listed by hand because std::isspace is undefined for negative char
  // values, which bytes of multi-byte characters can be.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> stringByEncodeUrl(std::string_view text) { return percentEscape(text, EscapeSet::Strict); }

std::map<std::string, std::string> dictionaryByParseUrlFromSeparator(std::string_view text,
                                                                     std::string_view separator) {
  std::map<std::string, std::string> out;
  // An empty separator counts as not found; find would otherwise match it at position 0 and parse
  // the whole text.
  const auto at = separator.empty() ? std::string_view::npos : text.find(separator);
  if (at == std::string_view::npos) return out;
  std::string_view rest = text.substr(at + separator.size());
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    // "a=" is kept with an empty value, while "a", "=b" and "a=b=c" are passed over.
    if (eq != std::string_view::npos && eq > 0 && piece.find('=', eq + 1) == std::string_view::npos) {
      auto k = percentUnescape(piece.substr(0, eq));
      auto v = percentUnescape(piece.substr(eq + 1));
      // A repeated key takes its last value: "cb?a=1&b=%32&a=3" split at "?" gives a=3, b=2.
      if (k && v) out[*k] = *v;
    }
    // Tested after the piece is handled, so the last one, which has no "&" behind it, still
    // counts.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace openplatform
