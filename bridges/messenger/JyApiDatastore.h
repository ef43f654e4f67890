#pragma once
// What the messenger bridge keeps between calls and shares with the messenger app outside the URL:
// the datastore (callback scheme, open-platform app id, open id, app name) over four named
// persistent pasteboards, the pasteboard layer, the plug-in registration record, the bridge log
// "JyApi.log", the URL helpers and the online-status reply reader, and the bridge's settings.

#include <cstdarg>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridges/messenger/JyApiObject.h"

namespace jyapi {

inline constexpr std::string_view kApiLargeDataPasteboard = "com.vornex.ruz.api.apiLargeData";
inline constexpr std::string_view kApiMessagePasteboard = "com.vornex.ruz.api.apiMessage";
inline constexpr std::string_view kAdItemsPasteboard = "com.vornex.ruz.api.aditems";
inline constexpr std::string_view kRegisterPluginPasteboard = "com.vornex.ruz.api.registerAppPlugin";

// Addresses of the outside services (documentation hosts by default; the app installs the real
// ones). A host is scheme and name without a trailing "/".
struct JyApiSettings {
  std::string onlineStatusHost = "http://presence.ruz.example";
  std::string installUrl = "https://apps.example/app/ruz";
  std::string shareWebHost = "https://openmobile.vornex.example";
  std::string authHost = "auth.vornex.example";  // host of the web share page's reply URL
  std::string uploadHost = "http://connect.vornex.example";
  std::string messengerBundleId = "com.vornex.ruz";  // the only app whose requests and answers are taken
  bool multitasking = true;  // whether the device runs apps side by side (the browser road needs it)
  static JyApiSettings current();
  static void set(JyApiSettings settings);
  static void resetForTesting();
};

// Pasteboards whose data type is their own name. Content is a keyed archive.
class JyPasteboard {
 public:
  explicit JyPasteboard(std::string name) : name_(std::move(name)) {}
  virtual ~JyPasteboard() = default;
  const std::string& name() const { return name_; }
  // Removes this name's content from the named pasteboard and from the general pasteboard.
  void clear();

 protected:
  std::optional<Bytes> read(bool general) const;
  bool write(const Bytes& bytes, bool general);
  std::string name_;
};

class JyObjectPasteboard : public JyPasteboard {
 public:
  using JyPasteboard::JyPasteboard;
  // The archive of `object` (no content for an absent object).
  bool setObject(const platform::ArchivedObject& object);
  bool setObjectByGeneralPastboard(const platform::ArchivedObject& object);
  // The archive stored, for the caller to decode with the classes it expects.
  std::optional<Bytes> object() const { return read(false); }
  std::optional<Bytes> objectFromGeneralPastboard() const { return read(true); }
};

// A list of element archives in one keyed archive of a JyDataArray (key "array"). An element that
// is absent, or gives no archive, is kept as the null marker.
struct JyDataArray : platform::Archivable {
  std::vector<std::optional<Bytes>> array;  // nullopt: the null marker
  JyDataArray() = default;
  explicit JyDataArray(const std::vector<platform::ArchivedObject>& elements);
  static std::shared_ptr<JyDataArray> arrayWithObjectArray(const std::vector<platform::ArchivedObject>& elements) {
    return std::make_shared<JyDataArray>(elements);
  }
  // The elements decoded by `decode` (which picks the classes it accepts); nullptr for an entry
  // that is the null marker or does not decode.
  template <class T>
  std::vector<std::shared_ptr<T>> objectArray(std::shared_ptr<T> (*decode)(std::span<const uint8_t>)) const {
    std::vector<std::shared_ptr<T>> out;
    out.reserve(array.size());
    for (const auto& e : array) out.push_back(e ? decode(*e) : nullptr);
    return out;
  }
  size_t count() const { return array.size(); }
  // Nothing for an absent element (no object, no value).
  void addObject(const platform::ArchivedObject& element);
  // False for an absent element or an index past the end.
  bool replaceObjectAtIndex(size_t index, const platform::ArchivedObject& element);
  bool removeObjectAtIndex(size_t index);
  void removeAllObjects() { array.clear(); }

