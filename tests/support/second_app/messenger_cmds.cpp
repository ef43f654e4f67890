// The messenger app and the maker's browser, played by the second app. They speak the messenger
// bridge's formats from their own code here (their own base64 and query reading; archives through
// the platform's keyed archiver only), so a fault in the bridge's converter cannot hide on both sides.
//   messenger-serve <log-file> <timeout-ms> <general:0|1> <step>...
//       registers "ruz", "mjyapi", "mjyapiwallet", "mjyhwq" (and "mjyopensdkapiV2" when general is 1)
//       for com.vornex.ruz, then answers one share URL per step "share:<error>": reads the query by
//       key, the large data from "com.vornex.ruz.api.apiLargeData" (or the general pasteboard when
//       the URL says "generalpastboard=1"), writes one line about it to the log and opens
//       "<callback_name>://response_from_jy?error=<error>&error_description=<b64 "done">&error_extend_info=<b64 "x">";
//       a step "hold:<error>" logs its share, then answers only once the app is opened with "ruz://release"
//   messenger-registration <bundle-id>
//       prints the plug-in record of that app on "com.vornex.ruz.api.registerAppPlugin"
//   plugin-register <bundle-id> <scheme> <rounds>
//       another app registering itself with the messenger <rounds> times: under the list's lock file
//       (shared folder "MessengerBridge/<list name>.lock"), reads the list, replaces its own record
//       (scheme "<scheme>-<round>") or appends it, and writes the list back
//   browser-serve <log-file> <timeout-ms> <reply-base> <complete|cancel|broken>
//       registers "dizarazeza" for com.example.browser, takes one opened address, logs it and
//       answers with <reply-base>?#action=shareToJy&result=...
// Exit status: 0 every step answered, 1 a step failed or timed out, 2 usage.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "platform/fs/AppFolders.h"
#include "platform/fs/FileLock.h"
#include "platform/net/Url.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/urls/AppUrls.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

// Answers shares as a messenger, answers one address as a browser, and reads or rewrites the
// messenger's list of registered apps. messengerServe sorts incoming URLs into shares and
// releases, logs each share and calls back through the scheme named in its query. The registration
// list is nested: an archive of byte items, each itself the archive of one record. Record and List
// read that form, while OwnRecord and OwnList write it under the same class names, so the keys on
// both sides must agree. pluginRegister does its read, change and write under a lock file.
constexpr const char* kMessengerBundle = "com.vornex.ruz";
constexpr const char* kLargeData = "com.vornex.ruz.api.apiLargeData";
constexpr const char* kRegistration = "com.vornex.ruz.api.registerAppPlugin";

// Here bits is the number of waiting bits less 6, so a character is due whenever it reaches 0. For
// "x" (120) bits becomes 2 and 120 >> 2 = 30 gives 'e'; two bits remain. Used-up bits stay in val
// and are masked off by & 63.
std::string b64Encode(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : s) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out += a[(val >> bits) & 63];
      bits -= 6;
    }
  }
  // Two or four bits are left over unless the length divides by 3; they are filled with zeros on
  // the right. For "x" this adds 'A', and the padding makes "eA==".
  if (bits > -6) out += a[((val << 8) >> (bits + 8)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// Here bits is the number of waiting bits less 8. '=' and other characters outside the alphabet
// are skipped, and a remainder shorter than a byte is dropped. "eA==" gives 30, then 30 * 64 + 0 =
// 1920 with bits at 4, and 1920 >> 4 = 120 is "x".
std::string b64Decode(const std::string& s) {
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : s) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else continue;
    val = (val << 6) + d;
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// Values are left encoded; callers decode base64 or percent escapes according to the key. The
// later of two equal keys wins.
std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  const size_t q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  size_t start = 0;
  // The last piece sets amp to the size, so start becomes size + 1 and ends the loop. An empty
  // piece after a trailing '&' has no '=' and adds nothing.
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    if (amp == std::string::npos) amp = rest.size();
    const std::string piece = rest.substr(start, amp - start);
    // Splitting at the first '=' keeps base64 padding in the value: "title=eA==" gives "eA==".
    const size_t eq = piece.find('=');
    if (eq != std::string::npos) out[piece.substr(0, eq)] = piece.substr(eq + 1);
    start = amp + 1;
  }
  return out;
}

