#pragma once
// The folder's commit record (".storecommit") as bytes, and the mark in the folder's lock file that
// its commit finished. What a play makes of them is StoreWrites.cpp's.

#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::store_record {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxFileBytes = 16u * 1024 * 1024;
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxBootIdBytes = 64;
constexpr size_t kCommitIdBytes = 16;

using Digest = std::array<uint8_t, 32>;  // SHA-256

// SHA-256 of `bytes`.
Digest digestOf(std::span<const uint8_t> bytes);
// SHA-256 of what `fd` reads from where it stands to its end, `first` ahead of it; none when a read fails.
std::optional<Digest> digestOfRest(int fd, std::span<const uint8_t> first);

// One file of a commit record.
struct RecordEntry {
  std::string name;
  std::optional<Bytes> content;  // the commit's bytes; none: removed
  uint64_t newIno = 0;           // the inode the commit gave the file (0 for a removal)
  // Renamed by the record's own commit; false for a file an earlier commit renamed, which the record
  // still covers because no flush has made its content durable (its name is: the record's commit
  // flushed the folder).
  bool pending = true;
  // The file the entry's commit replaced: its inode (0: none); of a pending entry also, as the
  // commit found it, the time of its last change, size and the digest of its bytes (none when its
  // owner could not read it).
  uint64_t oldIno = 0;
  struct timespec oldMtime {};
  uint64_t oldSize = 0;
  std::optional<Digest> oldDigest;
};

struct Record {
  bool earlierFormat = false;  // "KSC1": inodes alone, no boot, no old file's bytes
  std::string bootId;          // the boot that wrote it; empty: not known
  Bytes commitId;              // names its commit, for the mark that the commit finished
  std::vector<RecordEntry> entries;
};

// Magic "KSC2", the boot, the commit's id, count, entries, CRC-32 of everything before it.
Bytes encodeRecord(const Record& record);
// None for a record that is damaged or not ours (the earlier "KSC1" is read too).
std::optional<Record> decodeRecord(std::span<const uint8_t> bytes);

// Whether the lock file `lockFd` marks the commit `commitId` of `boot` as finished.
bool markedFinished(int lockFd, const std::string& boot, const Bytes& commitId);
// Marks it so, unflushed: the mark counts only in its own boot.
void markFinished(int lockFd, const std::string& boot, const Bytes& commitId);

}  // namespace platform::store_record
