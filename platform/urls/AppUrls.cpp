#include "platform/urls/AppUrls.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/app/Application.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/SteadyDeadline.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/FileLock.h"
#include "platform/fs/FileProblems.h"
#include "platform/fs/OwnFiles.h"
#include "platform/log/SystemLog.h"
#include "platform/plist/PropertyList.h"
#include "platform/sync/Locked.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxSchemeTableBytes = 1u << 20;
constexpr size_t kMaxMessageBytes = Url::kMaxLength + 4096;
constexpr size_t kMaxSchemeLength = 256;

fs::path schemesFile() { return AppUrls::folder() / "Schemes"; }
fs::path lockFile() { return AppUrls::folder() / ".lock"; }
fs::path stagingFolder() { return AppUrls::folder() / "Staging"; }
fs::path inboxFolder(std::string_view bundleId) { return AppUrls::folder() / "Inbox" / std::string(bundleId); }

std::optional<std::string> normalisedScheme(std::string_view scheme) {
  if (scheme.empty() || scheme.size() > kMaxSchemeLength || !std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return std::nullopt;
  }
  std::string out;
  for (const char c : scheme) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
    out += static_cast<char>(std::tolower(u));
  }
  return out;
}

// The table as it stands; an unreadable or damaged table reads as empty (a registration rewrites it).
PlistValue::Dictionary parseSchemes(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) return {};
  auto root = readPropertyList(*bytes);
  if (!root || !root->dictionary()) return {};
  return *root->dictionary();
}

PlistValue::Dictionary readSchemes() { return parseSchemes(readFile(schemesFile(), kMaxSchemeTableBytes)); }

// Every start registers the app's schemes: the table is written only when that changes its bytes.
bool changeSchemes(const std::function<void(PlistValue::Dictionary&)>& change) {
  const auto result =
      updateSharedFile(schemesFile(), lockFile(), kMaxSchemeTableBytes,
                       [&](const std::optional<std::vector<uint8_t>>& current) -> std::optional<std::vector<uint8_t>> {
                         auto table = parseSchemes(current);
                         change(table);
                         auto bytes = writePropertyList(PlistValue(std::move(table)), PlistFormat::Binary);
                         if (!bytes) return std::nullopt;
                         return std::move(*bytes);
                       });
  return result == SharedFileUpdate::Unchanged || result == SharedFileUpdate::Written;
}

std::string messageName() {
  static std::atomic<uint64_t> counter{0};
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  char name[96];
  std::snprintf(name, sizeof name, "%020lld-%010d-%010llu", static_cast<long long>(ns), static_cast<int>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return name;
}

// Three runs of digits joined by '-', as messageName makes them.
bool isMessageName(std::string_view name) {
  int runs = 0;
  size_t digits = 0;
  for (const char c : name) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '-' && digits > 0 && runs < 2) {
      ++runs;
      digits = 0;
    } else {
      return false;
    }
  }
  return runs == 2 && digits > 0;
}

std::optional<OpenedAppUrl> readMessage(const fs::path& file) {
  auto bytes = readFile(file, kMaxMessageBytes);
  if (!bytes) return std::nullopt;
  auto root = readPropertyList(*bytes);
  if (!root) return std::nullopt;
  const PlistValue* url = root->find("url");
  if (!url || !url->string() || !Url::parse(*url->string())) return std::nullopt;
  OpenedAppUrl out{*url->string(), std::nullopt};
  if (const PlistValue* source = root->find("sourceApplication"); source && source->string()) {
    out.sourceApplication = *source->string();
  }
  return out;
}

}  // namespace

fs::path AppUrls::folder() { return AppFolders::shared() / "AppUrls"; }

