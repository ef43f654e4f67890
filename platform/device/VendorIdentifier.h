#pragma once
// The per-vendor device identifier behind Device::identifierForVendor, kept in the machine-wide
// shared folder (device/vendor/<vendor>) so that every app of a vendor reads the same id and a
// wiped app home keeps it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The vendor of a bundle identifier: everything before its last '.' ("com.vornex.tolvadex" ->
// "com.vornex"); "_" for no identifier or one that cannot name a file.
std::string vendorOfBundle(const std::optional<std::string>& bundleIdentifier);

std::filesystem::path vendorIdentifierPath(std::string_view vendor);

// Reads the vendor's id, making and storing a new random one when none (or a damaged one) is
// stored. Two processes that race on the first read agree on one id. nullopt when the random
// source or the shared folder fails.
std::optional<std::string> loadVendorIdentifier(std::string_view vendor);

// Removes the stored id; true when none is stored afterwards.
bool forgetVendorIdentifier(std::string_view vendor);

// True for 8-4-4-4-12 hex text, in either case.
bool isUuidText(std::string_view text);

}  // namespace platform
