#pragma once
// The target list of a server-ordered speed test: "host,port;host;..." becomes one HTTP URL text per
// non-empty entry ("http://host:port", "http://host"). The analytics and push clients both read it.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::vector<std::string> speedTestUrls(std::string_view text);

}  // namespace platform
