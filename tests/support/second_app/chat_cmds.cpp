// The chat app, played by the second app. It speaks the chat bridge's formats from its own code
// here (records written and read by hand), so a fault in the bridge's codec cannot hide on both
// sides.
//   chat-registration <app-id>
//       prints the app's entry on "lumo_register", one "key=value" a line (bytes as "key=<n bytes>")
//   chat-serve <app-id> <6|7> <log-file> <timeout-ms> <step>...
//       registers "lumo" and "lumova" for com.example.lumo, then answers one URL per step, in order:
//         share:<result>          a "sendreq" record (1010/1020) -> a 2020 record with that result
//         auth:code:<code>        an authorisation (URL from 7, 1030 record below) -> code and its state
//         auth:deny               -> code=authdeny with its state
//         auth:wrong-state        -> a code with a state that is not the one sent
//         pay:<ret>               a payment URL -> ret and returnKey "rk"
//       and writes what it saw to the log file, one line each (pictures as "<size>:<checksum>").
// Exit status: 0 every step answered, 1 a step failed or timed out, 2 usage.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <string>

#include "platform/fs/AppFolders.h"
#include "platform/fs/FileLock.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/PropertyList.h"
#include "platform/urls/AppUrls.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

using platform::Pasteboard;
using platform::PlistValue;
using Dict = PlistValue::Dictionary;

// Plays the receiving side of a share, authorisation or payment exchange from a script of steps.
// chatServe claims the URL schemes and hands the steps to FakeChat, whose serve loop pairs each
// step with the next URL from the inbox. The answer method picks the reply from the step and the
// URL's shape; for a record it first takes the request off the pasteboard, then puts its own in
// the same slot. Replies go out as URLs whose scheme is the app id. Both record methods work under
// one lock file, and chatRegistration stands apart, only reading a registration entry.
constexpr const char* kChatBundle = "com.example.lumo";

// A missing board, absent or empty data, an unreadable property list and a root that is no
// dictionary all give nullopt, so callers handle them alike as "no records".
std::optional<Dict> rootOf(const std::shared_ptr<Pasteboard>& pb) {
  if (!pb) return std::nullopt;
  auto data = pb->dataForPasteboardType("content");
  if (!data || data->empty()) return std::nullopt;
  auto root = platform::readPropertyList(*data);
  if (!root || !root->dictionary()) return std::nullopt;
  return *root->dictionary();
}

// A missing key and a value of another type both read as "", so a log line shows an empty field
// instead of the step failing.
std::string text(const Dict& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.string() ? *it->second.string() : "";
}

std::vector<uint8_t> bytesOf(const Dict& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.data() ? *it->second.data() : std::vector<uint8_t>{};
}