// Text that percentDecode gives no value for is used as it came.
std::string unescape(const std::string& s) { return platform::percentDecode(s).value_or(s); }

// "share:<error>" or "hold:<error>", the error a number.
bool isStep(const std::string& step) {
  const auto colon = step.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = step.substr(0, colon), error = step.substr(colon + 1);
  int value = 0;
  const auto [end, ec] = std::from_chars(error.data(), error.data() + error.size(), value);
  // The number must fill the whole rest: "share:-4" passes, "share:1x" stops early and fails, and
  // a value too large for int fails through ec.
  return (kind == "share" || kind == "hold") && !error.empty() && ec == std::errc() &&
         end == error.data() + error.size();
}

int messengerServe(const Args& args) {
  if (args.size() < 3 || (args[2] != "0" && args[2] != "1")) return 2;
  const auto timeout = millisecondsArg(args[1]);
  if (!timeout) return fail(2, "the timeout '" + args[1] + "' is not a number of milliseconds");
  // All steps are checked before the log is opened and the schemes are registered, so a usage
  // error leaves both untouched.
  for (size_t i = 3; i < args.size(); ++i) {
    if (!isStep(args[i])) return fail(2, "the step '" + args[i] + "' is not share:<error> or hold:<error>");
  }
  std::ofstream log(args[0]);
  if (!log) return fail(1, "cannot write its log " + args[0] + ": " + std::strerror(errno));
  std::vector<std::string> schemes{"ruz", "mjyapi", "mjyapiwallet", "mjyhwq"};
  if (args[2] == "1") schemes.push_back("mjyopensdkapiV2");
  if (!registerApp(kMessengerBundle, schemes)) return 1;
  std::vector<platform::OpenedAppUrl> pending;
  // Releases of held answers, whenever they came: they are no shares.
  size_t releases = 0;
  // Returns whether anything arrived, not whether a share did. A release alone counts as progress,
  // so callers must test their own condition again after each call.
  auto waitMore = [&] {
    auto more = platform::AppUrls::waitForInbox(kMessengerBundle, *timeout);
    for (auto& opened : more) {
      if (opened.url == "ruz://release") ++releases;
      else pending.push_back(std::move(opened));
    }
    return !more.empty();
  };
  for (size_t i = 3; i < args.size(); ++i) {
    // A loop, because a batch may hold nothing but releases. Each further wait gets the full
    // timeout again.
    while (pending.empty()) {
      if (!waitMore()) {
        log << "timeout at " << args[i] << std::endl;
        return 1;
      }
    }
    // Copied, because the next line destroys the queued element.
    const std::string url = pending.front().url;
    pending.erase(pending.begin());
    auto q = queryOf(url);
    std::string line = "share " + url.substr(0, url.find('?')) + " file_type=" + q["file_type"] +
                       " title=" + b64Decode(q["title"]) + " shareType=" + q["shareType"] +
                       " callback=" + unescape(q["callback_name"]);
    if (q["file_type"] == "text") line += " text=" + b64Decode(q["file_data"]);
    // contains has to be asked before q["url"] is used, since operator[] inserts a missing key. A
    // share without a link leaves the field out, while an empty link shows as " link=".
    if (q.contains("url")) line += " link=" + b64Decode(q["url"]);
    if (q["objectlocation"] == "pasteboard") {
      auto pb = q["generalpastboard"] == "1" ? platform::Pasteboard::generalPasteboard()
                                             : platform::Pasteboard::pasteboardWithName(kLargeData, false);
      // The data type has the same name on both boards; only the board differs.
      auto bytes = pb ? pb->dataForPasteboardType(kLargeData) : std::nullopt;
      // The class list is empty because a plain dictionary of values is expected, with no archived
      // classes in it.
      auto root = bytes ? platform::KeyedUnarchiver::unarchivedObject(*bytes, platform::ArchiveClassList{})
                        : platform::PlistResult<platform::ArchivedObject>::failure("none");
      if (!root || !root->dictionary()) {
        log << "no large data for " << url << std::endl;
        return 1;
      }
      // A missing key or a value that is not bytes gives an empty vector, so it is logged with
      // size 0 and does not fail the step.
      auto field = [&](const char* key) {
        auto it = root->dictionary()->find(key);
        return it != root->dictionary()->end() && it->second.data() ? *it->second.data() : std::vector<uint8_t>{};
      };
      const std::vector<uint8_t> preview = field("previewimagedata");
      line += " data=" + std::to_string(field("file_data").size()) + " preview=" + std::to_string(preview.size()) +
              (q["generalpastboard"] == "1" ? " general" : " named") + " previewSum=" + fingerprint(preview);
    }
    if (q.contains("description")) line += " description=" + b64Decode(q["description"]);
    log << line << std::endl;
    // The share is already in the log here, so a watcher can see it arrive before sending the
    // release. A release that came during an earlier step counts too, and each hold uses up one.
    // Shares that arrive meanwhile wait in the queue.
    if (args[i].starts_with("hold:")) {
      while (releases == 0) {
        if (!waitMore()) {
          log << "not released at " << args[i] << std::endl;
          return 1;
        }
      }
      --releases;
    }
    const std::string error = args[i].substr(args[i].find(':') + 1);
    auto answer =
        platform::Url::parse(unescape(q["callback_name"]) + "://response_from_jy?error=" + error +
                             "&error_description=" + b64Encode("done") + "&error_extend_info=" + b64Encode("x"));
    if (!answer || !platform::AppUrls::openURL(*answer, std::string(kMessengerBundle))) {
      log << "could not answer" << std::endl;
      return 1;
    }
  }
  return 0;
}

