/*
 * Decodes reply bytes to UTF-8 text and sorts that text into an object, an error or neither.
 * replyText settles the encoding, and parseReply builds on it, with the bare words "true" and
 * "false" handled before any JSON parsing. A ParsedReply with both fields empty means the bytes
 * were unreadable or no reply document.
 */
#include "openplatform/net/ReplyText.h"

#include <iconv.h>

#include <cerrno>
#include <limits>

#include "openplatform/net/APIResponse.h"
#include "platform/text/Utf8.h"

namespace openplatform {
namespace {

std::optional<std::string> fromGb18030(std::span<const uint8_t> bytes) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 2 + 16, '\0');  // GB 18030 takes at most 2x in UTF-8 (4 -> 4, 2 -> 3)
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  size_t inLeft = bytes.size();
  char* o = out.data();
  size_t outLeft = out.size();
  const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  // Closed before the result is looked at, so each way out below has released the converter.
  iconv_close(cd);
  // A stray or cut-off sequence is no text at all, never a part of one.
  if (r == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
  // outLeft counts the unused bytes. Two 2-byte characters get a buffer of 24; if they become 6
  // bytes, 18 are left and the text is cut to 6.
  out.resize(out.size() - outLeft);
  if (!platform::isValidUtf8(out)) return std::nullopt;
  return out;
}

RequestError serverError(int code, platform::Json details) {
  RequestError e;
  e.domain = std::string(kVornexErrDomain);
  e.code = code;
  e.localizedDescription = "The operation couldn't be completed. (vornexErrDomain error " + std::to_string(code) + ".)";
  e.userInfo = std::move(details);
  return e;
}

// Accepts a number, a text or a boolean; other kinds give 0. " 42abc" reads as 42 and "abc" as 0.
int errorCodeOf(const platform::Json& v) {
  if (auto i = jsonInt32(&v)) return *i;
  if (auto* s = v.asString()) {
    // The text's leading whole number, as the server's clients read it.
    long long n = 0;
    std::size_t i = 0;
    while (i < s->size() && (*s)[i] == ' ') ++i;
    bool neg = i < s->size() && (*s)[i] == '-';
    if (i < s->size() && ((*s)[i] == '-' || (*s)[i] == '+')) ++i;
    // Stopping once n reaches 2^40 keeps the multiplication from overflowing. A value that long is
    // already outside int, so the clamping below gives the same result as the full number would.
    for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9' && n < (1LL << 40); ++i) n = n * 10 + ((*s)[i] - '0');
    if (neg) n = -n;
    if (n > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (n < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(n);
  }
  if (auto* b = v.asBool()) return *b ? 1 : 0;
  return 0;
}

}  // namespace

std::optional<std::string> replyText(std::span<const uint8_t> bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // UTF-8 is tried first because its multi-byte sequences can also pass as GB 18030 and would come
  // out as other characters.
  if (platform::isValidUtf8(raw)) return std::string(raw);
  return fromGb18030(bytes);
}

ParsedReply parseReply(std::span<const uint8_t> bytes) {
  ParsedReply r;
  auto text = replyText(bytes);
  if (!text) return r;
  // The match is exact, so "true" with a space or line break around it goes to the parser instead.
  // The result holds the text "true", not a boolean.
  if (*text == "true") {
    r.object = platform::Json(platform::Json::Object{{"result", platform::Json("true")}});
    return r;
  }
  if (*text == "false") {
    r.error = serverError(10000,
                          platform::Json::Object{{"error_msg", platform::Json("This operation can not be completed")}});
    return r;
  }
  auto parsed = platform::Json::tryParse(*text);
  if (!parsed) return r;
  if (const auto* o = parsed->asObject()) {
    // The order sets the code: with "error" present it is 10000 even if "error_code" is there too.
    if (o->count("error")) {
      r.error = serverError(10000, *parsed);
    } else if (auto it = o->find("error_code"); it != o->end()) {
      // The key's presence decides, not its value, so an "error_code" of 0 still yields an error,
      // with code 0.
      r.error = serverError(errorCodeOf(it->second), *parsed);
    } else if (o->count("error_msg") || o->count("error_reason")) {
      r.error = serverError(10000, *parsed);
    } else {
      r.object = std::move(*parsed);
    }
    return r;
  }
  // A bare number or text is no reply document.
  if (parsed->isArray()) r.object = std::move(*parsed);
  return r;
}

}  // namespace openplatform
