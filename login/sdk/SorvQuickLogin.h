#pragma once
// Quick login between apps: the formats both sides use. A requester opens a provider app with a
// "QLogin" URL carrying its scheme, app ids and RSA public key; the provider exchanges its account's
// remembered password ticket for one of the requester's app id and answers on the requester's
// scheme with "data": an RSA envelope (raw RSA-1024, 117 base64 characters per block) of the answer
// blob (an account item with the server's ticket block, and a GUID item).
//
// Everything read here comes from other apps: parameters, base64, RSA blocks and the blob are
// parsed with bounds checks and give none (or the caller's refusal code), never a crash.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

class OpenSSLRSAWrapper;
class SorvUserInfo;

// Where the quick-login pictures live and which account is the test account: settings, with the
// values the library ships as defaults.
struct SorvQuickLoginSettings {
  std::string imageCacheBaseUrl = "https://qlogin-img.example.com";  // scheme and host, no path
  std::string testAccount = "10000";
  static SorvQuickLoginSettings current();
  static void setCurrent(std::optional<SorvQuickLoginSettings> settings);  // none: the defaults
};

struct SorvQuickLogin {
  using Bytes = std::vector<uint8_t>;
  using Params = std::map<std::string, std::string>;

  static constexpr const char* kMessengerScheme = "sorvelmjy";
  static constexpr const char* kChatScheme = "sorvellumova";
  static constexpr std::size_t kRsaBlock = 128;
  static constexpr uint16_t kAccountItem = 1;
  static constexpr uint16_t kGuidItem = 2;

  // Percent escapes replaced, the result read as UTF-8; none when an escape is broken or the text is
  // not UTF-8.
  static std::optional<std::string> URLDecodedString(std::string_view text);
  // The text after the first ";" of the URL's path, split at "&" and each piece at "=": the first
  // part is the key, the second the value (further parts dropped, so base64 loses its padding). A
  // piece without "=" or whose key or value does not decode is dropped.
  static Params parseParameters(std::string_view url);
  // Characters that may not stand in a URL escaped as UTF-8 bytes; base64's "+", "/" and "=" stay.
  static std::string percentEscaped(std::string_view text);

  static std::optional<std::string> providerScheme(int32_t useApp);
  static std::string requestUrl(std::string_view providerScheme, std::string_view scheme, uint32_t appid,
                                uint32_t subAppid, std::string_view key, uint32_t ssover, std::string_view appver);
  static std::string successUrl(std::string_view scheme, uint32_t quicktype, std::string_view data);
  static std::string cancelUrl(std::string_view scheme);

  // u16 2 | item 1 (u16 1, u16 14+n, u64 uin, u32 appid, u16 n, block) | item 2 (u16 2, u16 2+g, u16 g, guid).
  static Bytes answerBlob(uint64_t uin, uint32_t appid, const Bytes& ticketBlock, const Bytes& guid);
  // "data" for a quicktype: base64 of the RSA blocks of the blob's base64 text, under the
  // requester's key (1) or the built-in key (2); none for another quicktype or a bad key.
  static std::optional<std::string> seal(const Bytes& blob, uint32_t quicktype, std::string_view requesterKey);
  // The blob back from "data" (padding may be missing); none for an unknown quicktype, a length
  // that is no whole number of blocks, or a block that does not open.
  static std::optional<Bytes> open(std::string_view data, uint32_t quicktype, OpenSSLRSAWrapper& rsa);

  // "IconUrl", "AdImgUrl", "ProfileUrl" under <base>/sorvel/<test|app>/<bundle id with "/" for ".">/.
  static std::map<std::string, std::string> getQuickLoginAdUrl(std::string_view account, std::string_view bundleId);
  // A partner client's buffer (base64, at most kMaxPartnerBuffer bytes once decoded): 0 read (a
  // tag-2 item fills the number and nickname), -1 a buffer that does not read or is too long, else
  // the result of a tag-1 item.
  static constexpr std::size_t kMaxPartnerBuffer = 2024;
  static int32_t getQuickLoginBuffInfo(std::string_view base64, SorvUserInfo& info);

  // What an account item carries.
  struct Account {
    uint64_t uin = 0;
    uint32_t appid = 0;
    Bytes tgtgt, tgtgtKey, noPicSig;
  };
  // One item of the blob: an account or a GUID; `done` after the last.
  struct Reader {
    explicit Reader(const Bytes& blob) : blob_(blob) {}
    // The item count; none when it cannot be read.
    std::optional<uint16_t> count();
    enum class Item { Account, Guid, Other, Bad };
    // Reads the next item, bounded by its own length.
    Item next(Account& account, Bytes& guid);

   private:
    const Bytes& blob_;
    std::size_t at_ = 0;
  };
};

}  // namespace sorvel