// The plug-in record and its list, as the messenger reads them.
struct Record : platform::Archivable {
  std::map<std::string, std::string> fields;
  // Number of entries in the icon dictionary; stays 0 when it is absent or of another type.
  size_t icons = 0;
  std::string className() const override { return "JyPluginMetadata"; }
  // Empty because this type serves reading only; OwnRecord does the writing.
  void encodeWithCoder(platform::KeyedArchiver&) const override {}
  bool initWithCoder(platform::KeyedUnarchiver& c) override {
    // Kept as text beside the strings, so one loop over the sorted map prints every field.
    fields["ApiVersion"] = std::to_string(c.decodeInt("ApiVersion"));
    for (const char* k : {"scheme", "displayName", "bundleIdentifier", "version"})
      fields[k] = c.decodeString(k).value_or("");
    if (auto o = c.decodeObject("iconFiles"); o && o->dictionary()) icons = o->dictionary()->size();
    // Absent strings were stored as "", so an incomplete record still loads and shows its gaps
    // when printed.
    return true;
  }
};
// Each item keeps the raw bytes of one record's archive, to be unarchived separately by the
// caller. Elements that are not bytes are passed over.
struct List : platform::Archivable {
  std::vector<std::vector<uint8_t>> items;
  std::string className() const override { return "JyDataArray"; }
  void encodeWithCoder(platform::KeyedArchiver&) const override {}
  bool initWithCoder(platform::KeyedUnarchiver& c) override {
    if (auto o = c.decodeObject("array"); o && o->array())
      for (const auto& e : *o->array())
        if (e.data()) items.push_back(*e.data());
    return true;
  }
};

