#include "platform/pasteboard/Pasteboard.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <sstream>

#include "platform/crypto/SecureRandom.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/FileLock.h"
#include "platform/fs/OwnFiles.h"
#include "platform/pasteboard/PasteboardFile.h"
#include "platform/text/Hex.h"
#include "platform/text/Utf8.h"

namespace platform {
namespace {

using L = PasteboardFileLimits;

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), so that a
// recycled pid is not taken for the process that made a pasteboard. 0 when it cannot be read.
uint64_t processStartTime(pid_t pid) {
  const auto bytes = readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!bytes) return 0;
  const std::string stat(bytes->begin(), bytes->end());
  const auto close = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return 0;
  }
}

bool ownerAlive(const PasteboardContent& c) {
  const auto pid = static_cast<pid_t>(c.ownerPid);
  if (pid <= 0) return false;
  if (c.ownerStartTime == 0) return ::kill(pid, 0) == 0 || errno == EPERM;
  return processStartTime(pid) == c.ownerStartTime;
}

bool validName(std::string_view name) { return !name.empty() && name.size() <= L::kMaxNameBytes; }
bool validType(std::string_view type) { return !type.empty() && type.size() <= L::kMaxTypeBytes; }

fs::path pathFor(std::string_view name) { return Pasteboard::folder() / pasteboardFileName(name); }

enum class Found { Live, Gone, Absent };

// The pasteboard as last written. Gone: a pasteboard whose creator ended before anyone made it
// persistent. Damaged files, and files of another name, are Absent.
Found decodeContent(std::string_view name, const std::optional<std::vector<uint8_t>>& bytes, PasteboardContent* out) {
  if (!bytes) return Found::Absent;
  auto content = decodePasteboardFile(*bytes);
  if (!content || content->name != name) return Found::Absent;
  if (!content->persistent && !ownerAlive(*content)) return Found::Gone;
  *out = std::move(*content);
  return Found::Live;
}

Found readContent(std::string_view name, PasteboardContent* out) {
  return decodeContent(name, readFile(pathFor(name), L::kMaxFileBytes), out);
}

// Pasteboards carry what apps hand each other and copies kept elsewhere too; like the system's
// pasteboard server, they are not flushed on every change (a sign-in adds to two of them).
constexpr Durability kPasteboardDurability = Durability::Cached;

bool writeContent(const PasteboardContent& c) {
  const auto bytes = encodePasteboardFile(c);
  if (bytes.size() > L::kMaxFileBytes) return false;
  return writeFileAtomically(pathFor(c.name), bytes, FileProtection::OwnerOnly, kPasteboardDurability);
}

PasteboardContent freshContent(std::string_view name, bool persistent) {
  PasteboardContent c;
  c.name = std::string(name);
  c.persistent = persistent;
  c.ownerPid = static_cast<uint32_t>(::getpid());
  c.ownerStartTime = processStartTime(::getpid());
  return c;
}

// One lock for the whole folder: a per-pasteboard lock file could be removed with its pasteboard
// while someone waits on it.
fs::path folderLockPath() { return Pasteboard::folder() / ".lock"; }

}  // namespace

fs::path Pasteboard::folder() { return AppFolders::shared() / "Pasteboards"; }

std::shared_ptr<Pasteboard> Pasteboard::generalPasteboard() {
  return std::make_shared<Pasteboard>(std::string(kGeneralPasteboardName));
}

std::shared_ptr<Pasteboard> Pasteboard::pasteboardWithName(std::string_view name, bool create) {
  if (!validName(name)) return nullptr;
  if (name == kGeneralPasteboardName) return generalPasteboard();
  PasteboardContent content;
  Found found = readContent(name, &content);
  if (found == Found::Live) return std::make_shared<Pasteboard>(std::string(name));
  if (found == Found::Absent && !create) return nullptr;

  // Create, or drop one whose creator is gone; under the lock, as another process may be
  // doing the same at this moment.
  FileLock lock(folderLockPath());
  if (!lock.held()) return nullptr;
  found = readContent(name, &content);
  if (found == Found::Live) return std::make_shared<Pasteboard>(std::string(name));
  if (!create) {
    if (found == Found::Gone) removeOwnFile(pathFor(name));
    return nullptr;
  }
  if (!writeContent(freshContent(name, false))) return nullptr;
  return std::make_shared<Pasteboard>(std::string(name));
}

std::shared_ptr<Pasteboard> Pasteboard::pasteboardWithUniqueName() {
  uint8_t random[16];
  if (!secureRandomBytes(random)) return nullptr;
  return pasteboardWithName("kuile.pasteboard.unique." + hexString(random), true);
}

