#pragma once
// User defaults: small settings kept per app, and app-group suites that every app of the group
// on this machine reads and writes.
//
// The standard store is home/Library/Preferences/<bundle identifier>.plist. A suite lives in the
// machine-wide shared folder, shared/AppGroups/<suite>/Library/Preferences/<suite>.plist, so other
// apps of the group (other homes) see it. Files are binary property lists, owner-only (suites may
// carry tickets).
//
// Changes are seen at once in this process and reach the file on synchronize(), which, under a
// lock file, reads the file afresh, lays this process's unsaved changes over it and writes the
// result atomically; concurrent writers in other processes therefore lose nothing but a key both
// changed (the later write wins). Reads pick up a file another process replaced since the last
// look. All handles on one file in a process share one state for the life of the process.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/PlistValue.h"

namespace platform {

class UserDefaults {
 public:
  // Made on first use and never destroyed; references to it stay valid.
  static UserDefaults& standardUserDefaults();
  // Forgets every store's state, unsaved changes included; the standard store then opens its
  // file afresh (under the home and bundle identifier of that moment) on its next use.
  static void resetStandardUserDefaultsForTesting();

  // The bundle identifier that names the standard store's file: the one set here, else the main
  // bundle's, else kDefaultBundleIdentifier. Names that are not a single path component are
  // refused. Setting it moves the standard store to the new file (unsaved changes stay with the
  // old one); resetStandardUserDefaultsForTesting() forgets it.
  static constexpr const char* kDefaultBundleIdentifier = "com.vornex.tolvadex";
  static bool setBundleIdentifier(std::string identifier);
  static std::string bundleIdentifier();

  // The app-group suite `suiteName`; null for a name that is not a single path component.
  static std::unique_ptr<UserDefaults> initWithSuiteName(std::string_view suiteName);

  std::optional<PlistValue> objectForKey(std::string_view key);
  void setObject(PlistValue value, std::string_view key);
  void removeObjectForKey(std::string_view key);

  // Typed reads, converting the way the platform does; a missing or unconvertible value gives
  // nullopt (strings, data) or 0 / false / 0.0.
  std::optional<std::string> stringForKey(std::string_view key);
  std::optional<PlistValue::Data> dataForKey(std::string_view key);
  int64_t integerForKey(std::string_view key);
  bool boolForKey(std::string_view key);
  double doubleForKey(std::string_view key);
  void setInteger(int64_t value, std::string_view key) { setObject(PlistValue(value), key); }
  void setBool(bool value, std::string_view key) { setObject(PlistValue(value), key); }
  void setDouble(double value, std::string_view key) { setObject(PlistValue(value), key); }

  // Every key and value as the store sees it now.
  PlistValue::Dictionary dictionaryRepresentation();

  // Merges unsaved changes into the file and reloads it; false when the file could not be
  // written (the changes stay pending for the next try).
  bool synchronize();

  std::filesystem::path path() const;

  struct Store;
  UserDefaults(std::shared_ptr<Store> store, bool standard);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

 private:
  std::shared_ptr<Store> store() const;

  const bool standard_;
  mutable std::shared_ptr<Store> store_;  // the standard one is re-pointed on reset, under a lock
};

}  // namespace platform
