#pragma once
// The time of the last sign-in that the login library's config file holds ("SorvelLastInfo",
// "LoginTime"): how a test tells whether a sign-in's refresh reached the disk.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/plist/PropertyList.h"

namespace kuile::test {

// None when the file is missing or does not read.
inline std::optional<int64_t> lastLoginTime(const std::filesystem::path& configFile) {
  std::ifstream in(configFile, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto plist = platform::readPropertyList(bytes);
  const auto* top = plist ? plist->dictionary() : nullptr;
  if (!top) return std::nullopt;
  const auto info = top->find("SorvelLastInfo");
  const auto* fields = info != top->end() ? info->second.dictionary() : nullptr;
  if (!fields) return std::nullopt;
  const auto time = fields->find("LoginTime");
  return time != fields->end() ? time->second.int64Value() : std::nullopt;
}

}  // namespace kuile::test
