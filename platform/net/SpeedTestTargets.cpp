/*
 * Splits a semicolon-separated list into HTTP URLs, in order and with duplicates kept.
 */
#include "platform/net/SpeedTestTargets.h"

#include <algorithm>

namespace platform {

std::vector<std::string> speedTestUrls(std::string_view text) {
  std::vector<std::string> urls;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    // The last entry needs no semicolon; start then passes the size, ending the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string entry(text.substr(start, end - start));
    if (!entry.empty()) {
      std::replace(entry.begin(), entry.end(), ',', ':');
      urls.push_back("http://" + entry);
    }
    start = end + 1;
  }
  return urls;
}

}  // namespace platform
