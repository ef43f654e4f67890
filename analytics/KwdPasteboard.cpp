#include "analytics/KwdPasteboard.h"

#include "platform/device/BundleInfo.h"
#include "platform/pasteboard/Pasteboard.h"

std::string KwdPasteboard::getCompanyDomain() {
  const std::string id = platform::Bundle::main().identifier.value_or("");
  const auto dot = id.rfind('.');
  return dot == std::string::npos ? std::string() : id.substr(0, dot);
}

void KwdPasteboard::set(std::string_view key, std::string_view value) {
  const std::string domain = getCompanyDomain();
  // An empty name would be a pasteboard of no company: refuse rather than share one with everybody.
  if (domain.empty()) return;
  auto board = platform::Pasteboard::pasteboardWithName(domain, true);
  if (!board) return;
  (void)board->setPersistent(true);  // still serves this run if the mark fails
  board->setString(value, key);
}

std::optional<std::string> KwdPasteboard::get(std::string_view key) {
  const std::string domain = getCompanyDomain();
  if (domain.empty()) return std::nullopt;
  auto board = platform::Pasteboard::pasteboardWithName(domain, false);
  if (!board) return std::nullopt;
  return board->stringForPasteboardType(key);
}
