/*
 * Converts messages to messenger URLs and back. Outgoing, urlWithMessage checks the shared limits
 * and picks a builder by object class; the builder validates, fills a query and has
 * JyApiURLEncoder assemble it, while image, file and preview bytes go to JyApiDatastore instead of
 * the URL. Incoming, JyApiURLDecoder splits the URL, its host and path select the message type,
 * and getObjectByUrl joins query texts with the stored bytes. Most free text travels as base64,
 * other values through plainValue, because the finished URL is escaped as a whole and its
 * separators must stay unambiguous.
 */
#include "bridges/messenger/JyApiConverter.h"

#include <utility>

#include "bridges/messenger/JyApiDatastore.h"
#include "bridges/messenger/JyWebViewKit.h"
#include "platform/device/BundleInfo.h"
#include "platform/text/Utf8.h"

namespace jyapi {
namespace {

using platform::ArchivedObject;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Text limits in UTF-16 units, all inclusive: a title of 128 passes, 129 is refused.
constexpr size_t kMaxTitle = 128, kMaxDescription = 512, kMaxText = 1536, kMaxUrl = 1024;
// Byte limits, also inclusive: 5 MiB for content and 1 MiB for a preview.
constexpr size_t kMaxData = 5242880, kMaxPreview = 1048576;

// Gives -1 for "=" as well, so the decoder has to test for padding before it asks for a value.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

size_t units(const Text& t) { return t ? platform::utf16Length(*t) : 0; }
size_t size(const OptBytes& b) { return b ? b->size() : 0; }
bool emptyText(const Text& t) { return !t || t->empty(); }

// Characters that may stand in a URL as they are: RFC 2396 unreserved and reserved, plus "%" of
// escapes already made and "#".
bool keptInUrl(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.!~*'();/?:@&=+$,%#").find(static_cast<char>(c)) != std::string_view::npos;
}

// Runs over an assembled URL, so "&", "=", "?" and "%" pass unchanged. A value holding such
// characters has to be encoded beforehand, by plainValue or base64. Other bytes are escaped
// singly: "é" in UTF-8 is C3 A9 and becomes "%C3%A9".
std::string escapeWhole(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keptInUrl(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// An absent value leaves the key out, while an empty one writes the key with an empty value.
void setB64(QueryItems& q, const std::string& key, const Text& value) {
  if (auto b = base64EncodedStringWithUTF8String(value)) q[key] = *b;
}
void setUrl(QueryItems& q, const std::string& key, const OptUrl& url) {
  if (url)
    q[key] = base64EncodedStringWithData(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(url->absoluteString().data()), url->absoluteString().size()));
}

// The web-presence builder passes false for withApp because it has already set a display name of
// its own, which the stored appName would replace.
void setTitleDescriptionApp(QueryItems& q, const JyApiObject& o, bool withApp) {
  setB64(q, "title", o.title);
  setB64(q, "description", o.description);
  if (withApp) setB64(q, "thirdAppDisplayName", JyApiDatastore::instance().appName);
}

// The callback_name is written only once a scheme is registered; callback_type is there
// regardless.
void setCommon(QueryItems& q) {
  q["src_type"] = "app";
  q["version"] = "1";
  q["callback_type"] = "scheme";
  if (const auto& s = JyApiDatastore::instance().scheme)
    q["callback_name"] = JyApiMessageAndUrlConverter::plainValue(*s);
}

// Hands over the bytes that are too large for a URL. The two keys are the ones getObjectByUrl
// looks up. With neither value present an empty dictionary is still stored.
void setPasteBoardPrevImageData(const OptBytes& preview, const OptBytes& data) {
  ArchivedObject::Dictionary d;
  if (preview) d.emplace("previewimagedata", *preview);
  if (data) d.emplace("file_data", *data);
  JyApiDatastore::instance().setApiLargeData(d);
}

// Last step for the builders that use the "mjyapi" scheme. It adds what depends on the message
// type and on process state; a type other than 4, 5 or 7 gets no tag. The query is taken by value,
// so these additions stay local.
OptUrl urlWithQueryItem(QueryItems q, uint32_t type) {
  if (type == 7) q["shareType"] = "1";
  else if (type == 5) q["shareType"] = "0";
  else if (type == 4) q["messagetype"] = "responsefromapp";
  const auto& store = JyApiDatastore::instance();
  if (store.openId) q["openId"] = JyApiMessageAndUrlConverter::plainValue(*store.openId);
  if (JyApiDatastore::isJySupportApiGeneralPastboard()) q["generalpastboard"] = "1";
  // Present only while a CurrentShareObject guard is alive on this thread, as in
  // JyApi::sendMessage.
  if (auto current = CurrentShareObject::get()) q["cflag"] = std::to_string(current->cflag);
  return JyApiURLEncoder::urlWithScheme("mjyapi", "share", "/to_fri", q);
}

// Text is the one content carried in the URL itself, as base64 under file_data, hence its much
// smaller limit.
OptUrl urlWithTextObject(const JyApiTextObject& o, uint32_t type) {
  if (emptyText(o.text)) {
    JYAPI_LOG("param error: text is nil");
    return std::nullopt;
  }
  if (units(o.text) > kMaxText) {
    JYAPI_LOG("param error: text is too long");
    return std::nullopt;
  }
  QueryItems q;
  setCommon(q);
  q["file_type"] = "text";
  setB64(q, "file_data", o.text);
  setTitleDescriptionApp(q, o, true);
  return urlWithQueryItem(std::move(q), type);
}

// Files and images differ here only in log wording and file_type. All size checks come before the
// bytes are stored, so a refused object does not touch the stored data.
OptUrl urlWithExtendObject(const JyApiExtendObject& o, uint32_t type, bool image) {
  if (size(o.data) == 0) {
    JYAPI_LOG(image ? "param error: image data is nil" : "param error: data is nil");
    return std::nullopt;
  }
  if (size(o.data) > kMaxData) {
    JYAPI_LOG(image ? "param error: image data is too big" : "param error: data is too big");
    return std::nullopt;
  }
  if (size(o.previewImageData) > kMaxPreview) {
    JYAPI_LOG("param error: preview image data is too big");
    return std::nullopt;
  }
  QueryItems q;
  setCommon(q);
  q["file_type"] = image ? "img" : "file";
  // Tells the receiver that the content is not in the URL but in the data stored just below.
  q["objectlocation"] = "pasteboard";
  setTitleDescriptionApp(q, o, true);
  setPasteBoardPrevImageData(o.previewImageData, o.data);
  return urlWithQueryItem(std::move(q), type);
}

// Repeats the limits of JyApi::checkJyApiURLMessage, because urlWithMessage can be called without
// that check having run.
OptUrl urlWithURLObject(const JyApiURLObject& o, uint32_t type) {
  if (size(o.previewImageData) > kMaxPreview) {
    JYAPI_LOG("param error: preview image data is too big");
    return std::nullopt;
  }
  if (emptyText(o.title)) {
    JYAPI_LOG("param error: title is nil");
    return std::nullopt;
  }
  if (!o.url || o.url->absoluteString().empty()) {
    JYAPI_LOG("param error: url is nil");
    return std::nullopt;
  }
  if (platform::utf16Length(o.url->absoluteString()) > kMaxUrl) {
    JYAPI_LOG("param error: url is too long");
    return std::nullopt;
  }
  static constexpr const char* kTypes[] = {"url", "audio", "video", "news"};
  QueryItems q;
  setCommon(q);
  // The range test guards the array index: 2 gives "video", while -1 or 4 gives "unknown", a type
  // getObjectByUrl answers with null.
  q["file_type"] = o.targetContentType >= 0 && o.targetContentType <= 3 ? kTypes[o.targetContentType] : "unknown";
  setUrl(q, "url", o.url);
  q["objectlocation"] = "pasteboard";
  setTitleDescriptionApp(q, o, true);
  // Only the preview is stored; the link itself is in the query, so there is no file_data.
  setPasteBoardPrevImageData(o.previewImageData, std::nullopt);
  setUrl(q, "previewimageUrl", o.previewImageURL);
  // Both media kinds write the same key, and a plain link has none.
  if (auto* a = dynamic_cast<const JyApiAudioObject*>(&o)) setUrl(q, "flashurl", a->flashURL);
  if (auto* v = dynamic_cast<const JyApiVideoObject*>(&o)) setUrl(q, "flashurl", v->flashURL);
  return urlWithQueryItem(std::move(q), type);
}

OptUrl urlWithCommonContentObject(const JyApiCommonContentObject& o, uint32_t type) {
  const size_t texts = o.textArray ? o.textArray->size() : 0;
  const size_t pictures = o.pictureDataArray ? o.pictureDataArray->size() : 0;
  // A preview is required, along with at least one text or picture.
  if (size(o.previewImageData) == 0 || (texts == 0 && pictures == 0)) {
    JYAPI_LOG("param error: image data is nil");
    return std::nullopt;
  }
  if (size(o.previewImageData) > kMaxPreview) {
    JYAPI_LOG("param error: preview image data is too big");
    return std::nullopt;
  }
  // At most one text and one picture are accepted, which is why the checks below look at index 0
  // alone. These refusals are not logged.
  if (units(o.title) > kMaxTitle || texts > 1 || pictures > 1) return std::nullopt;
  if (texts == 1 && platform::utf16Length((*o.textArray)[0]) > kMaxText) return std::nullopt;
  if (pictures == 1 && (*o.pictureDataArray)[0].size() > kMaxData) return std::nullopt;
  // The whole object is packed into one block of bytes that travels as file_data. Packing comes
  // before the store is written, so a failure leaves the stored data as it was.
  auto dictionary = archive(o.toDictionary());
  if (!dictionary) return std::nullopt;
  QueryItems q;
  setCommon(q);
  q["file_type"] = "common";
  q["objectlocation"] = "pasteboard";
  setTitleDescriptionApp(q, o, true);
  setPasteBoardPrevImageData(std::nullopt, *dictionary);
  return urlWithQueryItem(std::move(q), type);
}

// Order number and app info go as plain escaped values, not base64. The wallet scheme bypasses
// urlWithQueryItem, so openId, generalpastboard and cflag are not added and the type 4 tag has to
// be set here.
OptUrl urlWithPayObject(const JyApiPayObject& o, uint32_t type) {
  if (emptyText(o.OrderNo)) {
    JYAPI_LOG("param error: PayID is nil");
    return std::nullopt;
  }
  if (emptyText(o.AppInfo)) {
    JYAPI_LOG("param error: PayAppInfo is nil");
    return std::nullopt;
  }
  QueryItems q;
  setCommon(q);
  q["order_no"] = JyApiMessageAndUrlConverter::plainValue(*o.OrderNo);
  q["app_info"] = JyApiMessageAndUrlConverter::plainValue(*o.AppInfo);
  setTitleDescriptionApp(q, o, true);
  if (type == 4) q["messagetype"] = "responsefromapp";
  return JyApiURLEncoder::urlWithScheme("mjyapiwallet", "wallet", "/pay", q);
}

// Does not use setCommon: the callback pair appears only with a registered scheme, since
// sendMessage handles this object before its scheme check. The message type plays no part.
OptUrl urlWithHwqObject(const JyApiHwqObject& o, uint32_t) {
  if (emptyText(o.uin)) {
    JYAPI_LOG("param error: uin is nil");
    return std::nullopt;
  }
  QueryItems q;
  q["chat_type"] = "hwq";
  q["src_type"] = "app";
  q["version"] = "1";
  q["uin"] = JyApiMessageAndUrlConverter::plainValue(*o.uin);
  if (const auto& s = JyApiDatastore::instance().scheme) {
    q["callback_type"] = "scheme";
    q["callback_name"] = JyApiMessageAndUrlConverter::plainValue(*s);
  }
  // Read from the bundle and not from the datastore's appName, so a name is there even before
  // registration.
  const auto info = platform::Bundle::main();
  setB64(q, "thirdAppDisplayName", info.displayName ? info.displayName : Text("返回"));
  setTitleDescriptionApp(q, o, false);
  return JyApiURLEncoder::urlWithScheme("mjyhwq", "im", "/chat", q);
}

// Incoming base64 values may arrive percent-escaped.
Text b64Text(const QueryItems& q, const char* key) {
  // None for a missing key, bad base64 or bytes that are not UTF-8. If the percent escapes cannot
  // be decoded, the raw value is tried instead. For example "aGk%3D" becomes "aGk=" and then "hi".
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  auto unescaped = platform::percentDecode(it->second);
  return UTF8StringWithBase64String(unescaped ? *unescaped : it->second);
}

// Points into the innermost living CurrentShareObject of this thread; null when there is none.
thread_local const std::shared_ptr<JyApiObject>* tCurrentShareObject = nullptr;

}  // namespace

// ---- base64 ----

std::string JyApi_base64_encode(std::span<const uint8_t> b) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. Missing bytes count as zero bits and "=" fills the group: "M"
  // gives "TQ==" and "Ma" gives "TWE=".
  if (i < b.size()) {
    const uint32_t v = (b[i] << 16) | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> JyApi_base64_decode(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  // Characters outside the alphabet, such as line breaks and spaces, are dropped before the length
  // is judged.
  for (char c : text)
    if (c == '=' || b64Value(c) >= 0) kept += c;
  // Missing padding is not made up: "aGk" is refused where "aGk=" decodes. Empty input, or input
  // with nothing usable in it, gives none and not an empty result.
  if (kept.empty() || kept.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(kept.size() / 4 * 3);
  for (size_t g = 0; g < kept.size(); g += 4) {
    const bool last = g + 4 == kept.size();
    int v[4];
    size_t pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = kept[g + k];
      if (c == '=') {
        // Padding only at the end of the last group, never in its first two places.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        // A value after padding, as in "TQ=a", is malformed.
        if (pad) return std::nullopt;
        v[k] = b64Value(c);
      }
    }
    // Four 6-bit values make 24 bits, and each "=" takes one byte off the output. "TQ==" has
    // values 19 and 16, so n is 0x4D0000 and only 0x4D, "M", is written.
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

std::string base64EncodedStringWithData(std::span<const uint8_t> bytes) { return JyApi_base64_encode(bytes); }

// Encodes the UTF-8 bytes as they stand. Absent stays absent, while empty text gives an empty
// string.
Text base64EncodedStringWithUTF8String(const Text& text) {
  if (!text) return std::nullopt;
  return JyApi_base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

std::optional<Bytes> dataWithBase64EncodedString(const Text& text) {
  return text ? JyApi_base64_decode(*text) : std::nullopt;
}

// Binary content that decodes well but is not valid UTF-8 also gives none, so callers receive only
// usable text.
Text UTF8StringWithBase64String(const Text& text) {
  auto b = dataWithBase64EncodedString(text);
  if (!b) return std::nullopt;
  std::string s(b->begin(), b->end());
  if (!platform::isValidUtf8(s)) return std::nullopt;
  return s;
}

// ---- URL encoder and decoder ----

OptUrl JyApiURLEncoder::urlWithScheme(const Text& scheme, const Text& host, const Text& path, const QueryItems& items) {
  // Keys and values are joined as given, so the caller must already have encoded separators inside
  // them. Without items there is no "?" and the text is parsed without escaping.
  if (!scheme) return std::nullopt;
  std::string text = *scheme + "://" + host.value_or("") + path.value_or("");
  if (items.empty()) return platform::Url::parse(text);
  text += "?";
  for (const auto& [k, v] : items) text += k + "=" + v + "&";
  std::string escaped = escapeWhole(text);
  escaped.pop_back();
  return platform::Url::parse(escaped);
}

std::optional<JyApiURLDecoder> JyApiURLDecoder::decoderWithUrl(const OptUrl& url) {
  if (!url) return std::nullopt;
  return decoderWithText(url->absoluteString());
}

// Splits the text without unescaping anything; readers such as b64Text undo percent escapes
// themselves. None only when there is no colon.
std::optional<JyApiURLDecoder> JyApiURLDecoder::decoderWithText(std::string_view text) {
  JyApiURLDecoder d;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  d.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut off before "?" is searched for, so a question mark inside it does not
  // start a query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  bool hasQuery = false;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    hasQuery = true;
  }
  // The host runs to the first slash, or to the end if there is none; the path keeps its leading
  // slash, which is why it is compared with "/pick" and "/view". Without "//" everything is path
  // and the host stays empty.
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    d.host = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) d.path = std::string(rest.substr(slash));
  } else {
    d.path = std::string(rest);
  }
  if (hasQuery) {
    // Splits each piece at its first "=", which leaves base64 padding in the value: "title=aGk=&x"
    // stores "aGk=" under title and skips "x", which has no "=". A repeated key keeps its last
    // value.
    while (true) {
      const size_t amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (const size_t eq = piece.find('='); eq != std::string_view::npos)
        d.queryItem[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      query = query.substr(amp + 1);
    }
  }
  return d;
}

// ---- current share object ----

CurrentShareObject::CurrentShareObject(std::shared_ptr<JyApiObject> o)
    : object_(std::move(o)), previous_(std::exchange(tCurrentShareObject, &object_)) {}
// Brings back the object of the enclosing guard, so guards can nest. They must end in reverse
// order on the thread that made them, because the thread's pointer refers to a member of the guard
// itself.
CurrentShareObject::~CurrentShareObject() { tCurrentShareObject = previous_; }
std::shared_ptr<JyApiObject> CurrentShareObject::get() { return tCurrentShareObject ? *tCurrentShareObject : nullptr; }

// ---- converter ----

std::string JyApiMessageAndUrlConverter::plainValue(std::string_view text) {
  // Escapes the characters that would end or split a query value, and "%" itself: "a&b=50%"
  // becomes "a%26b%3D50%25". The later pass of escapeWhole keeps these "%" signs, so nothing is
  // escaped twice.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '&': out += "%26"; break;
      case '=': out += "%3D"; break;
      case '#': out += "%23"; break;
      case '+': out += "%2B"; break;
      default: out += c;
    }
  }
  return out;
}

// None means the message cannot be sent: null, over a limit, of a class without a builder, or
// refused by its builder. JyApi::sendMessage reports that as 5.
OptUrl JyApiMessageAndUrlConverter::urlWithMessage(const std::shared_ptr<JyApiMessage>& m) {
  if (!m) return std::nullopt;
  const auto* o = m->object.get();
  if (!o) {
    JYAPI_LOG("param error: object is nil");
    return std::nullopt;
  }
  if (units(o->title) > kMaxTitle) {
    JYAPI_LOG("param error: title is too long");
    return std::nullopt;
  }
  if (units(o->description) > kMaxDescription) {
    JYAPI_LOG("param error: description is too long");
    return std::nullopt;
  }
  // Most classes are matched exactly, so the order of these tests does not matter for them. Links
  // are matched by dynamic_cast to take in derived kinds such as audio and video, which share one
  // builder.
  if (isExactly<JyApiTextObject>(o)) return urlWithTextObject(static_cast<const JyApiTextObject&>(*o), m->type);
  if (isExactly<JyApiExtendObject>(o))
    return urlWithExtendObject(static_cast<const JyApiExtendObject&>(*o), m->type, false);
  if (isExactly<JyApiImageObject>(o))
    return urlWithExtendObject(static_cast<const JyApiExtendObject&>(*o), m->type, true);
  if (auto* link = dynamic_cast<const JyApiURLObject*>(o)) return urlWithURLObject(*link, m->type);
  if (isExactly<JyApiCommonContentObject>(o))
    return urlWithCommonContentObject(static_cast<const JyApiCommonContentObject&>(*o), m->type);
  if (isExactly<JyApiPayObject>(o)) return urlWithPayObject(static_cast<const JyApiPayObject&>(*o), m->type);
  if (isExactly<JyApiHwqObject>(o)) return urlWithHwqObject(static_cast<const JyApiHwqObject&>(*o), m->type);
  return std::nullopt;
}

// Web-share callbacks are recognised first, since they do not follow the host scheme tested below.
// Other URLs need a host and at least one query item, so even a "/pick" request without a query
// gives null.
std::shared_ptr<JyApiMessage> JyApiMessageAndUrlConverter::messageWithUrlNoClipboard(const OptUrl& url) {
  if (JyWebViewKit::canHanleOpenUrlFromSafari(url)) return JyWebViewKit::messageWithSafariUrl(url);
  auto d = JyApiURLDecoder::decoderWithUrl(url);
  if (!d || d->host.empty() || d->queryItem.empty()) return nullptr;
  if (d->host == "request_from_jy") return messageWithRequestFromJy(*d);
  if (d->host == "response_from_jy") return messageWithResponseFromJy(*d);
  return nullptr;
}

std::shared_ptr<JyApiMessage> JyApiMessageAndUrlConverter::messageWithRequestFromJy(const JyApiURLDecoder& d) {
  // Type 3 asks this app for content and carries no object; type 1 asks it to show the object
  // described by the URL.
  if (d.path == "/pick") return JyApiMessage::messageWithObject(nullptr, 3);
  if (d.path == "/view") return JyApiMessage::messageWithObject(getObjectByUrl(d), 1);
  return nullptr;
}

std::shared_ptr<JyApiMessage> JyApiMessageAndUrlConverter::messageWithResponseFromJy(const JyApiURLDecoder& d) {
  // The error code is plain text, while the two longer texts are base64. A missing "error" leaves
  // the field as constructed. The path is not looked at.
  auto r = std::make_shared<JyApiResultObject>();
  if (auto it = d.queryItem.find("error"); it != d.queryItem.end()) r->error = it->second;
  r->errorDescription = b64Text(d.queryItem, "error_description");
  r->extendInfo = b64Text(d.queryItem, "error_extend_info");
  return JyApiMessage::messageWithObject(r, 6);
}

std::shared_ptr<JyApiMessage> JyApiMessageAndUrlConverter::messageWithUrlUsedClipboard(const OptUrl& url) {
  if (JyWebViewKit::canHanleOpenUrlFromSafari(url)) return JyWebViewKit::messageWithSafariUrl(url);
  auto d = JyApiURLDecoder::decoderWithUrl(url);
  if (!d) return nullptr;
  // The URL is only a signal here: with NeedToGetData exactly "true" the whole message comes from
  // the datastore, and host and path are not examined.
  auto it = d->queryItem.find("NeedToGetData");
  if (it == d->queryItem.end() || it->second != "true") return nullptr;
  return JyApiDatastore::instance().getApiMessage();
}

// Rebuilds the object of a "/view" request. A missing or unknown file_type gives null, whereas
// missing texts, link or bytes are passed on as absent.
std::shared_ptr<JyApiObject> JyApiMessageAndUrlConverter::getObjectByUrl(const JyApiURLDecoder& d) {
  auto type = d.queryItem.find("file_type");
  if (type == d.queryItem.end()) return nullptr;
  const Text title = b64Text(d.queryItem, "title");
  const Text description = b64Text(d.queryItem, "description");
  const Text urlText = b64Text(d.queryItem, "url");
  const OptUrl url = urlText ? platform::Url::parse(*urlText) : std::nullopt;
  // With nothing stored, an empty dictionary stands in and every byte lookup below answers none.
  const auto large = JyApiDatastore::instance().getApiLargeData().value_or(ArchivedObject::Dictionary{});
  // None also when the key exists but its value is not data.
  auto bytesOf = [&](const char* key) -> OptBytes {
    auto it = large.find(key);
    return it != large.end() && it->second.data() ? OptBytes(*it->second.data()) : std::nullopt;
  };
  const std::string& t = type->second;
  // The content comes from the query, as urlWithTextObject writes it, and not from the stored
  // bytes.
  if (t == "text") {
    auto o = JyApiTextObject::objectWithText(b64Text(d.queryItem, "file_data"));
    o->title = title;
    o->description = description;
    return o;
  }
  // Both spellings are read, though urlWithExtendObject writes only "img".
  if (t == "img" || t == "image")
    return JyApiExtendObject::objectWithData<JyApiImageObject>(bytesOf("file_data"), bytesOf("previewimagedata"), title,
                                                               description);
  if (t == "file")
    return JyApiExtendObject::objectWithData<JyApiExtendObject>(bytesOf("file_data"), bytesOf("previewimagedata"),
                                                                title, description);
  if (t == "audio") return JyApiAudioObject::objectWithURL(url, title, description, bytesOf("previewimagedata"));
  if (t == "video") return JyApiVideoObject::objectWithURL(url, title, description, bytesOf("previewimagedata"));
  if (t == "news") return JyApiNewsObject::objectWithURL(url, title, description, bytesOf("previewimagedata"));
  // The final 0 is the targetContentType that urlWithURLObject writes as "url".
  if (t == "url") return JyApiURLObject::objectWithURL(url, title, description, bytesOf("previewimagedata"), 0);
  if (t == "common") return JyApiCommonContentObject::objectWithDictionary(large);
  return nullptr;
}

}  // namespace jyapi
