/*
 * Scripts an HTTP server with canned replies and turns the requests it recorded into decoded calls
 * that tests can assert on. The constructor registers the default replies. Afterwards calls()
 * reads the recorded requests, splits the query off the target, and decodes the body as multipart
 * parts or as form pairs. The decoders are strict: malformed input shows up as an empty optional
 * or a visible marker instead of being repaired. Nothing decoded is cached, so each use of calls()
 * builds fresh copies.
 */
#include "tests/peers/OpenPlatformPeer.h"

#include <iconv.h>

namespace kuile::test {
namespace {

// Returns -1 for a non-digit, which percentDecode relies on to reject an escape such as "%G1".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first match wins, so a repeated key hides its later values here; they remain in the pair
// list.
std::optional<std::string> find(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  // The unsigned char cast is needed because tolower is undefined for negative values, which bytes
  // above 0x7F can become in a plain char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of `name="..."` in a part header line; nullopt when absent.
std::optional<std::string> quotedParameter(std::string_view line, std::string_view name) {
  const std::string needle = std::string(name) + "=\"";
  std::size_t at = 0;
  while ((at = line.find(needle, at)) != std::string_view::npos) {
    // A whole parameter name: at the start or after "; ".
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ';') {
      // In `form-data; filename="a"; name="f"` the search for name first hits inside filename,
      // where the preceding character is 'e', so it moves on and returns "f".
      const auto start = at + needle.size();
      const auto end = line.find('"', start);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(line.substr(start, end - start));
    }
    at += needle.size();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> OpenPlatformCall::queryValue(std::string_view key) const { return find(query, key); }
std::optional<std::string> OpenPlatformCall::formValue(std::string_view key) const { return find(form, key); }
// The pointer refers into this call's own parts, so the call must outlive it; do not take it from
// a temporary returned by calls().
const MultipartPart* OpenPlatformCall::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

OpenPlatformPeer::OpenPlatformPeer() {
  http_.serve(kPolicyPath, json("{\"ret\":0}"));
  http_.serve(kReportPath, HttpReply::ok("ok", "text/plain"));
}

std::string OpenPlatformPeer::host() const {
  // Dropping the last character relies on the URL ending in the slash passed in.
  std::string u = http_.url("/");
  return u.substr(0, u.size() - 1);
}

HttpReply OpenPlatformPeer::json(std::string body, int status) {
  HttpReply r = HttpReply::withStatus(status, std::move(body));
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

HttpReply OpenPlatformPeer::gb18030(const std::string& utf8Text) {
  // Twice the input is enough: a two-byte UTF-8 character can grow to four bytes in GB18030, while
  // longer ones take at most four.
  std::string out(utf8Text.size() * 2 + 8, '\0');
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  char* in = const_cast<char*>(utf8Text.data());
  size_t inLeft = utf8Text.size();
  char* o = out.data();
  size_t outLeft = out.size();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  // iconv lowers outLeft as it writes, so the difference is the number of bytes produced.
  out.resize(out.size() - outLeft);
  HttpReply r = HttpReply::withStatus(200, out);
  r.headers.emplace_back("Content-Type", "text/plain; charset=GB18030");
  return r;
}

HttpReply OpenPlatformPeer::slow(std::string body, std::chrono::milliseconds delay) {
  HttpReply r = json(std::move(body));
  r.delay = delay;
  return r;
}

std::optional<std::string> OpenPlatformPeer::percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must be present: "%41" has size 3 and passes at i = 0, while "%4" is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Pairs OpenPlatformPeer::decodePairs(std::string_view text) {
  Pairs out;
  if (text.empty()) return out;
  std::size_t start = 0;
  // The <= lets a trailing '&' count: "a=1&" gives ("a", "1") and then an empty pair. Without a
  // trailing '&', start ends one past the size and the loop stops.
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(start, amp - start);
    const auto eq = piece.find('=');
    const std::string_view k = piece.substr(0, eq);
    // A piece without '=' becomes a key with an empty value, so "a" and "a=" decode alike. Only
    // the first '=' splits, so "a=b=c" has the value "b=c".
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // A bad escape spoils just its own key or value, and the marker makes it visible in a failed
    // comparison. A '+' stays a plus.
    out.emplace_back(percentDecode(k).value_or("<bad escape>"), percentDecode(v).value_or("<bad escape>"));
    start = amp + 1;
  }
  return out;
}

std::optional<std::vector<MultipartPart>> OpenPlatformPeer::decodeMultipart(std::string_view body,
                                                                            std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string first = delimiter + "\r\n";
  if (body.substr(0, first.size()) != first) return std::nullopt;
  const std::string closing = "\r\n" + delimiter + "--\r\n";
  // The size check keeps the opening and closing delimiters from overlapping. With boundary "B"
  // they take 5 and 9 bytes, so a shorter body than 14 is refused before the subtraction below
  // could wrap.
  if (body.size() < first.size() + closing.size() || body.substr(body.size() - closing.size()) != closing) {
    return std::nullopt;
  }
  std::string_view inner = body.substr(first.size(), body.size() - first.size() - closing.size());
  // The line break before a delimiter belongs to the separator, so it never ends up in a part's
  // body, while line breaks the body itself ends with are kept.
  const std::string separator = "\r\n" + delimiter + "\r\n";
  std::vector<MultipartPart> parts;
  while (true) {
    const auto next = inner.find(separator);
    // For the last part next is npos, and substr then takes all that remains.
    const std::string_view raw = inner.substr(0, next);
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return std::nullopt;
    MultipartPart part;
    std::string_view head = raw.substr(0, headEnd);
    bool named = false;
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string name = lower(std::string(line.substr(0, colon)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-disposition") {
        if (value.substr(0, 10) != "form-data;") return std::nullopt;
        auto n = quotedParameter(value, "name");
        if (!n) return std::nullopt;
        part.name = *n;
        part.filename = quotedParameter(value, "filename");
        named = true;
      } else if (name == "content-type") {
        part.contentType = std::string(value);
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    // Every part needs a content-disposition line with a name; one part without it rejects the
    // whole body.
    if (!named) return std::nullopt;
    part.body = std::string(raw.substr(headEnd + 4));
    parts.push_back(std::move(part));
    if (next == std::string_view::npos) break;
    inner.remove_prefix(next + separator.size());
  }
  return parts;
}

std::vector<OpenPlatformCall> OpenPlatformPeer::calls() const {
  std::vector<OpenPlatformCall> out;
  for (const auto& seen : http_.requests()) {
    OpenPlatformCall c;
    c.method = seen.method;
    c.path = seen.path;
    c.headers = seen.headers;
    c.body = seen.body;
    const auto q = seen.target.find('?');
    if (q != std::string::npos) {
      // Set apart from the query text so that "/p?" can be told from "/p": both have an empty
      // query.
      c.hasQueryMark = true;
      c.rawQuery = seen.target.substr(q + 1);
      c.query = decodePairs(c.rawQuery);
    }
    const auto ct = c.headers.find("content-type");
    if (ct != c.headers.end() && lower(ct->second).rfind("multipart/form-data", 0) == 0) {
      const auto b = ct->second.find("boundary=");
      if (b != std::string::npos) {
        // The boundary is kept even when decoding fails, so a test can still inspect it.
        c.boundary = ct->second.substr(b + 9);
        if (auto parts = decodeMultipart(c.body, *c.boundary)) {
          c.parts = std::move(*parts);
          c.multipartWellFormed = true;
        }
      }
    } else if (c.method == "POST") {
      // Any other POST body is decoded as pairs whatever its content type, so for JSON use the raw
      // body instead.
      c.form = decodePairs(c.body);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<OpenPlatformCall> OpenPlatformPeer::calls(std::string_view path) const {
  std::vector<OpenPlatformCall> out;
  for (auto& c : calls()) {
    // Moving is fine because calls() returned a temporary list that lives until the loop ends.
    if (c.path == path) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kuile::test
