#pragma once
// Carries whole command records between this app and the chat app on pasteboards. Below system
// version 7: the named persistent pasteboards "lumo_data" (type "content": a binary property list,
// app id -> record dictionary, several apps side by side) and "lumo_file" (the raw file bytes of
// the record in transit). From version 7: the general pasteboard's "content", a root holding one
// app id, the file bytes inside the record under "fileData".
//
// Taking a record removes only that app id's entry and writes the others back, and takes the file
// bytes only when that entry was there: another app's record in transit is never lost or mixed
// with ours. Every read-modify-write holds the lock file recordsLockPath(), which the chat app's
// side takes as well. Content that is not a property list is left alone and reads as empty; a
// root that is not a dictionary is cleared.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bridges/chat/AppCommunicateData.h"

namespace platform {
class Pasteboard;
}

namespace lumo {

class AppCommunicate {
 public:
  static std::string getDataPasteboardName() { return "lumo_data"; }
  static std::string getFilePasteboardName() { return "lumo_file"; }
  static std::filesystem::path recordsLockPath();  // AppFolders::shared()/"ChatBridge"/"records.lock"

  static std::shared_ptr<platform::Pasteboard> getDataPasteboard();  // created, made persistent
  static std::shared_ptr<platform::Pasteboard> getDataPasteboardForiOS7Plus();
  static std::shared_ptr<platform::Pasteboard> getFilePasteboard();  // created, made persistent

  // The whole root as it stands (read only).
  static std::optional<Dictionary> propertyListForAllApp();
  static std::optional<Dictionary> propertyListForAllAppForiOS7Plus();
  // Takes the app id's entry off the root; none when there is none or it is not a dictionary.
  static std::optional<Dictionary> propertyListForAppID(const Text& appId);
  static std::optional<Dictionary> propertyListForAppIDForiOS7Plus(const Text& appId);

  static bool setPropertyList(const std::optional<Dictionary>& plist, const Text& appId);             // merged
  static bool setPropertyListForiOS7Plus(const std::optional<Dictionary>& plist, const Text& appId);  // one entry
  static bool setFileData(const Bytes& data, const Text& appId);
  // Takes the bytes of "lumo_file" (it holds empty bytes afterwards).
  static Bytes fileDataForAppID(const Text& appId);

  // By the system version.
  static bool setAppCommunicateData(const AppCommunicateData* record, const Text& appId);
  static bool setAppCommunicateDataForiOS7Plus(const AppCommunicateData* record, const Text& appId);
  static std::optional<AppCommunicateData> appCommunicateDataForAppID(const Text& appId);
  static std::optional<AppCommunicateData> appCommunicateDataForAppIDForiOS7Plus(const Text& appId);
};

}  // namespace lumo
