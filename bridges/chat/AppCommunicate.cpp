/*
 * Moves command records on and off pasteboards, with the system version choosing between two
 * layouts. Writers serialise a root dictionary keyed by app id and store it under one pasteboard
 * type; readers go through takeEntry, which removes what it returns, so a record can be read once.
 * The entry points for whole records sit on top of the property list and file functions and
 * reassemble the two halves where file bytes travel on a board of their own. State lives on the
 * boards, not in this class, and changes to the root are made while the lock file is held.
 */
#include "bridges/chat/AppCommunicate.h"

#include "bridges/chat/LumoApiUtil.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/FileLock.h"
#include "platform/pasteboard/Pasteboard.h"

namespace lumo {
namespace {

using platform::Pasteboard;
using platform::PlistValue;

constexpr const char* kContentType = "content";

// Null when the board cannot be opened, so callers test the result before using it.
std::shared_ptr<Pasteboard> persistentBoard(const std::string& name) {
  auto board = Pasteboard::pasteboardWithName(name, true);
  // A board that cannot be marked persistent still serves this run; the next write tries again.
  if (board) (void)board->setPersistent(true);
  return board;
}

// Returns a copy of the root without taking the lock. A caller that means to write the root back
// must already hold the lock, as setPropertyList does. A missing board, undecodable content and a
// root that is not a dictionary all give none.
std::optional<Dictionary> readRoot(const std::shared_ptr<Pasteboard>& board) {
  if (!board) return std::nullopt;
  auto root = LumoApiUtil::propertyListFromData(board->dataForPasteboardType(kContentType));
  if (!root || !root->dictionary()) return std::nullopt;
  return *root->dictionary();
}

// Stores zero bytes rather than removing the type; takeEntry treats empty content the same as no
// content.
bool clearContent(const std::shared_ptr<Pasteboard>& board) {
  return board->setData(std::span<const uint8_t>(), kContentType);
}

// When the last entry has been taken the content becomes empty bytes instead of a serialised empty
// dictionary.
bool writeRoot(const std::shared_ptr<Pasteboard>& board, const Dictionary& root) {
  if (root.empty()) return clearContent(board);
  auto bytes = LumoApiUtil::dataFromPropertyList(PlistValue(root));
  return bytes && board->setData(*bytes, kContentType);
}

// Takes `appId`'s entry off the board's root under the records lock. `taken` tells whether an
// entry stood there (a dictionary or not).
std::optional<Dictionary> takeEntry(const std::shared_ptr<Pasteboard>& board, const std::string& appId, bool& taken) {
  taken = false;
  if (!board) return std::nullopt;
  // Lives until the function returns, so the read, the erase and the write back form one step for
  // everyone who takes the same lock.
  platform::FileLock lock(AppCommunicate::recordsLockPath());
  if (!lock.held()) return std::nullopt;
  auto bytes = board->dataForPasteboardType(kContentType);
  if (!bytes || bytes->empty()) return std::nullopt;
  auto root = LumoApiUtil::propertyListFromData(std::span<const uint8_t>(*bytes));
  if (!root) return std::nullopt;  // not ours to judge: left in place
  auto* dict = root->dictionary();
  if (!dict) {
    clearContent(board);  // nobody can read it
    return std::nullopt;
  }
  auto it = dict->find(appId);
  if (it == dict->end()) return std::nullopt;
  // Set even if the value turns out not to be a dictionary. The caller then knows the record was
  // its own and that the file bytes beside it should be consumed too.
  taken = true;
  std::optional<Dictionary> entry;
  // The contents have to be moved out before the erase, which destroys them.
  if (auto* d = it->second.dictionary()) entry = std::move(*d);
  dict->erase(it);
  writeRoot(board, *dict);
  return entry;
}

}  // namespace

std::filesystem::path AppCommunicate::recordsLockPath() {
  return platform::AppFolders::shared() / "ChatBridge" / "records.lock";
}

std::shared_ptr<Pasteboard> AppCommunicate::getDataPasteboard() { return persistentBoard(getDataPasteboardName()); }

std::shared_ptr<Pasteboard> AppCommunicate::getDataPasteboardForiOS7Plus() { return Pasteboard::generalPasteboard(); }

std::shared_ptr<Pasteboard> AppCommunicate::getFilePasteboard() { return persistentBoard(getFilePasteboardName()); }

std::optional<Dictionary> AppCommunicate::propertyListForAllApp() { return readRoot(getDataPasteboard()); }

std::optional<Dictionary> AppCommunicate::propertyListForAllAppForiOS7Plus() {
  return readRoot(getDataPasteboardForiOS7Plus());
}

// A destructive read: a second call for the same app id gives none until a new record is written.
std::optional<Dictionary> AppCommunicate::propertyListForAppID(const Text& appId) {
  if (!appId) return std::nullopt;
  bool taken = false;
  return takeEntry(getDataPasteboard(), *appId, taken);
}

std::optional<Dictionary> AppCommunicate::propertyListForAppIDForiOS7Plus(const Text& appId) {
  if (!appId) return std::nullopt;
  bool taken = false;
  return takeEntry(getDataPasteboardForiOS7Plus(), *appId, taken);
}

// With entries for A and B on the board, writing B replaces B's and leaves A's as it was. An
// existing entry is overwritten, not merged key by key.
bool AppCommunicate::setPropertyList(const std::optional<Dictionary>& plist, const Text& appId) {
  if (!plist || !appId) return false;
  auto board = getDataPasteboard();
  if (!board) return false;
  platform::FileLock lock(recordsLockPath());
  if (!lock.held()) return false;
  // Read only after the lock is held, so no entry added by another lock holder is lost. A root
  // that cannot be read counts as empty and is replaced by the write below.
  Dictionary root = readRoot(board).value_or(Dictionary{});
  root.insert_or_assign(*appId, PlistValue(*plist));
  auto bytes = LumoApiUtil::dataFromPropertyList(PlistValue(std::move(root)));
  return bytes && board->setData(*bytes, kContentType);
}

bool AppCommunicate::setPropertyListForiOS7Plus(const std::optional<Dictionary>& plist, const Text& appId) {
  if (!plist || !appId) return false;
  // The root is built from this one entry without reading the board, so whatever the general
  // pasteboard held under this type is replaced. Serialising comes first, which keeps the lock
  // time short.
  auto bytes = LumoApiUtil::dataFromPropertyList(PlistValue(Dictionary{{*appId, PlistValue(*plist)}}));
  if (!bytes) return false;
  platform::FileLock lock(recordsLockPath());
  return lock.held() && getDataPasteboardForiOS7Plus()->setData(*bytes, kContentType);
}

bool AppCommunicate::setFileData(const Bytes& data, const Text& appId) {
  if (!appId) return false;
  auto board = getFilePasteboard();
  if (!board) return false;
  if (data && !data->empty()) return board->setData(*data, kContentType);
  return clearContent(board);
}

// The board holds bare bytes with no app id, so the caller must first establish that the record in
// transit is its own.
Bytes AppCommunicate::fileDataForAppID(const Text& appId) {
  auto board = getFilePasteboard();
  if (!board) return std::nullopt;
  auto bytes = board->dataForPasteboardType(kContentType);
  clearContent(board);
  return bytes;
}

bool AppCommunicate::setAppCommunicateData(const AppCommunicateData* record, const Text& appId) {
  if (LumoApiUtil::isiOS7plus()) return setAppCommunicateDataForiOS7Plus(record, appId);
  if (!record || !appId) return false;
  if (!setPropertyList(record->propertList(), appId)) return false;
  if (record->fileData) return setFileData(record->fileData, appId);
  // Empties the board so that bytes left by an earlier record are not paired with this one by the
  // reader.
  setFileData(std::nullopt, appId);
  return true;
}

bool AppCommunicate::setAppCommunicateDataForiOS7Plus(const AppCommunicateData* record, const Text& appId) {
  if (!record || !appId) return false;
  return setPropertyListForiOS7Plus(record->propertList(), appId);
}

std::optional<AppCommunicateData> AppCommunicate::appCommunicateDataForAppID(const Text& appId) {
  if (!appId) return std::nullopt;
  if (LumoApiUtil::isiOS7plus()) return appCommunicateDataForAppIDForiOS7Plus(appId);
  bool taken = false;
  auto entry = takeEntry(getDataPasteboard(), *appId, taken);
  if (!taken) return std::nullopt;  // the file bytes belong to someone else's record
  Bytes file = fileDataForAppID(appId);
  if (!entry) return std::nullopt;
  AppCommunicateData record(*entry);
  record.fileData = std::move(file);
  return record;
}

// One take is enough here, since the file bytes arrive inside the entry. They are copied to the
// member because the decoders look for them there.
std::optional<AppCommunicateData> AppCommunicate::appCommunicateDataForAppIDForiOS7Plus(const Text& appId) {
  auto entry = propertyListForAppIDForiOS7Plus(appId);
  if (!entry) return std::nullopt;
  AppCommunicateData record(*entry);
  if (auto it = entry->find("fileData"); it != entry->end() && it->second.data()) record.fileData = *it->second.data();
  return record;
}

}  // namespace lumo
