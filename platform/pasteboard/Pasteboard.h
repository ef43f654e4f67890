#pragma once
// The general pasteboard and named pasteboards, shared by all apps of the machine. Each lives in
// a file of AppFolders::shared()/"Pasteboards", so it survives an app's wiped home; every change
// is a read-modify-write under a lock across processes, ending in an atomic rename, so readers
// never see a half-written pasteboard and two writers never lose each other's change.
//
// Setting data for one type replaces that type only; the pasteboard keeps its other types. The
// callers share pasteboards among several writers, each owning its own types (a message of one
// bridge on the general pasteboard must not wipe another's), and those that want the pasteboard
// to hold one type alone call clear() first.
//
// A named pasteboard starts out not persistent: it goes away when the process that created it
// ends, unless someone marks it persistent. The general pasteboard is always there and persistent.
// A damaged pasteboard file reads as an absent pasteboard (an empty one for the general).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Pasteboard {
 public:
  static constexpr std::string_view kGeneralPasteboardName = "kuile.pasteboard.general";
  // The type of string() and setString(text).
  static constexpr std::string_view kPlainTextType = "text/plain;charset=utf-8";

  static std::shared_ptr<Pasteboard> generalPasteboard();
  // The pasteboard of that name; nullptr when it does not exist and `create` is false, for an
  // empty or over-long name, or when it cannot be created.
  static std::shared_ptr<Pasteboard> pasteboardWithName(std::string_view name, bool create);
  // A new pasteboard under a name nobody else has.
  static std::shared_ptr<Pasteboard> pasteboardWithUniqueName();
  // True when a named pasteboard was removed; the general pasteboard is never removed.
  [[nodiscard]] static bool removePasteboardWithName(std::string_view name);

  static std::filesystem::path folder();  // AppFolders::shared()/"Pasteboards"

  const std::string& name() const { return name_; }

  bool isPersistent() const;
  [[nodiscard]] bool setPersistent(bool persistent);

  // Types in the order they were first set.
  std::vector<std::string> pasteboardTypes() const;
  // nullopt when the type holds nothing (or the pasteboard is gone); empty data is data.
  std::optional<std::vector<uint8_t>> dataForPasteboardType(std::string_view type) const;
  // False for an empty or over-long type, when the pasteboard would exceed its size limit, or
  // when a named pasteboard no longer exists.
  [[nodiscard]] bool setData(std::span<const uint8_t> data, std::string_view type);
  [[nodiscard]] bool removeDataForPasteboardType(std::string_view type);
  [[nodiscard]] bool clear();  // removes every type

  // Text as UTF-8 bytes; nullopt as well when the data is not valid UTF-8.
  std::optional<std::string> stringForPasteboardType(std::string_view type) const;
  bool setString(std::string_view text, std::string_view type);
  std::optional<std::string> string() const { return stringForPasteboardType(kPlainTextType); }
  bool setString(std::string_view text) { return setString(text, kPlainTextType); }

  explicit Pasteboard(std::string name) : name_(std::move(name)) {}

 private:
  bool isGeneral() const { return name_ == kGeneralPasteboardName; }
  std::string name_;
};

}  // namespace platform
