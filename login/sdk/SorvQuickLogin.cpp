/*
 * Builds and reads the URLs and sealed data that two apps exchange for a quick login, and parses a
 * partner client's buffer. On the provider's side `answerBlob` packs the account and GUID, `seal`
 * encrypts them and `successUrl` carries the result. The requester goes the other way:
 * `parseParameters`, then `open`, then a `Reader` over the blob. Numbers in the blob are
 * big-endian, and the parsers check each length against the bytes left before using it. Only the
 * picture settings are shared state, kept behind a mutex.
 */
#include "login/sdk/SorvQuickLogin.h"

#include <cstdio>

#include "login/core/Base64.h"
#include "login/core/OpenSSLRSAWrapper.h"
#include "login/core/RSAPublicKeyWrapper.h"
#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvUserInfo.h"

#include <mutex>

namespace sorvel {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte sets how many continuation bytes (10xxxxxx) must follow: E4 BD A0 gives n = 2 and
// moves on by 3. Lead bytes 0xC0, 0xC1 and those above 0xF4 are refused, as is a sequence cut off
// by the end of the text.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n;
    if (c < 0x80) n = 0;
    else if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if ((c >> 4) == 0xE) n = 2;
    else if (c >= 0xF0 && c <= 0xF4) n = 3;
    else return false;
    if (n > s.size() - i - 1) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<uint8_t>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

// High byte first; bits above the low 16 are dropped, so the caller must pass a value that fits.
void put16(SorvQuickLogin::Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(SorvQuickLogin::Bytes& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

}  // namespace

// "%41" becomes "A", while "%4" at the end or "%G1" fails the whole text. A "+" stays a plus and
// does not turn into a space, which base64 values depend on. UTF-8 is checked after unescaping,
// since one character may be spread over several escapes.
std::optional<std::string> SorvQuickLogin::URLDecodedString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) return std::nullopt;
    const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  if (!validUtf8(out)) return std::nullopt;
  return out;
}