// Prints each matching record and not just the first, so an app entered twice shows as
// "records=2". A readable list without a match prints "records=0" and ends with 1; without a
// readable list nothing is printed.
int messengerRegistration(const Args& args) {
  if (args.size() != 1) return 2;
  auto pb = platform::Pasteboard::pasteboardWithName(kRegistration, false);
  auto bytes = pb ? pb->dataForPasteboardType(kRegistration) : std::nullopt;
  if (!bytes) return 1;
  platform::ArchiveClassList listClass;
  listClass.add<List>("JyDataArray");
  auto list = platform::KeyedUnarchiver::unarchivedObject(*bytes, listClass);
  if (!list || !list->objectAs<List>()) return 1;
  int found = 0;
  for (const auto& item : list->objectAs<List>()->items) {
    platform::ArchiveClassList recordClass;
    recordClass.add<Record>("JyPluginMetadata");
    auto r = platform::KeyedUnarchiver::unarchivedObject(item, recordClass);
    auto rec = r ? r->objectAs<Record>() : nullptr;
    // Items that do not unarchive as a record are skipped, so one odd entry does not hide the
    // others.
    if (!rec || rec->fields["bundleIdentifier"] != args[0]) continue;
    ++found;
    for (const auto& [k, v] : rec->fields) std::printf("%s=%s\n", k.c_str(), v.c_str());
    std::printf("icons=%zu\n", rec->icons);
  }
  std::printf("records=%d\n", found);
  return found ? 0 : 1;
}

int browserServe(const Args& args) {
  if (args.size() != 4) return 2;
  const auto timeout = millisecondsArg(args[1]);
  if (!timeout) return fail(2, "the timeout '" + args[1] + "' is not a number of milliseconds");
  std::ofstream log(args[0]);
  if (!log) return fail(1, "cannot write its log " + args[0] + ": " + std::strerror(errno));
  if (!registerApp("com.example.browser", {"dizarazeza"})) return 1;
  // Waits once and answers the first address only; others in the same batch are neither logged nor
  // answered.
  auto got = platform::AppUrls::waitForInbox("com.example.browser", *timeout);
  if (got.empty()) return 1;
  log << "opened " << got[0].url << std::endl;
  // The default, so any word other than "complete" or "broken" is answered as a cancel.
  std::string result = "result=cancel";
  if (args[3] == "complete") result = "result=complete&response=%7B%22ret%22%3A0%2C%22msg%22%3A%22ok%22%7D";
  // Says "complete" as well, but its response decodes to {"msg":"ok"}, without the "ret" that the
  // complete answer carries.
  if (args[3] == "broken") result = "result=complete&response=%7B%22msg%22%3A%22ok%22%7D";
  // The '#' directly after '?' leaves the query empty and puts the whole result into the fragment.
  auto reply = platform::Url::parse(args[2] + "?#action=shareToJy&" + result);
  return reply && platform::AppUrls::openURL(*reply, std::string("com.example.browser")) ? 0 : 1;
}

// A record and a list as another registering app writes them.
struct OwnRecord : platform::Archivable {
  std::string scheme, bundle;
  std::string className() const override { return "JyPluginMetadata"; }
  std::vector<std::string> superclassNames() const override { return {}; }
  // These are the keys Record decodes; a key renamed here alone would read back there as empty or
  // zero.
  void encodeWithCoder(platform::KeyedArchiver& c) const override {
    c.encodeInt(1, "ApiVersion");
    c.encodeObject(scheme, "scheme");
    c.encodeObject(std::string("Other"), "displayName");
    c.encodeObject(bundle, "bundleIdentifier");
    c.encodeObject(std::string("1.0"), "version");
    c.encodeObject(platform::ArchivedObject::Dictionary{}, "iconFiles");
  }
  // Reads nothing, so stored records have to be unarchived as Record to see their fields.
  bool initWithCoder(platform::KeyedUnarchiver&) override { return true; }
};
// Both reads and writes, because registering has to carry over the records of other apps. They are
// held as raw bytes and go back without being decoded and encoded again.
struct OwnList : platform::Archivable {
  std::vector<std::vector<uint8_t>> items;
  std::string className() const override { return "JyDataArray"; }
  void encodeWithCoder(platform::KeyedArchiver& c) const override {
    platform::ArchivedObject::Array a;
    for (const auto& i : items) a.emplace_back(i);
    c.encodeObject(std::move(a), "array");
  }
  bool initWithCoder(platform::KeyedUnarchiver& c) override {
    if (auto o = c.decodeObject("array"); o && o->array())
      for (const auto& e : *o->array())
        if (e.data()) items.push_back(*e.data());
    return true;
  }
};