bool AppUrls::isValidBundleIdentifier(std::string_view bundleId) {
  if (bundleId.empty() || bundleId.size() > 255 || bundleId == "." || bundleId == "..") return false;
  return std::all_of(bundleId.begin(), bundleId.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

bool AppUrls::registerSchemes(std::string_view bundleId, const std::vector<std::string>& schemes) {
  if (!isValidBundleIdentifier(bundleId)) return false;
  std::vector<std::string> normalised;
  for (const auto& s : schemes) {
    auto n = normalisedScheme(s);
    if (!n) return false;
    normalised.push_back(std::move(*n));
  }
  return changeSchemes([&](PlistValue::Dictionary& table) {
    for (const auto& s : normalised) table.insert_or_assign(s, PlistValue(std::string(bundleId)));
  });
}

bool AppUrls::registerMainBundleSchemes() {
  const BundleInfo info = Bundle::main();
  if (!info.identifier) return false;
  std::vector<std::string> schemes;
  for (const auto& type : info.urlTypes) schemes.insert(schemes.end(), type.schemes.begin(), type.schemes.end());
  return registerSchemes(*info.identifier, schemes);
}

bool AppUrls::unregisterApp(std::string_view bundleId) {
  if (!isValidBundleIdentifier(bundleId)) return false;
  return changeSchemes([&](PlistValue::Dictionary& table) {
    std::erase_if(table,
                  [&](const auto& entry) { return entry.second.string() && *entry.second.string() == bundleId; });
  });
}

std::optional<std::string> AppUrls::appForScheme(std::string_view scheme) {
  auto n = normalisedScheme(scheme);
  if (!n) return std::nullopt;
  const auto table = readSchemes();
  auto it = table.find(*n);
  if (it == table.end() || !it->second.string() || !isValidBundleIdentifier(*it->second.string())) return std::nullopt;
  return *it->second.string();
}

bool AppUrls::canOpenURL(const Url& url) { return appForScheme(url.scheme()).has_value(); }

bool AppUrls::openURL(const Url& url) { return openURL(url, Bundle::main().identifier); }

bool AppUrls::openURL(const Url& url, const std::optional<std::string>& sourceApplication) {
  const auto app = appForScheme(url.scheme());
  if (!app) return false;
  PlistValue::Dictionary message{{"url", PlistValue(url.absoluteString())}};
  if (sourceApplication) message.emplace("sourceApplication", PlistValue(*sourceApplication));
  auto bytes = writePropertyList(PlistValue(std::move(message)), PlistFormat::Binary);
  if (!bytes) return false;
  const fs::path inbox = inboxFolder(*app);
  if (!ensureDirectory(stagingFolder()) || !ensureDirectory(inbox)) return false;
  // Written whole elsewhere, then renamed in: the inbox never holds a partial message.
  const std::string name = messageName();
  const fs::path staged = stagingFolder() / name;
  if (!writeFileAtomically(staged, *bytes)) return false;
  std::error_code ec;
  fs::rename(staged, inbox / name, ec);
  if (ec) {
    sayFileProblem("cannot move a message into", inbox, fileErrorReason(inbox / name, ec.value()));
    fs::remove(staged, ec);
    return false;
  }
  return true;
}

std::vector<OpenedAppUrl> AppUrls::takeInbox(std::string_view bundleId) {
  std::vector<OpenedAppUrl> out;
  if (!isValidBundleIdentifier(bundleId)) return out;
  const fs::path inbox = inboxFolder(bundleId);
  std::error_code ec;
  // A link in the inbox's place (or on its way) holds no messages of the app's.
  if (!reachedWithoutLink("cannot read the messages in", inbox)) return out;
  // An empty inbox (every start looks once) needs no lock: a message arrives whole, by rename.
  if (fs::is_empty(inbox, ec) || ec) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      sayFileProblem("cannot read the inbox", inbox, fileErrorReason(inbox, ec.value()));
    }
    return out;
  }
  FileLock lock(lockFile());
  if (!lock.held()) return out;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    // Only messages are taken: another file there is someone else's, left as it is.
    if (!isMessageName(file.filename().string())) {
      sayFileProblem("not taking", file, "it is not a message: its name is not a message's");
      continue;
    }
    // One the process may not write is someone else's: not taken, so not delivered at every look.
    if (!mayReplaceFile(file, "cannot take")) continue;
    auto message = readMessage(file);
    fs::remove(file, ec);
    if (message) out.push_back(std::move(*message));
  }
  return out;
}

