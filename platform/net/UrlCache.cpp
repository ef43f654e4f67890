/*
 * Keeps HTTP responses by URL in a memory list ordered by last use and, when a folder is set, in
 * one file per URL. A look-up tries memory, then disk; a store replaces the memory entry, drops
 * the least recently used ones above capacity, then writes the file and trims the folder. One
 * mutex guards the list, its byte count and the folder work, while a second one guards the
 * process-wide shared instance. isCacheable() and isFresh() are separate rules for the caller to
 * apply: storing and looking up check neither.
 */
#include "platform/net/UrlCache.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "platform/crypto/SecureRandom.h"
#include "platform/dispatch/WallSeconds.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/OwnFiles.h"
#include "platform/json/Json.h"
#include "platform/text/Ascii.h"

namespace platform {
namespace {

constexpr std::size_t kMaxDiskHead = 64 * 1024;

// The fragment never reaches the server, so "page#a" and "page#b" share one entry. A request
// without a URL gives the empty key, which look-up and store take as nothing to do.
std::string keyFor(const UrlRequest& request) { return request.url ? request.url->withoutFragment() : ""; }

// The flat 256 bytes stand for the head, whatever its real size. Usage is added and subtracted
// through this same function, so memoryUsage_ stays exact as long as a stored entry is not
// altered.
std::size_t costOf(const CachedUrlResponse& c) { return c.data.size() + 256; }

// Disk entry: one line of JSON with the response head, then the body bytes.
std::vector<uint8_t> encode(const CachedUrlResponse& c) {
  // Headers are written as an array of pairs, not as an object, so that their order and repeated
  // names such as Set-Cookie survive.
  Json::Array headers;
  for (const auto& [k, v] : c.response.headers) headers.emplace_back(Json::Array{Json(k), Json(v)});
  Json::Object head{
      {"url", Json(c.response.url.absoluteString())},
      {"status", Json(c.response.statusCode)},
      {"mime", Json(c.response.mimeType)},
      {"headers", Json(std::move(headers))},
      {"stored", Json(static_cast<double>(
                     std::chrono::duration_cast<std::chrono::seconds>(c.storedAt.time_since_epoch()).count()))},
  };
  if (c.response.textEncodingName) head["encoding"] = Json(*c.response.textEncodingName);
  std::string line = Json(std::move(head)).dump() + "\n";
  std::vector<uint8_t> out(line.begin(), line.end());
  out.insert(out.end(), c.data.begin(), c.data.end());
  return out;
}

// Reads back what encode() wrote. A missing field, a wrong type or an unparsable URL gives
// nullopt, which the look-up treats as a miss, so a damaged file costs only a new load.
std::optional<CachedUrlResponse> decode(const std::vector<uint8_t>& bytes) {
  const auto nl =
      std::find(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), kMaxDiskHead)), '\n');
  // The search stops after 64 KiB. In a longer file without a line break there, nl points at that
  // limit and not at end(), hence the second test.
  if (nl == bytes.end() || static_cast<std::size_t>(nl - bytes.begin()) >= kMaxDiskHead) return std::nullopt;
  auto head = Json::tryParse(std::string(bytes.begin(), nl));
  if (!head) return std::nullopt;
  const auto* url = head->find("url");
  const auto* status = head->find("status");
  const auto* mime = head->find("mime");
  const auto* headers = head->find("headers");
  const auto* stored = head->find("stored");
  if (!url || !url->asString() || !status || !status->asNumber() || !mime || !mime->asString() || !headers ||
      !headers->asArray() || !stored || !stored->asNumber()) {
    return std::nullopt;
  }
  auto parsed = Url::parse(*url->asString());
  if (!parsed) return std::nullopt;
  CachedUrlResponse c{UrlResponse(*parsed), {}, {}};
  c.response.statusCode = static_cast<int>(*status->asNumber());
  c.response.mimeType = *mime->asString();
  if (const auto* enc = head->find("encoding"); enc && enc->asString()) c.response.textEncodingName = *enc->asString();
  for (const auto& h : *headers->asArray()) {
    const auto* k = h.at(0);
    const auto* v = h.at(1);
    if (!k || !v || !k->asString() || !v->asString()) return std::nullopt;
    c.response.headers.emplace_back(*k->asString(), *v->asString());
  }
  // Any number may stand there: held to what the clock holds before it becomes a time.
  const double storedSeconds = *stored->asNumber();
  // Converting a NaN, an infinity or a number beyond int64_t to an integer is undefined, so the
  // first two are refused here and the rest is clamped before the cast.
  if (!std::isfinite(storedSeconds)) return std::nullopt;
  c.storedAt = wallTimeAfter({}, static_cast<int64_t>(std::clamp(storedSeconds, -1e15, 1e15)));
  c.data.assign(nl + 1, bytes.end());
  // The length is not part of the stored head; it is taken from the body that was read.
  c.response.expectedContentLength = static_cast<int64_t>(c.data.size());
  return c;
}

