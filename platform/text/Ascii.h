#pragma once
// Case and blanks in the ASCII parts of protocol texts: header names, schemes, hosts, settings.

#include <string>
#include <string_view>

namespace platform {

// Lower case, byte by byte (std::tolower), for names compared without case.
std::string lowercased(std::string_view text);
// Without the white space (std::isspace) at either end.
std::string_view trimmed(std::string_view text);

}  // namespace platform