  std::string className() const override { return "JyDataArray"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
  static std::shared_ptr<JyDataArray> read(std::span<const uint8_t> bytes);
};

// Each change reads the whole list, changes it and writes it back, under a lock file in the
// shared folder that every app changing these lists takes (several apps register on one list).
class JyArrayPasteboard : public JyPasteboard {
 public:
  using JyPasteboard::JyPasteboard;
  void addObject(const platform::ArchivedObject& element);
  bool removeObjectAtIndex(size_t index);
  void replaceObjectAtIndex(size_t index, const platform::ArchivedObject& element);
  // The element archives; nullopt when there is no readable content.
  std::optional<std::vector<std::optional<Bytes>>> objectArray() const;
  // One locked read-modify-write: `change` gets the list (a new one when the content is missing
  // or unreadable) and answers whether to write it back. False when the lock or the write failed
  // or nothing was written.
  bool modify(const std::function<bool(JyDataArray&)>& change);
  // The lock file of the list named `name`.
  static std::filesystem::path lockPath(const std::string& name);

 private:
  std::shared_ptr<JyDataArray> load() const;
  bool store(const JyDataArray& a);
};

class JyPasteboardMgr {
 public:
  // nullptr for an empty name, or a name already made as the other kind.
  static std::shared_ptr<JyObjectPasteboard> getObjectPasteboardByName(const std::string& name);
  static std::shared_ptr<JyArrayPasteboard> getArrayPasteboardByName(const std::string& name);
  static void resetForTesting();
};

struct JyPluginMetadata : platform::Archivable {
  int32_t ApiVersion = 1;
  Text scheme, displayName, bundleIdentifier, version;
  std::map<std::string, Bytes> iconFiles;
  std::string className() const override { return "JyPluginMetadata"; }
  std::vector<std::string> superclassNames() const override { return {}; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
  std::string description() const;
  static std::shared_ptr<JyPluginMetadata> read(std::span<const uint8_t> bytes);
};

class JyApiDatastore {
 public:
  static JyApiDatastore& instance();
  static void resetForTesting();

  int registerWithMetadata(const std::shared_ptr<JyPluginMetadata>& metadata);
  int setAdItemArray(const std::optional<std::vector<std::shared_ptr<JyApiAdItem>>>& items);
  std::optional<std::vector<std::shared_ptr<JyApiAdItem>>> getAdItemArray();
  int setApiMessage(const std::shared_ptr<JyApiMessage>& message);
  std::shared_ptr<JyApiMessage> getApiMessage();
  void clearApiMessage();
  int setApiLargeData(const std::optional<platform::ArchivedObject::Dictionary>& data);
  std::optional<platform::ArchivedObject::Dictionary> getApiLargeData();
  std::optional<platform::ArchivedObject::Dictionary> getApiLargeDataByGeneralPastboard();
  void clearApiLargeData();
  static bool isJySupportApiGeneralPastboard();

  Text scheme, appId, openId, appName;
};

// The bridge log: console (system log) and Documents/"JyApi.log".
void JyApiLog(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The file name a log line names: the text after the last "/" of `path`, at most 63 bytes; empty
// for no path or a path ending in "/".
std::string JyApiGetLastPathComponent(const char* path);
// Closes the log file so the next line opens (and maybe cuts) it again, as a new process would.
void JyApiLogResetForTesting();
#define JYAPI_LOG(...) ::jyapi::JyApiLog(__FILE__, __LINE__, __VA_ARGS__)

class JyOpenApiUtility {
 public:
  static bool canOpenURL(const OptUrl& url);
  static bool canOpenURL(std::string_view text);
  // 0 opened, -1 otherwise (logs "unable to open url:%s" when it cannot be opened).
  static int openURL(const OptUrl& url);
  static std::string urlStringWithJyUinsArray(const std::vector<std::string>& uins);
  static std::map<std::string, std::string> dictionaryWithReturnString(std::string_view reply,
                                                                       const std::vector<std::string>& uins);
};

}  // namespace jyapi