std::vector<OpenedAppUrl> AppUrls::waitForInbox(std::string_view bundleId, std::chrono::milliseconds timeout) {
  if (!isValidBundleIdentifier(bundleId)) return {};
  const auto deadline = steadyDeadline(std::chrono::steady_clock::now(), timeout);
  const fs::path inbox = inboxFolder(bundleId);
  (void)ensureDirectory(inbox);  // a missing inbox only means the wait times out
  // Watch first, then look: a URL that lands between the two still wakes the wait.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd >= 0) ::inotify_add_watch(fd, inbox.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
  std::vector<OpenedAppUrl> out;
  for (;;) {
    out = takeInbox(bundleId);
    if (!out.empty()) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Without inotify, look again every 50 ms.
    const int wait = fd >= 0 ? static_cast<int>(std::min<long long>(left.count(), 1000)) : 50;
    if (fd >= 0 && ::poll(&p, 1, wait) > 0) {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    } else if (fd < 0) {
      ::poll(nullptr, 0, wait);
    }
  }
  if (fd >= 0) ::close(fd);
  return out;
}

namespace {

// The tests' refusal of one inotify call, and the calls of its kind seen since it was set.
struct InotifyFault {
  std::optional<AppUrlReceiver::InotifyRefusal> refusal;
  int seen = 0;
};
Locked<InotifyFault> gInotifyFault;

// True, with errno set, when the tests have inotify refuse this call.
bool refusedForTesting(AppUrlReceiver::InotifyCall call) {
  const int error = gInotifyFault.with([&](InotifyFault& fault) {
    if (!fault.refusal || fault.refusal->call != call) return 0;
    return fault.seen++ >= fault.refusal->passing ? fault.refusal->error : 0;
  });
  if (error == 0) return false;
  errno = error;
  return true;
}

int inotifyInit() {
  if (refusedForTesting(AppUrlReceiver::InotifyCall::Init)) return -1;
  return ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
}

// What arrives in the inbox, and the inbox itself going (removed or moved away; IN_IGNORED comes
// anyway). IN_ONLYDIR: a file put in its place is not watched.
constexpr uint32_t kInboxEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The folders above it under the shared folder (AppUrls/Inbox, AppUrls): moved away, they take the
// inbox with them and no event of the inbox's own says so.
constexpr uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The inbox's watch first, then its folders' up to AppUrls; empty with errno set when one fails.
std::vector<int> addWatches(int fd, const fs::path& inbox) {
  using Call = AppUrlReceiver::InotifyCall;
  const std::pair<fs::path, Call> each[] = {{inbox, Call::WatchInbox},
                                            {inbox.parent_path(), Call::WatchInboxFolder},
                                            {inbox.parent_path().parent_path(), Call::WatchAppUrlsFolder}};
  std::vector<int> watches;
  for (const auto& [at, call] : each) {
    const int wd = refusedForTesting(call)
                       ? -1
                       : ::inotify_add_watch(fd, at.c_str(), watches.empty() ? kInboxEvents : kFolderEvents);
    if (wd < 0) {
      const int error = errno;
      for (const int w : watches) ::inotify_rm_watch(fd, w);
      errno = error;
      return {};
    }
    watches.push_back(wd);
  }
  return watches;
}

// An inotify instance watching `inbox`, or -1 with errno set.
int watchInbox(const fs::path& inbox, std::vector<int>& watches) {
  const int fd = inotifyInit();
  if (fd < 0) return -1;
  watches = addWatches(fd, inbox);
  if (watches.empty()) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Why `folder` cannot be made: something else has its name, or the system's reason.
std::string whyNoFolder(const fs::path& folder, int error) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return "it is not a folder";
  return std::strerror(error != 0 ? error : ENOENT);
}

}  // namespace