// Puts the object under the key "root" and gives nullopt when the archive cannot be finished. Used
// for a single record and for the whole list.
std::optional<std::vector<uint8_t>> archiveRoot(const std::shared_ptr<platform::Archivable>& o) {
  platform::KeyedArchiver a;
  a.encodeObject(o, "root");
  auto r = a.finishEncoding();
  if (!r) return std::nullopt;
  return std::move(*r);
}

int pluginRegister(const Args& args) {
  if (args.size() != 3) return 2;
  // Text that is not a number gives 0; then no round runs, the list stays as it was and the status
  // is 0.
  const int rounds = std::atoi(args[2].c_str());
  auto pb = platform::Pasteboard::pasteboardWithName(kRegistration, true);
  if (!pb) return 1;
  for (int round = 0; round < rounds; ++round) {
    // Taken anew in each round and let go at its end, so other registering processes can get in
    // between rounds but not between the read and the write of one.
    platform::FileLock lock(platform::AppFolders::shared() / "MessengerBridge" /
                            (std::string(kRegistration) + ".lock"));
    if (!lock.held()) return 1;
    // Stays empty when the pasteboard has no list or one that does not unarchive, so the round
    // then writes a list holding only its own record.
    auto list = std::make_shared<OwnList>();
    if (auto bytes = pb->dataForPasteboardType(kRegistration)) {
      platform::ArchiveClassList listClass;
      listClass.add<OwnList>("JyDataArray");
      auto old = platform::KeyedUnarchiver::unarchivedObject(*bytes, listClass);
      if (old && old->objectAs<OwnList>()) list = old->objectAs<OwnList>();
    }
    auto mine = std::make_shared<OwnRecord>();
    mine->bundle = args[0];
    // Each round replaces the record of the one before: with scheme "abc" and 3 rounds, "abc-2" is
    // what remains.
    mine->scheme = args[1] + "-" + std::to_string(round);
    auto item = archiveRoot(mine);
    if (!item) return 1;
    bool replaced = false;
    for (auto& existing : list->items) {
      platform::ArchiveClassList recordClass;
      recordClass.add<Record>("JyPluginMetadata");
      auto r = platform::KeyedUnarchiver::unarchivedObject(existing, recordClass);
      auto rec = r ? r->objectAs<Record>() : nullptr;
      if (rec && rec->fields["bundleIdentifier"] == args[0]) {
        // Replaced in place, so the list keeps its order and does not grow from round to round;
        // the search ends at the first match.
        existing = *item;
        replaced = true;
        break;
      }
    }
    if (!replaced) list->items.push_back(*item);
    auto bytes = archiveRoot(list);
    if (!bytes || !pb->setData(*bytes, kRegistration)) return 1;
  }
  return 0;
}

KUILE_SECOND_APP_COMMAND("messenger-serve", messengerServe);
KUILE_SECOND_APP_COMMAND("plugin-register", pluginRegister);
KUILE_SECOND_APP_COMMAND("messenger-registration", messengerRegistration);
KUILE_SECOND_APP_COMMAND("browser-serve", browserServe);

}  // namespace
}  // namespace kuile::second_app