SorvQuickLogin::Params SorvQuickLogin::parseParameters(std::string_view url) {
  Params params;
  // The path begins after "scheme://host"; its parameters after the first ";".
  const size_t schemeEnd = url.find("://");
  // Text without "://" is taken as a path from its first character; with it, a URL that has no "/"
  // after the host has no parameters.
  const size_t pathStart = schemeEnd == std::string_view::npos ? 0 : url.find('/', schemeEnd + 3);
  if (pathStart == std::string_view::npos) return params;
  std::string_view path = url.substr(pathStart);
  // A raw "?" or "#" ends the parameters, so a value holding one must arrive escaped.
  if (const size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  const size_t semi = path.find(';');
  if (semi == std::string_view::npos) return params;
  std::string_view rest = path.substr(semi + 1);
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      // "data=QUI=" gives the key "data" and the value "QUI". Splitting happens before unescaping,
      // so an escaped "&" or "=" stays part of its value.
      value = value.substr(0, value.find('='));
      auto k = URLDecodedString(piece.substr(0, eq));
      auto v = URLDecodedString(value);
      // A repeated key keeps its last value.
      if (k && v) params[*k] = *v;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return params;
}

// "%" is not in the allowed set, so text that is already escaped would be escaped again: "%20"
// becomes "%2520". Apply it once, to the finished URL.
std::string SorvQuickLogin::percentEscaped(std::string_view text) {
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  std::string out;
  for (char c : text) {
    if (kAllowed.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
      out += buf;
    }
  }
  return out;
}

std::optional<std::string> SorvQuickLogin::providerScheme(int32_t useApp) {
  if (useApp == 1) return kMessengerScheme;
  if (useApp == 2) return kChatScheme;
  return std::nullopt;
}

// The parameters begin at the first ";" of the path, where `parseParameters` looks for them.
// `scheme` also stands in the path before that point, so it must hold no ";".
std::string SorvQuickLogin::requestUrl(std::string_view providerScheme, std::string_view scheme, uint32_t appid,
                                       uint32_t subAppid, std::string_view key, uint32_t ssover,
                                       std::string_view appver) {
  std::string s(providerScheme);
  s += "://QLogin/";
  s += scheme;
  s += "/path;appid=" + std::to_string(appid) + "&subappid=" + std::to_string(subAppid) + "&scheme=";
  s += scheme;
  s += "&key=";
  s += key;
  s += "&ssover=" + std::to_string(ssover) + "&appver=";
  s += appver;
  return s;
}

std::string SorvQuickLogin::successUrl(std::string_view scheme, uint32_t quicktype, std::string_view data) {
  std::string s(scheme);
  s += "://localhost/path;action=1&result=0&quicktype=" + std::to_string(quicktype) + "&data=";
  s += data;
  return percentEscaped(s);
}

// Carries no "data" or "quicktype"; the requester tells it from a success by action 2 instead of
// 1.
std::string SorvQuickLogin::cancelUrl(std::string_view scheme) {
  return std::string(scheme) + "://localhost/path;action=2";
}

SorvQuickLogin::Bytes SorvQuickLogin::answerBlob(uint64_t uin, uint32_t appid, const Bytes& ticketBlock,
                                                 const Bytes& guid) {
  Bytes out;
  put16(out, 2);
  put16(out, kAccountItem);
  // The 14 bytes beside the block are the uin (8), the appid (4) and the block's own length (2),
  // so a 100-byte block gives an item length of 114. The item's tag and length fields are not
  // counted.
  put16(out, static_cast<uint32_t>(ticketBlock.size() + 14));
  put32(out, static_cast<uint32_t>(uin >> 32));
  put32(out, static_cast<uint32_t>(uin));
  put32(out, appid);
  put16(out, static_cast<uint32_t>(ticketBlock.size()));
  out.insert(out.end(), ticketBlock.begin(), ticketBlock.end());
  put16(out, kGuidItem);
  put16(out, static_cast<uint32_t>(guid.size() + 2));
  put16(out, static_cast<uint32_t>(guid.size()));
  out.insert(out.end(), guid.begin(), guid.end());
  return out;
}

// The blob is turned into base64 text before encryption and the cipher into base64 after it, so
// `open` has to decode twice. A 90-byte blob is 120 characters, which take two RSA blocks (117 and
// 3), or 256 bytes of cipher.
std::optional<std::string> SorvQuickLogin::seal(const Bytes& blob, uint32_t quicktype, std::string_view requesterKey) {
  auto text = Base64::base64EncodedDataToString(blob);
  if (!text) return std::nullopt;
  RSAPublicKeyWrapper rsa;
  std::optional<Bytes> cipher;
  if (quicktype == 1) cipher = rsa.encryptWithPubKey(requesterKey, *text);
  else if (quicktype == 2) cipher = rsa.encryptWithDefaultPubKey(*text);
  if (!cipher || cipher->empty()) return std::nullopt;
  return Base64::base64EncodedDataToString(*cipher);
}

std::optional<SorvQuickLogin::Bytes> SorvQuickLogin::open(std::string_view data, uint32_t quicktype,
                                                          OpenSSLRSAWrapper& rsa) {
  if (quicktype != 1 && quicktype != 2) return std::nullopt;
  auto cipher = Base64::dataWithBase64EncodedString(data);
  // Only whole blocks: the provider never makes a short one.
  if (!cipher || cipher->empty() || cipher->size() % kRsaBlock != 0) return std::nullopt;
  std::string text;
  // Each block is opened by itself and the pieces joined before the inner base64 is decoded, as a
  // block boundary may fall inside a base64 group. For 256 bytes the loop runs twice; one block
  // that fails drops the whole answer.
  for (size_t at = 0; at < cipher->size(); at += kRsaBlock) {
    std::span<const uint8_t> block(cipher->data() + at, kRsaBlock);
    auto piece = quicktype == 1 ? rsa.decryptRSAKeyWithType(RSAKeyType::Private, block)
                                : rsa.decryptWithDefaultPrivateKey(block);
    if (!piece) return std::nullopt;
    text += *piece;
  }
  return Base64::dataWithBase64EncodedString(text);
}

// Call this before `next`: it places the reader after the two count bytes, and without it `next`
// would take the count for an item's tag. Calling it again starts over at the first item.
std::optional<uint16_t> SorvQuickLogin::Reader::count() {
  if (blob_.size() < 2) return std::nullopt;
  at_ = 2;
  return static_cast<uint16_t>(blob_[0] << 8 | blob_[1]);
}

// `at_` never passes the end of the blob, so the subtractions here cannot wrap. It moves past the
// whole item before the contents are read, so an item of another tag is skipped cleanly. The end
// of the blob gives `Bad`, so the caller should stop after `count()` items.
SorvQuickLogin::Reader::Item SorvQuickLogin::Reader::next(Account& account, Bytes& guid) {
  if (blob_.size() - at_ < 4) return Item::Bad;
  const uint16_t tag = static_cast<uint16_t>(blob_[at_] << 8 | blob_[at_ + 1]);
  const uint16_t len = static_cast<uint16_t>(blob_[at_ + 2] << 8 | blob_[at_ + 3]);
  at_ += 4;
  if (len > blob_.size() - at_) return Item::Bad;
  // Every read of the item stays inside its own length.
  std::span<const uint8_t> in(blob_.data() + at_, len);
  at_ += len;
  if (tag == kGuidItem) {
    uint16_t n = 0;
    if (Swq_GetWord(in, n) != 0 || n > in.size()) return Item::Bad;
    guid.assign(in.begin(), in.begin() + n);
    return Item::Guid;
  }
  if (tag != kAccountItem) return Item::Other;
  // Filled on the side and moved into `account` only once every record has been read, so a broken
  // item leaves nothing but its uin behind and a good one leaves no ticket from an earlier item.
  Account a;
  if (GetDDWord(in, a.uin) != 0) return Item::Bad;
  account.uin = a.uin;  // known to the caller even when the rest does not read
  uint16_t blockLength = 0, records = 0;
  if (Swq_GetDWord(in, a.appid) != 0 || Swq_GetWord(in, blockLength) != 0 || Swq_GetWord(in, records) != 0) {
    return Item::Bad;
  }
  // Each record is a tag, a length and that many bytes. Records with other tags are stepped over,
  // and a repeated tag keeps the last value.
  for (uint16_t i = 0; i < records; ++i) {
    uint16_t rtag = 0, rlen = 0;
    if (Swq_GetWord(in, rtag) != 0 || Swq_GetWord(in, rlen) != 0 || rlen > in.size()) return Item::Bad;
    Bytes value(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(rlen));
    in = in.subspan(rlen);
    if (rtag == 0x106) a.tgtgt = std::move(value);
    else if (rtag == 0x10C) a.tgtgtKey = std::move(value);
    else if (rtag == 0x16A) a.noPicSig = std::move(value);
  }
  account = std::move(a);
  return Item::Account;
}

namespace {
// Function-local statics are built on first use, so the mutex and the settings are ready even for
// a caller that runs during static initialisation.
std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}
SorvQuickLoginSettings& settings() {
  static SorvQuickLoginSettings s;
  return s;
}
}  // namespace

