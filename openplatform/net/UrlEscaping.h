#pragma once
// Percent-escaping of query values as the open-platform requests write them, and the reverse.
// Every byte but the unreserved ASCII characters (letters, digits, "-", ".", "_", "~") is escaped,
// except those a caller's escape set leaves alone. Values are escaped once, as given: an existing
// "%41" is sent as "%2541", never decoded first.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace openplatform {

enum class EscapeSet {
  // "!*'();:@&=+$,/?%#[]" and everything outside the URL character set.
  Strict,
  // The same but the apostrophe and "@" stay as they are (the query tool's set, which names the
  // typographic right quotation mark instead of the apostrophe).
  KeepApostropheAndAt,
};

// Nullopt when `text` is not UTF-8.
std::optional<std::string> percentEscape(std::string_view text, EscapeSet set = EscapeSet::Strict);
// Nullopt when an escape is malformed or the result is not UTF-8. "+" stays "+".
std::optional<std::string> percentUnescape(std::string_view text);

}  // namespace openplatform