// The mutex and the slot are function-local statics, made on first use, so they work even when
// called during static initialisation. sharedSlot() hands out a bare reference: hold this mutex
// while using it.
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<UrlCache>& sharedSlot() {
  static std::shared_ptr<UrlCache> cache;
  return cache;
}

}  // namespace

// Header names compare without regard to case. With a repeated header the first one wins.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  const std::string want = lowercased(name);
  for (const auto& [k, v] : headers) {
    if (lowercased(k) == want) return v;
  }
  return std::nullopt;
}

bool isCacheable(const UrlRequest& request, const UrlResponse& response) {
  if (request.httpMethod != "GET" || response.statusCode != 200 || !response.url.isHttp()) return false;
  const auto cc = findHeader(response.headers, "Cache-Control");
  return !cc || lowercased(*cc).find("no-store") == std::string::npos;
}

// Without a Cache-Control header, or with one that has no usable max-age, the answer is stale.
// "public, max-age=60" keeps an entry fresh until just before storedAt plus 60 seconds; at exactly
// 60 it is stale.
bool isFresh(const CachedUrlResponse& cached, std::chrono::system_clock::time_point now) {
  const auto cc = findHeader(cached.response.headers, "Cache-Control");
  if (!cc) return false;
  const std::string v = lowercased(*cc);
  if (v.find("no-cache") != std::string::npos) return false;
  const auto p = v.find("max-age=");
  if (p == std::string::npos) return false;
  long long seconds = 0;
  std::size_t i = p + 8, digits = 0;
  // Twelve digits at most keep the sum within long long. Reading stops at the first other
  // character, so "max-age=60, public" gives 60.
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) && digits < 12) {
    seconds = seconds * 10 + (v[i] - '0');
    ++i, ++digits;
  }
  if (digits == 0) return false;
  // now - storedAt < max-age, in a form that cannot overflow.
  return now < wallTimeAfter(cached.storedAt, seconds);
}

UrlCache::UrlCache(std::size_t memoryCapacity, std::size_t diskCapacity, std::optional<std::string> diskPath)
    : memoryCapacity_(memoryCapacity), diskCapacity_(diskCapacity) {
  // Without a path diskFolder_ stays empty, and that switches off the disk part of every method,
  // whatever diskCapacity_ says.
  if (diskPath) {
    std::filesystem::path p(*diskPath);
    diskFolder_ = p.is_absolute() ? p : AppFolders::caches() / p;
  }
}

// The caller gets its own shared_ptr, so a cache that setShared() replaces stays alive until its
// last user is done with it. The default one has no disk path and so works from memory alone.
std::shared_ptr<UrlCache> UrlCache::shared() {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_shared<UrlCache>(4u * 1024 * 1024, 20u * 1024 * 1024, std::nullopt);
  return slot;
}

void UrlCache::setShared(std::shared_ptr<UrlCache> cache) {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = std::move(cache);
}

// A URL may hold slashes and be longer than a file name can be, so the name is its MD5 in 32 hex
// digits. ownFiles() recognises files by exactly this form; change both together.
std::optional<std::filesystem::path> UrlCache::fileFor(const std::string& key) const {
  if (!diskFolder_) return std::nullopt;
  const auto digest = md5(key);
  std::string name;
  char buf[3];
  for (const auto b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    name += buf;
  }
  return *diskFolder_ / name;
}

std::optional<CachedUrlResponse> UrlCache::cachedResponse(const UrlRequest& request) {
  const std::string key = keyFor(request);
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (auto it = memory_.begin(); it != memory_.end(); ++it) {
    if (it->first == key) {
      // splice moves the list node without copying the entry and marks it as most recently used,
      // which keeps it longest from eviction.
      memory_.splice(memory_.begin(), memory_, it);
      return memory_.front().second;
    }
  }
  const auto file = fileFor(key);
  if (!file) return std::nullopt;
  const auto bytes = readFile(*file, std::max<std::size_t>(diskCapacity_, kMaxDiskHead));
  if (!bytes) return std::nullopt;
  auto c = decode(*bytes);
  // The file name is only a hash, so the URL inside must match the key too; a file that belongs to
  // another URL is a miss. A disk hit is returned without being added to memory.
  if (!c || c->response.url.withoutFragment() != key) return std::nullopt;
  return c;
}