// Returns a copy made under the lock, so the caller can read it while another thread sets new
// values.
SorvQuickLoginSettings SorvQuickLoginSettings::current() {
  std::lock_guard lock(settingsMutex());
  return settings();
}

void SorvQuickLoginSettings::setCurrent(std::optional<SorvQuickLoginSettings> s) {
  std::lock_guard lock(settingsMutex());
  settings() = s ? std::move(*s) : SorvQuickLoginSettings{};
}

// Spaces around the account are ignored in the comparison. With the default settings, account "
// 10000 " and bundle id "com.example.app" give an icon path of
// "/sorvel/test/com/example/app/icon.png"; another account gets "app" in place of "test".
std::map<std::string, std::string> SorvQuickLogin::getQuickLoginAdUrl(std::string_view account,
                                                                      std::string_view bundleId) {
  const SorvQuickLoginSettings s = SorvQuickLoginSettings::current();
  std::string path(bundleId);
  for (char& c : path)
    if (c == '.') c = '/';
  const size_t first = account.find_first_not_of(" \t\r\n");
  const size_t last = account.find_last_not_of(" \t\r\n");
  const std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : account.substr(first, last - first + 1);
  const std::string base = s.imageCacheBaseUrl + "/sorvel/" + (trimmed == s.testAccount ? "test" : "app") + "/" + path;
  return {{"IconUrl", base + "/icon.png"}, {"AdImgUrl", base + "/ad_img.png"}, {"ProfileUrl", base + "/profile.js"}};
}

// Items are handled in order, and `info` is written as soon as a tag-2 item is read. A later item
// may still fail the call, so `info` counts only when the result is 0.
int32_t SorvQuickLogin::getQuickLoginBuffInfo(std::string_view base64, SorvUserInfo& info) {
  auto bytes = Base64::dataWithBase64EncodedString(base64);
  if (!bytes || bytes->size() > kMaxPartnerBuffer) return -1;
  std::span<const uint8_t> in(*bytes);
  uint16_t count = 0;
  if (Swq_GetWord(in, count) != 0) return -1;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t tag = 0, len = 0;
    if (Swq_GetWord(in, tag) != 0 || Swq_GetWord(in, len) != 0 || len > in.size()) return -1;
    // Reads inside the item use this view, so a text length that is too large fails against the
    // item's end and cannot reach into the next item.
    std::span<const uint8_t> item = in.first(len);
    in = in.subspan(len);  // the next item starts after this one's value
    if (tag == 2) {
      uint64_t uin = 0;
      uint16_t textLen = 0;
      if (GetDDWord(item, uin) != 0 || Swq_GetWord(item, textLen) != 0 || textLen > item.size()) return -1;
      info.setDwUserUin(static_cast<uint32_t>(uin));
      const size_t keep = std::min<size_t>(textLen, kMaxPartnerBuffer - 1);
      info.setSNickName(std::string(reinterpret_cast<const char*>(item.data()), keep));
    } else if (tag == 1) {
      uint32_t result = 0;
      uint16_t textLen = 0;
      if (Swq_GetDWord(item, result) != 0) return -1;
      // A non-zero result ends the parse at once; the text after it and the remaining items are
      // not looked at.
      if (result != 0) return static_cast<int32_t>(result);
      if (Swq_GetWord(item, textLen) != 0 || textLen > item.size()) return -1;
    }
  }
  return 0;
}

}  // namespace sorvel
