#include "platform/device/VendorIdentifier.h"

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/crypto/SecureRandom.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/OwnFiles.h"
#include "platform/text/Hex.h"

namespace platform {
namespace {

constexpr size_t kMaxVendorLength = 200;

bool isFileNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

std::optional<std::string> makeUuidText() {
  std::array<uint8_t, 16> b{};
  if (!secureRandomBytes(b)) return std::nullopt;
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    appendHex(out, b[i], HexCase::Upper);
  }
  return out;
}

std::optional<std::string> readStored(const fs::path& path) {
  auto bytes = readFile(path, 64);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!isUuidText(text)) return std::nullopt;
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string vendorOfBundle(const std::optional<std::string>& bundleIdentifier) {
  if (!bundleIdentifier) return "_";
  const std::string& id = *bundleIdentifier;
  const size_t dot = id.rfind('.');
  std::string vendor = dot == std::string::npos ? id : id.substr(0, dot);
  if (vendor.empty() || vendor.size() > kMaxVendorLength || vendor == "." || vendor == "..") return "_";
  for (char c : vendor) {
    if (!isFileNameChar(c)) return "_";
  }
  return vendor;
}

fs::path vendorIdentifierPath(std::string_view vendor) {
  return AppFolders::shared() / "device" / "vendor" / std::string(vendor);
}

std::optional<std::string> loadVendorIdentifier(std::string_view vendor) {
  const fs::path path = vendorIdentifierPath(vendor);
  std::error_code ec;
  const bool stored = fs::exists(path, ec);
  if (stored) {
    if (auto id = readStored(path)) return id;
  }

  const std::optional<std::string> made = makeUuidText();
  if (!made) return std::nullopt;
  const fs::path dir = path.parent_path();
  if (!ensureDirectory(dir)) return std::nullopt;

  if (stored) {
    // Damaged: replace it whole, so readers see the old or the new text, never a mix.
    if (!writeFileAtomically(path, *made)) return std::nullopt;
    return readStored(path);
  }
  // Created only when missing: of two processes making the first id at once, one wins and the
  // other reads the winner's. Not flushed (the first start of an app, its first sign-in, must not
  // wait on the disk): a power cut in the moments after may make the next start draw a new id, as
  // removing every app of the vendor does on the phone.
  (void)createFileAtomically(path, std::span(reinterpret_cast<const uint8_t*>(made->data()), made->size()),
                             FileProtection::Default, Durability::Cached);
  return readStored(path);
}

bool forgetVendorIdentifier(std::string_view vendor) {
  return removeOwnFile(vendorIdentifierPath(vendor)) || errno == ENOENT;
}

bool isUuidText(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace platform