void UrlCache::storeCachedResponse(const CachedUrlResponse& cached, const UrlRequest& request) {
  const std::string key = keyFor(request);
  if (key.empty()) return;
  const std::size_t cost = costOf(cached);
  std::lock_guard lock(mutex_);
  // The old entry goes first, with its cost, even when the new one turns out too large for memory;
  // otherwise the list could hold a key twice or go on serving the old body.
  for (auto it = memory_.begin(); it != memory_.end(); ++it) {
    if (it->first == key) {
      memoryUsage_ -= costOf(it->second);
      memory_.erase(it);
      break;
    }
  }
  // A twentieth of 4 MiB is 209715 bytes, so with the 256 for the head a body of up to 209459
  // bytes is kept. The limit stops one large response from pushing out most of the others.
  if (memoryCapacity_ > 0 && cost <= memoryCapacity_ / 20) {
    memory_.emplace_front(key, cached);
    memoryUsage_ += cost;
    while (memoryUsage_ > memoryCapacity_ && !memory_.empty()) {
      memoryUsage_ -= costOf(memory_.back().second);
      memory_.pop_back();
    }
  }
  if (const auto file = fileFor(key); file && diskCapacity_ > 0 && cost <= diskCapacity_ / 20) {
    if (ensureDirectory(*diskFolder_)) {
      // A failed write only loses a cache entry.
      (void)writeFileAtomically(*file, std::span<const uint8_t>(encode(cached)));
      trimDisk();
    }
  }
}

namespace {
// The cache's own files in its folder: regular files named as fileFor names them (an MD5 in hex), not
// links. Anything else there is someone else's and is never counted or removed; nor is anything in
// a folder that is a link in the cache folder's place.
std::vector<std::filesystem::directory_entry> ownFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::directory_entry> out;
  std::error_code ec;
  if (std::filesystem::is_symlink(folder, ec) || platform::linkInAppFolders(folder)) return out;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    const bool ours = name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
    std::error_code sec;
    // symlink_status looks at the entry itself; a plain status would follow a link and report its
    // target as a regular file.
    if (ours && e.symlink_status(sec).type() == std::filesystem::file_type::regular) out.push_back(e);
  }
  return out;
}
}  // namespace

// Call with mutex_ held and diskFolder_ set. The folder is measured anew each time, so no disk
// count has to be kept in step with the files.
void UrlCache::trimDisk() {
  std::error_code ec;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
  std::size_t total = 0;
  for (const auto& e : ownFiles(*diskFolder_)) {
    total += static_cast<std::size_t>(e.file_size(ec));
    files.emplace_back(e.last_write_time(ec), e.path());
  }
  // Pairs sort by write time first, so the files written longest ago are removed first. Unlike the
  // memory list, this order takes no account of look-ups.
  std::sort(files.begin(), files.end());
  for (const auto& [when, path] : files) {
    if (total <= diskCapacity_) break;
    const auto size = std::filesystem::file_size(path, ec);
    // Only a file that was really removed lowers the total; if one cannot be removed, the loop
    // goes on to the next.
    if (removeOwnFile(path)) total -= static_cast<std::size_t>(size);
  }
}

void UrlCache::removeCachedResponse(const UrlRequest& request) {
  const std::string key = keyFor(request);
  std::lock_guard lock(mutex_);
  // The cost is taken off inside the predicate, while the entry still exists.
  memory_.remove_if([&](const auto& e) {
    if (e.first != key) return false;
    memoryUsage_ -= costOf(e.second);
    return true;
  });
  if (const auto file = fileFor(key)) {
    (void)removeOwnFile(*file);
  }
}

void UrlCache::removeAllCachedResponses() {
  std::lock_guard lock(mutex_);
  memory_.clear();
  memoryUsage_ = 0;
  if (diskFolder_) {
    for (const auto& e : ownFiles(*diskFolder_)) (void)removeOwnFile(e.path());
  }
}

std::size_t UrlCache::currentMemoryUsage() const {
  std::lock_guard lock(mutex_);
  return memoryUsage_;
}

std::size_t UrlCache::currentDiskUsage() const {
  std::lock_guard lock(mutex_);
  if (!diskFolder_) return 0;
  std::error_code ec;
  std::size_t total = 0;
  for (const auto& e : ownFiles(*diskFolder_)) total += static_cast<std::size_t>(e.file_size(ec));
  return total;
}

}  // namespace platform