void AppUrlReceiver::refuseWatchForTesting(std::optional<std::chrono::milliseconds> lookEvery) {
  // EMFILE: as inotify_init1 answers at the user's limit of instances.
  refuseInotifyForTesting(lookEvery ? std::optional(InotifyRefusal{InotifyCall::Init, EMFILE, 0, *lookEvery})
                                    : std::nullopt);
}

void AppUrlReceiver::refuseInotifyForTesting(std::optional<InotifyRefusal> refusal) {
  gInotifyFault.set(InotifyFault{refusal, 0});
}

std::unique_ptr<AppUrlReceiver> AppUrlReceiver::start(std::optional<std::string> bundleId) {
  if (!bundleId) bundleId = Bundle::main().identifier;
  if (!bundleId || !AppUrls::isValidBundleIdentifier(*bundleId)) {
    systemLog("app URLs: no valid bundle identifier; other apps cannot open this one");
    return nullptr;
  }
  const fs::path inbox = inboxFolder(*bundleId);
  errno = 0;
  if (!ensureDirectory(inbox)) {
    const std::string why = whyNoFolder(inbox, errno);
    systemLog("app URLs: cannot make the inbox " + inbox.string() + " (" + why + "); other apps cannot open this one");
    return nullptr;
  }
  // Other apps rename their URLs into it and the receiver removes what it took: one it cannot write
  // into would hear nothing, or the same URLs at every look.
  if (::faccessat(AT_FDCWD, inbox.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const std::string why = std::strerror(errno);
    systemLog("app URLs: cannot write into the inbox " + inbox.string() + " (" + why +
              "); other apps cannot open this one");
    return nullptr;
  }
  std::vector<int> watches;
  const int fd = watchInbox(inbox, watches);
  const int watchError = errno;
  const auto refusal = gInotifyFault.get().refusal;
  const auto lookEvery = refusal ? refusal->lookEvery : kLookEvery;
  if (fd < 0) {
    // Another app's URL would otherwise wait in the inbox unheard for the whole run.
    systemLog("app URLs: cannot watch the inbox " + inbox.string() + " (inotify: " + std::strerror(watchError) +
              "); looking into it every " + std::to_string(lookEvery.count()) + " ms instead");
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    systemLog("app URLs: no stop descriptor for the inbox's thread; other apps cannot open this one");
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  std::unique_ptr<AppUrlReceiver> receiver(new AppUrlReceiver(*bundleId, fd, std::move(watches), stopFd, lookEvery));
  receiver->thread_ = std::thread([r = receiver.get()] {
    pthread_setname_np(pthread_self(), "app-urls");
    r->run();
  });
  return receiver;
}

AppUrlReceiver::AppUrlReceiver(std::string bundleId, int inotifyFd, std::vector<int> watches, int stopFd,
                               std::chrono::milliseconds lookEvery)
    : bundleId_(std::move(bundleId)),
      inbox_(inboxFolder(bundleId_)),
      inotifyFd_(inotifyFd),
      watches_(std::move(watches)),
      watching_(!watches_.empty()),
      stopFd_(stopFd),
      lookEvery_(lookEvery) {}

AppUrlReceiver::~AppUrlReceiver() {
  // Wakes the thread whether it waits for inotify or for its next look.
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  ::close(stopFd_);
}

void AppUrlReceiver::unwatch() {
  // A watch of a folder that was removed is gone already: its removal fails, harmlessly.
  for (const int w : watches_) ::inotify_rm_watch(inotifyFd_, w);
  watches_.clear();
  watching_.store(false);
}

bool AppUrlReceiver::restoreInbox(bool wentAway) {
  std::error_code ec;
  const bool missing = !fs::is_directory(inbox_, ec);
  const std::string named = "app URLs: the inbox " + inbox_.string();
  const std::string every = std::to_string(lookEvery_.count()) + " ms";
  errno = 0;
  // Owner-only, as the start made it (the folders above it too, when they went with it).
  if (!ensureDirectory(inbox_, FileProtection::OwnerOnly)) {
    const std::string why = whyNoFolder(inbox_, errno);
    // Said once until it is back: the receiver looks for it every lookEvery_ meanwhile.
    if (said_ != Said::CannotMake) {
      systemLog(named + " went away and cannot be made again (" + why + "); looking for it every " + every +
                " until it can be");
      said_ = Said::CannotMake;
    }
    return false;
  }
  int watchError = 0;
  if (inotifyFd_ >= 0) {
    watches_ = addWatches(inotifyFd_, inbox_);
    if (watches_.empty()) watchError = errno;
    watching_.store(!watches_.empty());
  }
  if (said_ == Said::CannotMake) {
    systemLog(named + " is back" + (watching_.load() ? "; watching it again" : ""));
  } else if (wentAway || missing) {
    systemLog(named + " went away; made it again" + (watching_.load() ? " and watching it" : ""));
  }
  if (watchError != 0) {
    // The inbox is there: the receiver looks into it every lookEvery_, and tries the watch again then.
    if (said_ != Said::CannotWatch) {
      systemLog(named + " cannot be watched again (inotify: " + std::strerror(watchError) +
                "); looking into it every " + every + " until it can be");
    }
    said_ = Said::CannotWatch;
  } else {
    if (said_ == Said::CannotWatch) systemLog(named + " is watched again");
    said_ = Said::Nothing;
  }
  return true;
}

void AppUrlReceiver::readEvents(bool& wentAway, bool& overflow) {
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = ::read(inotifyFd_, buf, sizeof buf)) > 0) {
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buf + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      // Events of watches dropped earlier (their IN_IGNORED) say nothing of the current ones.
      const bool current = std::find(watches_.begin(), watches_.end(), event.wd) != watches_.end();
      if (current && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) wentAway = true;
      // Lost events may have held the inbox's going: it is watched anew to be sure.
      if (event.mask & IN_Q_OVERFLOW) overflow = true;
    }
  }
}

