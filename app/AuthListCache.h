#pragma once
// The list of authorised share accounts, "authListCache.plist" in the temporary folder: an array
// of {"title", "type", "username"} dictionaries, at most one per target type. Only the app
// delegate's user-information handler reads and writes it.

#include <filesystem>
#include <string>

#include "platform/share/SharePackage.h"

class AuthListCache {
 public:
  static std::filesystem::path path();

  // The title an entry of `type` gets when it is added, from the app's string table.
  static std::string titleForType(int type);

  // Records that `user` authorised on target `type`: the first entry of that type gets the user's
  // nickname, or a new entry is appended. A missing or unreadable file starts an empty list; a
  // failed write is ignored.
  static void update(int type, const platform::ShareUserInfo& user);
};