bool Pasteboard::removePasteboardWithName(std::string_view name) {
  if (!validName(name) || name == kGeneralPasteboardName) return false;
  FileLock lock(folderLockPath());
  if (!lock.held()) return false;
  PasteboardContent content;
  const Found found = readContent(name, &content);
  if (found == Found::Absent) return false;  // also leaves a file of another name alone
  return removeOwnFile(pathFor(name)) && found == Found::Live;
}

namespace {

// Applies `change` to the current content under the lock and writes it back, unless that leaves
// its bytes as they were (the bridges mark and fill their pasteboards at every start). The general
// pasteboard springs into being (persistent) when missing; a named one that is gone stays gone.
bool modify(const std::string& name, bool general, const std::function<bool(PasteboardContent&)>& change) {
  const auto result = updateSharedFile(
      pathFor(name), folderLockPath(), L::kMaxFileBytes,
      [&](const std::optional<std::vector<uint8_t>>& current) -> std::optional<std::vector<uint8_t>> {
        PasteboardContent content;
        if (decodeContent(name, current, &content) != Found::Live) {
          if (!general) return std::nullopt;
          content = freshContent(name, true);
        }
        if (!change(content)) return std::nullopt;
        auto bytes = encodePasteboardFile(content);
        if (bytes.size() > L::kMaxFileBytes) return std::nullopt;
        return bytes;
      },
      FileProtection::OwnerOnly, kPasteboardDurability);
  return result == SharedFileUpdate::Unchanged || result == SharedFileUpdate::Written;
}

}  // namespace

bool Pasteboard::isPersistent() const {
  if (isGeneral()) return true;
  PasteboardContent c;
  return readContent(name_, &c) == Found::Live && c.persistent;
}

bool Pasteboard::setPersistent(bool persistent) {
  if (isGeneral()) return persistent;
  return modify(name_, false, [&](PasteboardContent& c) {
    if (!persistent && c.persistent) {
      // It now lives as long as the process that unmarks it.
      const auto self = freshContent(name_, false);
      c.ownerPid = self.ownerPid;
      c.ownerStartTime = self.ownerStartTime;
    }
    c.persistent = persistent;
    return true;
  });
}

std::vector<std::string> Pasteboard::pasteboardTypes() const {
  PasteboardContent c;
  std::vector<std::string> types;
  if (readContent(name_, &c) == Found::Live) {
    for (auto& [type, _] : c.items) types.push_back(type);
  }
  return types;
}

std::optional<std::vector<uint8_t>> Pasteboard::dataForPasteboardType(std::string_view type) const {
  PasteboardContent c;
  if (!validType(type) || readContent(name_, &c) != Found::Live) return std::nullopt;
  for (auto& [t, data] : c.items) {
    if (t == type) return std::move(data);
  }
  return std::nullopt;
}

bool Pasteboard::setData(std::span<const uint8_t> data, std::string_view type) {
  if (!validType(type) || data.size() > L::kMaxFileBytes) return false;
  return modify(name_, isGeneral(), [&](PasteboardContent& c) {
    // Refuse before copying: the data may be large.
    size_t size = encodedPasteboardFileSize(c) + data.size();
    for (auto& [t, d] : c.items) {
      if (t == type) {
        if (size - d.size() > L::kMaxFileBytes) return false;
        d.assign(data.begin(), data.end());
        return true;
      }
    }
    size += 2 + type.size() + 4;
    if (c.items.size() >= L::kMaxTypes || size > L::kMaxFileBytes) return false;
    c.items.emplace_back(std::string(type), std::vector<uint8_t>(data.begin(), data.end()));
    return true;
  });
}

bool Pasteboard::removeDataForPasteboardType(std::string_view type) {
  if (!validType(type)) return false;
  return modify(name_, isGeneral(), [&](PasteboardContent& c) {
    std::erase_if(c.items, [&](const auto& item) { return item.first == type; });
    return true;
  });
}

bool Pasteboard::clear() {
  return modify(name_, isGeneral(), [](PasteboardContent& c) {
    c.items.clear();
    return true;
  });
}

std::optional<std::string> Pasteboard::stringForPasteboardType(std::string_view type) const {
  auto data = dataForPasteboardType(type);
  if (!data) return std::nullopt;
  std::string text(data->begin(), data->end());
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

bool Pasteboard::setString(std::string_view text, std::string_view type) {
  return setData(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), type);
}

}  // namespace platform
