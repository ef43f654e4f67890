#pragma once
// One pasteboard as a file of the shared Pasteboards folder. Layout (integers big-endian):
//   "KPB1" | u8 flags (bit 0: persistent) | u32 owner pid | u64 owner start time
//   | u16 name length | name | u16 type count | types
//   type: u16 type length | type | u32 data length | data
// The owner is the process that created a pasteboard that is not persistent; such a pasteboard
// goes away with it. Decoding checks every length against the bytes left and the limits below.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct PasteboardFileLimits {
  // Room for the largest thing callers hand over (a 10 MiB archive) with images beside it.
  static constexpr size_t kMaxFileBytes = 64u * 1024 * 1024;
  static constexpr size_t kMaxNameBytes = 1024;
  static constexpr size_t kMaxTypeBytes = 1024;
  static constexpr size_t kMaxTypes = 64;
};

struct PasteboardContent {
  std::string name;
  bool persistent = false;
  uint32_t ownerPid = 0;
  uint64_t ownerStartTime = 0;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> items;  // in order of first set
};

std::vector<uint8_t> encodePasteboardFile(const PasteboardContent& content);
// The size encodePasteboardFile would give, without building it.
size_t encodedPasteboardFileSize(const PasteboardContent& content);
std::optional<PasteboardContent> decodePasteboardFile(std::span<const uint8_t> bytes);

// A file name for a pasteboard name that cannot leave its folder: bytes outside [A-Za-z0-9_.-]
// are percent-encoded behind a "n-" prefix (so "." and ".." cannot come out); names whose
// encoding would be too long for a file name become "h-" and the SHA-256 of the name. The name
// itself is kept in the file and checked on reading, so a hash collision reads as absent.
std::string pasteboardFileName(std::string_view name);

}  // namespace platform
