#include "platform/fs/StoreRecord.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

#include "platform/fs/ByteReader.h"

namespace platform::store_record {
namespace {

constexpr uint8_t kMagicEarlier[] = {'K', 'S', 'C', '1'};
constexpr uint8_t kMagic[] = {'K', 'S', 'C', '2'};

}  // namespace

Digest digestOf(std::span<const uint8_t> bytes) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::optional<Digest> digestOfRest(int fd, std::span<const uint8_t> first) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1) {
    return std::nullopt;
  }
  std::array<uint8_t, 1 << 16> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
  }
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1 || len != d.size()) return std::nullopt;
  return d;
}

// ----- the record format: magic "KSC2", the boot, the commit's id, count, entries, CRC-32 of
// everything before it. The earlier "KSC1" held per entry only name, kind, inodes and content.

Bytes encodeRecord(const Record& record) {
  Bytes out(std::begin(kMagic), std::end(kMagic));
  out.push_back(static_cast<uint8_t>(record.bootId.size()));
  out.insert(out.end(), record.bootId.begin(), record.bootId.end());
  out.insert(out.end(), record.commitId.begin(), record.commitId.end());
  putBigEndian(out, record.entries.size(), 4);
  for (const auto& e : record.entries) {
    putBigEndian(out, e.name.size(), 2);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.push_back(e.content ? 1 : 0);
    out.push_back(e.pending ? 1 : 0);
    putBigEndian(out, e.newIno, 8);
    putBigEndian(out, e.oldIno, 8);
    putBigEndian(out, static_cast<uint64_t>(e.oldMtime.tv_sec), 8);
    putBigEndian(out, static_cast<uint64_t>(e.oldMtime.tv_nsec), 4);
    putBigEndian(out, e.oldSize, 8);
    out.push_back(e.oldDigest ? static_cast<uint8_t>(e.oldDigest->size()) : 0);
    if (e.oldDigest) out.insert(out.end(), e.oldDigest->begin(), e.oldDigest->end());
    const size_t n = e.content ? e.content->size() : 0;
    putBigEndian(out, n, 4);
    if (e.content) out.insert(out.end(), e.content->begin(), e.content->end());
  }
  putBigEndian(out, ::crc32(0L, out.data(), static_cast<uInt>(out.size())), 4);
  return out;
}

static bool decodeEntry(ByteReader& r, bool earlierFormat, RecordEntry* e) {
  uint64_t kind = 0, pending = 1, sec = 0, nsec = 0;
  std::span<const uint8_t> content, digest;
  if (!r.lengthPrefixed(2, 255, &e->name) || !r.bigEndian(1, &kind) || kind > 1) return false;
  if (earlierFormat) {
    if (!r.bigEndian(8, &e->oldIno) || !r.bigEndian(8, &e->newIno)) return false;
  } else if (!r.bigEndian(1, &pending) || pending > 1 || !r.bigEndian(8, &e->newIno) || !r.bigEndian(8, &e->oldIno) ||
             !r.bigEndian(8, &sec) || !r.bigEndian(4, &nsec) || nsec >= 1000000000u || !r.bigEndian(8, &e->oldSize) ||
             !r.lengthPrefixed(1, Digest{}.size(), &digest) || (!digest.empty() && digest.size() != Digest{}.size())) {
    return false;
  }
  if (!r.lengthPrefixed(4, kMaxFileBytes, &content)) return false;
  // A name is one file of the folder, nothing else.
  if (e->name.empty() || e->name == "." || e->name == ".." || e->name.find('/') != std::string::npos ||
      e->name.find('\0') != std::string::npos) {
    return false;
  }
  e->pending = pending == 1;
  e->oldMtime.tv_sec = static_cast<time_t>(static_cast<int64_t>(sec));
  e->oldMtime.tv_nsec = static_cast<long>(nsec);
  if (!digest.empty()) std::copy(digest.begin(), digest.end(), e->oldDigest.emplace().begin());
  if (kind == 1) e->content = Bytes(content.begin(), content.end());
  return true;
}

// None for a record that is damaged or not ours: it is then ignored, as if there were none.
std::optional<Record> decodeRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof kMagic + 8) return std::nullopt;
  const auto body = bytes.first(bytes.size() - 4);
  ByteReader tail(bytes.last(4));
  uint64_t crc = 0;
  if (!tail.bigEndian(4, &crc) || crc != ::crc32(0L, body.data(), static_cast<uInt>(body.size()))) return std::nullopt;
  ByteReader r(body);
  Record record;
  if (r.expect(kMagicEarlier)) {
    record.earlierFormat = true;
  } else {
    std::span<const uint8_t> id;
    if (!r.expect(kMagic) || !r.lengthPrefixed(1, kMaxBootIdBytes, &record.bootId) || !r.take(kCommitIdBytes, &id)) {
      return std::nullopt;
    }
    record.commitId.assign(id.begin(), id.end());
  }
  uint64_t count = 0;
  if (!r.bigEndian(4, &count) || count > kMaxEntries) return std::nullopt;
  for (uint64_t i = 0; i < count; ++i) {
    RecordEntry e;
    if (!decodeEntry(r, record.earlierFormat, &e)) return std::nullopt;
    record.entries.push_back(std::move(e));
  }
  if (!r.atEnd()) return std::nullopt;
  return record;
}

// ----- the mark that a record's commit finished: the boot (1-byte length, text) and the commit's id,
// at the start of the folder's lock file, which holds nothing else. It is never flushed: it counts
// only in the boot it names, where nothing written is lost.

static Bytes markOf(const std::string& boot, const Bytes& commitId) {
  Bytes mark{static_cast<uint8_t>(boot.size())};
  mark.insert(mark.end(), boot.begin(), boot.end());
  mark.insert(mark.end(), commitId.begin(), commitId.end());
  return mark;
}

bool markedFinished(int lockFd, const std::string& boot, const Bytes& commitId) {
  if (lockFd < 0 || boot.empty()) return false;
  const Bytes want = markOf(boot, commitId);
  Bytes got(want.size());
  ssize_t n;
  do {
    n = ::pread(lockFd, got.data(), got.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(want.size()) && got == want;
}

void markFinished(int lockFd, const std::string& boot, const Bytes& commitId) {
  if (lockFd < 0 || boot.empty()) return;
  const Bytes mark = markOf(boot, commitId);
  ssize_t n;
  do {
    n = ::pwrite(lockFd, mark.data(), mark.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A mark not written only makes the next play judge the commit as interrupted: the files it made
  // are its entries' still, so nothing is restored over them.
}

}  // namespace platform::store_record