// Values stay percent-encoded as they came, so a state can go back into the reply URL unchanged.
// "?scope=a&state=b%20c" gives scope "a" and state "b%20c". A piece without '=' is dropped, and
// the later of two equal keys wins.
std::map<std::string, std::string> query(const std::string& url) {
  std::map<std::string, std::string> out;
  const size_t q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string piece = rest.substr(0, amp);
    const size_t eq = piece.find('=');
    if (eq != std::string::npos) out[piece.substr(0, eq)] = piece.substr(eq + 1);
    // Must come before the next line: npos + 1 wraps to 0, so the last piece would be read again
    // forever.
    if (amp == std::string::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// One run of the script for one app id. The version flag is fixed at construction and decides
// which pasteboards carry the records, so a run does not mix the two ways.
class FakeChat {
 public:
  FakeChat(std::string appId, bool seven, const std::string& log)
      : appId_(std::move(appId)), seven_(seven), log_(log) {}

  // Stops at the first step that fails. The timeout is handed anew to each wait, so it bounds one
  // step and not the whole run, and URLs left over after the last step are not looked at.
  int serve(const std::vector<std::string>& steps, std::chrono::milliseconds timeout) {
    for (const auto& step : steps) {
      auto url = next(timeout);
      if (!url) {
        say("timeout waiting for " + step);
        return 1;
      }
      if (!answer(step, *url)) return 1;
    }
    return 0;
  }

 private:
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    // Waits only when nothing is queued. One wait can bring several URLs: all are logged on
    // arrival, but one is returned, so the log may show a later URL before the answer to an
    // earlier one.
    if (pending_.empty()) {
      for (auto& m : platform::AppUrls::waitForInbox(kChatBundle, timeout)) {
        say("url " + m.url + " from " + m.sourceApplication.value_or("-"));
        pending_.push_back(m.url);
      }
    }
    if (pending_.empty()) return std::nullopt;
    auto u = pending_.front();
    pending_.pop_front();
    return u;
  }

  // std::endl flushes each line, so the log can be followed while the command is still running.
  void say(const std::string& line) { log_ << line << std::endl; }

  // The record this app left for us, taken off the pasteboard with its file bytes.
  std::optional<Dict> takeRecord(std::vector<uint8_t>& file) {
    // Held from the read to the write-back. Without it, a record another lock holder adds in
    // between would be overwritten by the older dictionary.
    platform::FileLock lock(platform::AppFolders::shared() / "ChatBridge" / "records.lock");
    auto pb = seven_ ? Pasteboard::generalPasteboard() : Pasteboard::pasteboardWithName("lumo_data", false);
    auto root = rootOf(pb);
    if (!root || !root->contains(appId_) || !root->at(appId_).dictionary()) return std::nullopt;
    Dict record = *root->at(appId_).dictionary();
    // Only this app's entry goes; the rest of the dictionary is written back. The record was
    // copied first because at() refers into the root being changed.
    root->erase(appId_);
    if (!pb->setData(*platform::writePropertyList(PlistValue(*root), platform::PlistFormat::Binary), "content"))
      return std::nullopt;
    // On the general pasteboard the bytes travel inside the record; otherwise they sit on a board
    // of their own. Where there are none, the caller's vector keeps what it had.
    if (seven_) {
      if (auto it = record.find("fileData"); it != record.end() && it->second.data()) file = *it->second.data();
    } else if (auto filePb = Pasteboard::pasteboardWithName("lumo_file", false)) {
      file = filePb->dataForPasteboardType("content").value_or(std::vector<uint8_t>{});
      (void)filePb->setData(std::vector<uint8_t>{}, "content");  // the bytes are taken; emptying is tidy-up
    }
    return record;
  }

  bool putRecord(const Dict& record) {
    platform::FileLock lock(platform::AppFolders::shared() / "ChatBridge" / "records.lock");
    std::shared_ptr<Pasteboard> pb;
    Dict root;
    // The general pasteboard gets a fresh root holding just this record, while the named board is
    // merged so that other apps' entries stay. In both cases an earlier record under this app id
    // is replaced.
    if (seven_) {
      pb = Pasteboard::generalPasteboard();
    } else {
      pb = Pasteboard::pasteboardWithName("lumo_data", true);
      (void)pb->setPersistent(true);
      root = rootOf(pb).value_or(Dict{});
    }
    root.insert_or_assign(appId_, PlistValue(record));
    return pb->setData(*platform::writePropertyList(PlistValue(root), platform::PlistFormat::Binary), "content");
  }

  bool open(const std::string& url) {
    auto u = platform::Url::parse(url);
    const bool ok = u && platform::AppUrls::openURL(*u, std::string(kChatBundle));
    say(std::string(ok ? "opened " : "could not open ") + url);
    return ok;
  }

  bool answerAuth(const std::string& step, const std::string& state) {
    if (step == "auth:deny") return open(appId_ + "://oauth?code=authdeny&state=" + state);
    // The "not" prefix makes the state differ whatever was sent: "s1" goes back as "nots1".
    if (step == "auth:wrong-state") return open(appId_ + "://oauth?code=stolen&state=not" + state);
    // "auth:code:" is 10 characters long, so the step "auth:code:abc" yields the code "abc".
    return open(appId_ + "://oauth?code=" + step.substr(10) + "&state=" + state);
  }

  // A "pay:" step accepts nothing but a payment URL, so it is checked first. After that the URL
  // decides: an authorisation may come in the query or as a record.
  bool answer(const std::string& step, const std::string& url) {
    const std::string base = "lumova://app/" + appId_ + "/";
    if (url.rfind(base, 0) != 0) {
      say("foreign url " + url);
      return false;
    }
    const std::string rest = url.substr(base.size());
    if (step.rfind("pay:", 0) == 0) {
      if (rest.rfind("pay/?", 0) != 0) return false;
      auto q = query(url);
      say("pay nonceStr=" + q["nonceStr"] + " timeStamp=" + q["timeStamp"] + " signType=" + q["signType"]);
      return open(appId_ + "://pay/?ret=" + step.substr(4) + "&returnKey=rk");
    }
    if (rest.rfind("auth/?", 0) == 0) {
      auto q = query(url);
      say("auth scope=" + q["scope"] + " state=" + q["state"]);
      return answerAuth(step, q["state"]);
    }
    // An exact match, since a record URL carries no parameters; the request itself lies on the
    // pasteboard.
    if (rest != "sendreq/?") return false;
    std::vector<uint8_t> file;
    auto record = takeRecord(file);
    if (!record) {
      say("no record");
      return false;
    }
    const std::string command = text(*record, "command");
    // Logged before the command is checked, so a record that is then refused still leaves its
    // fields in the log.
    say("record command=" + command + " title=" + text(*record, "title") + " scene=" + text(*record, "scene") +
        " objectType=" + text(*record, "objectType") + " sdkver=" + text(*record, "sdkver") +
        " returnFromApp=" + text(*record, "returnFromApp") + " result=" + text(*record, "result") +
        " file=" + std::to_string(file.size()) + " thumb=" + fingerprint(bytesOf(*record, "thumbData")) +
        " description=" + text(*record, "description") + " mediaUrl=" + text(*record, "mediaUrl"));
    if (command == "1030") {
      say("auth scope=" + text(*record, "scope") + " state=" + text(*record, "state"));
      return answerAuth(step, text(*record, "state"));
    }
    if (step.rfind("share:", 0) != 0 || (command != "1010" && command != "1020")) return false;
    Dict answer{{"command", PlistValue("2020")},
                {"result", PlistValue(step.substr(6))},
                {"returnFromApp", PlistValue("1")},
                {"sdkver", PlistValue("1.4.3")},
                {"account", PlistValue("conversation-7")}};
    // The record must lie on the pasteboard before the URL announces it. If writing fails, &&
    // leaves the URL unopened and the step fails.
    return putRecord(answer) && open(appId_ + "://platformId=lumo");
  }

  std::string appId_;
  bool seven_;
  std::ofstream log_;
  // URLs received but not yet paired with a step, oldest first.
  std::deque<std::string> pending_;
};

int chatRegistration(const Args& args) {
  if (args.size() != 1) return 2;
  auto root = rootOf(Pasteboard::pasteboardWithName("lumo_register", false));
  // No board, no entry for the id and an entry that is no dictionary all end with status 1.
  if (!root || !root->contains(args[0]) || !root->at(args[0]).dictionary()) return 1;
  for (const auto& [key, value] : *root->at(args[0]).dictionary()) {
    if (value.string()) std::printf("%s=%s\n", key.c_str(), value.string()->c_str());
    else if (value.data()) std::printf("%s=<%zu bytes>\n", key.c_str(), value.data()->size());
    else std::printf("%s=<other>\n", key.c_str());
  }
  return 0;
}

int chatServe(const Args& args) {
  if (args.size() < 5 || (args[1] != "6" && args[1] != "7")) return 2;
  const auto timeout = millisecondsArg(args[3]);
  if (!timeout) return fail(2, "the timeout '" + args[3] + "' is not a number of milliseconds");
  // Opening for append only tests that the log can be written, early enough to report the reason
  // from errno. FakeChat opens it again in the default mode, which empties it.
  if (!std::ofstream(args[2], std::ios::app))
    return fail(1, "cannot write its log " + args[2] + ": " + std::strerror(errno));
  if (!registerApp(kChatBundle, {"lumo", "lumova"})) return 1;
  FakeChat chat(args[0], args[1] == "7", args[2]);
  // The first four arguments are settings; the size check above ensures at least one step follows
  // them.
  return chat.serve(Args(args.begin() + 4, args.end()), *timeout);
}

}  // namespace

KUILE_SECOND_APP_COMMAND("chat-registration", chatRegistration);
KUILE_SECOND_APP_COMMAND("chat-serve", chatServe);

}  // namespace kuile::second_app
