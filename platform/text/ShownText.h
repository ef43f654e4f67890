#pragma once
// Outside text (a setting, an option, a path) as a line on a terminal or in a log shows it: every
// control character and every byte that is no UTF-8 escaped, so a value can neither move the cursor,
// start a terminal command (U+009B) nor turn the rest of the line around (U+202E), and the user part
// of any address in it masked, so a password written into an address is never printed.

#include <string>
#include <string_view>

namespace platform {

// "\x01" for C0 and DEL (and, `quoted`, for '"' and '\'), "\u202e" for the other control characters
// (isControlCharacter), "\xff" for a byte that is no character; "scheme://user:password@host..."
// becomes "scheme://***@host...".
std::string shownText(std::string_view text, bool quoted = false);
// The same, between double quotes and cut after `maxBytes` of the text (a cut value says its length).
std::string quotedShownText(std::string_view text, std::size_t maxBytes);

}  // namespace platform