void AppUrlReceiver::run() {
  auto replay = [id = bundleId_] {
    DispatchQueue::main()->async([id] {
      for (auto& message : AppUrls::takeInbox(id)) {
        Application::shared().openURL(Url::parse(message.url), message.sourceApplication);
      }
    });
  };
  replay();  // what waited before the watch began
  for (;;) {
    // Only a watched inbox is waited on: without a watch, inotify holds nothing but the ends of the
    // watches a refused attempt dropped (IN_IGNORED), which would end every wait at once; they are read
    // at the next look. poll passes over a negative descriptor.
    const bool heard = !watches_.empty();
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {heard ? inotifyFd_ : -1, POLLIN, 0}};
    const int wait = heard ? -1 : static_cast<int>(std::min<long long>(lookEvery_.count(), INT_MAX));
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      systemLog("app URLs: cannot wait for the inbox " + inbox_.string() + " (" + why +
                "); other apps cannot open this one until it starts again");
      return;
    }
    activity_.with([&](Activity& a) {
      ++a.wakeUps;
      if (ready == 0) ++a.looks;
    });
    if (fds[0].revents) return;
    bool wentAway = false, overflow = false;
    if (inotifyFd_ >= 0 && (!heard || fds[1].revents)) readEvents(wentAway, overflow);
    if (wentAway || overflow) unwatch();
    // Without a watch this is a look: it makes the inbox again when it went, and watches it when it can.
    // It goes on to read the inbox whether or not the watch was taken; only an inbox that cannot be made
    // waits for the next look.
    if (watches_.empty() && !restoreInbox(wentAway)) continue;
    if (!heard || wentAway || overflow) {
      std::error_code ec;
      if (fs::is_empty(inbox_, ec) || ec) continue;
    }
    replay();
  }
}

}  // namespace platform
