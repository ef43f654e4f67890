#pragma once
// Messages to URLs and back: the share, payment and web-presence chat URLs that hand a message to
// the messenger (large data on a pasteboard), and the messenger's (or the web share page's) URLs
// that come back. With the bridge's base64 and its URL encoder and decoder.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bridges/messenger/JyApiObject.h"

namespace jyapi {

// ---- base64 (RFC 4648 alphabet, "=" padding, no line breaks) ----
std::string JyApi_base64_encode(std::span<const uint8_t> bytes);
// Characters outside the alphabet and "=" are ignored; nullopt when the kept count is 0 or not a
// multiple of 4, or when "=" stands anywhere but at the end of the last group.
std::optional<Bytes> JyApi_base64_decode(std::string_view text);
std::string base64EncodedStringWithData(std::span<const uint8_t> bytes);
Text base64EncodedStringWithUTF8String(const Text& text);
std::optional<Bytes> dataWithBase64EncodedString(const Text& text);
// nullopt when the text does not decode or the bytes are not UTF-8.
Text UTF8StringWithBase64String(const Text& text);

using QueryItems = std::map<std::string, std::string>;

class JyApiURLEncoder {
 public:
  // scheme://host/path?k=v&..., the whole text escaped for a URL with the reserved characters kept.
  static OptUrl urlWithScheme(const Text& scheme, const Text& host, const Text& path, const QueryItems& items);
};

// A URL split as the messenger writes it: host and path with their case, query pairs still escaped.
struct JyApiURLDecoder {
  std::string scheme, host, path;
  QueryItems queryItem;
  static std::optional<JyApiURLDecoder> decoderWithUrl(const OptUrl& url);
  static std::optional<JyApiURLDecoder> decoderWithText(std::string_view text);
};

// The calling thread's current share object, set by sendMessage: around a conversion. The guard holds
// the object; the thread keeps only a pointer to it (nothing a thread_local destructor must free, so
// nothing that only the thread's own storage reaches: platform/sync/KeptPool.h says why that matters).
class CurrentShareObject {
 public:
  explicit CurrentShareObject(std::shared_ptr<JyApiObject> o);
  ~CurrentShareObject();
  CurrentShareObject(const CurrentShareObject&) = delete;
  CurrentShareObject& operator=(const CurrentShareObject&) = delete;
  static std::shared_ptr<JyApiObject> get();

 private:
  std::shared_ptr<JyApiObject> object_;
  const std::shared_ptr<JyApiObject>* previous_;
};

class JyApiMessageAndUrlConverter {
 public:
  static OptUrl urlWithMessage(const std::shared_ptr<JyApiMessage>& m);
  static std::shared_ptr<JyApiMessage> messageWithUrl(const OptUrl& url) { return messageWithUrlNoClipboard(url); }
  static std::shared_ptr<JyApiMessage> messageWithUrlNoClipboard(const OptUrl& url);
  static std::shared_ptr<JyApiMessage> messageWithUrlUsedClipboard(const OptUrl& url);
  // "request_from_jy": "/pick" type 3, "/view" type 1 with the object of the query; else nullptr.
  static std::shared_ptr<JyApiMessage> messageWithRequestFromJy(const JyApiURLDecoder& decoder);
  // "response_from_jy": type 6 with the result object of the query.
  static std::shared_ptr<JyApiMessage> messageWithResponseFromJy(const JyApiURLDecoder& decoder);
  static std::shared_ptr<JyApiObject> getObjectByUrl(const JyApiURLDecoder& decoder);
  // Plain query values with "%", "&", "=", "#" and "+" escaped, so they cannot split the query.
  static std::string plainValue(std::string_view text);
};

struct JyApiMessageUtil {
  static OptUrl URLWithMessage(const std::shared_ptr<JyApiMessage>& m) {
    return JyApiMessageAndUrlConverter::urlWithMessage(m);
  }
  static std::shared_ptr<JyApiMessage> messageWithURL(const OptUrl& url) {
    return JyApiMessageAndUrlConverter::messageWithUrl(url);
  }
};

}  // namespace jyapi
