#pragma once
// Store files whose changes are made durable together, in one commit of two disk flushes.
//
// A store that must last writes its files through here. While a hold is out, a write or removal
// is kept in memory (a later write of the same file replaces it; readers of this process see it
// through `read`), and the last hold to end commits everything kept. Without a hold a write is
// committed at once. A commit leaves alone every file that already holds its new bytes, so a
// store that rewrites unchanged content costs nothing.
//
// A commit, per folder:
//   1. the new content of every changed file goes to an unnamed temporary file beside it;
//   2. the folder's commit record ".storecommit" is replaced, holding the new content of those
//      files and of every file an earlier commit covered and no flush has made durable since,
//      and is flushed with its folder: these are the commit's only two flushes;
//   3. each file is replaced by its temporary (or removed) without a flush of its own, and the
//      commit marks its record finished (in the folder's lock file, unflushed).
// So a process killed at any point leaves every file old or new, never a mix. A process's first use
// of the folder, and every commit, plays the record: a file is given the record's content (durably)
// only when it is provably one the record's commit left unfinished, never one anyone wrote after it.
// The record names the boot that wrote it and, per file, the file it replaced (inode, time, size and
// a digest of its bytes, whatever its size, when its owner can read it). In that boot, once marked,
// nothing is restored: no crash came since, so a file unlike the record is a later write. In that
// boot unmarked (the committing process died), a file the commit had not yet replaced is restored:
// the same inode, time, size and (when it had them) bytes it replaced, or a new file not there
// yet. After a reboot (a power cut may have lost renames and content) also a file the cut emptied
// or cut short, and one older than the record; a file newer than it is left. A played record counts
// as marked for the rest of the boot. A record of the earlier format ("KSC1", inodes only) restores
// only a file older than itself.
//
// A commit at the end of a hold (or of a write without one) runs only when something kept must
// last; what is kept then goes with it, refreshes included.
//
// A commit whose record would be more than a play reads back (a file over 16 MiB, say) fails whole,
// every file left as it was.
//
// Files are owner-only (0600). Every file of one commit lies in a folder that exists: a commit
// does not make folders (a store makes its folder when it opens), so a write into a folder that
// was removed meanwhile is dropped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

class StoreWrites {
 public:
  // Keeps writes in memory while it lives; the last hold to end commits them.
  class [[nodiscard]] Hold {
   public:
    Hold();
    ~Hold();
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // False once moved from, or once discardForTesting dropped it.
    bool active() const;

   private:
    uint64_t generation_ = 0;  // 0: moved from
  };

  // Whether a change must last at once. A refresh (a new time of the last login, say) is kept
  // until a commit that has something that must last, or the end of the process: losing it to a
  // crash loses nothing of value, and it costs no flush of its own.
  enum class Change {
    MustLast,
    Refresh,
  };

  // Replaces the file's content (kept while held, else committed now). False only when a commit
  // made now failed; a kept write reports its failure when the hold ends, in the system log.
  [[nodiscard]] static bool write(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                  Change change = Change::MustLast);
  // Removes the file, the same way.
  [[nodiscard]] static bool remove(const std::filesystem::path& path);
  // A file the store does not write itself (an app-group suite, which other programs write too,
  // under their own lock) that goes with the commit: `writer` runs right after the commit's files,
  // so while a hold is out it waits like `write`, and without one it runs now. It runs outside the
  // commit's lock, so one that waits for another program's lock holds up no other store; the
  // writers of successive commits run one at a time, in commit order. It makes its file durable
  // itself (and may find it needs no write). A later writer under the same `key` replaces one still
  // kept. False only when a writer run now failed. A writer may write stores and keep writers along
  // itself: what those commit runs after it, in order.
  [[nodiscard]] static bool writeAlong(std::string key, std::function<bool()> writer, Change change = Change::MustLast);

  // The file's content as this process last wrote it, else as on disk (the folder's record played
  // first); none when it is missing, unreadable or larger than `maxBytes`.
  static std::optional<std::vector<uint8_t>> read(const std::filesystem::path& path, size_t maxBytes);
  static bool exists(const std::filesystem::path& path);

  // Commits what is kept now (refreshes too), hold or not. False when a file could not be written.
  [[nodiscard]] static bool commit();
  // Whether a hold is out; the number of files kept (writers along included); a number that moves
  // with every write and removal (so a caller can tell whether a piece of work stored anything).
  static bool held();
  static size_t keptCount();
  static uint64_t writeSerial();

  // Drops what is kept and every hold out (their end then does nothing), forgets which folders
  // were played and resets the two settings below: for a test that removes its home.
  static void discardForTesting();
  // The boot id taken as this boot's (none: the system's), so a test plays a record as the first
  // process after a power cut would.
  static void setBootIdForTesting(std::optional<std::string> bootId);
  // Called during a commit after its record is written (0) and after each rename (the number done),
  // before the commit marks its record finished: a test ends a process there.
  static void setCommitStepForTesting(std::function<void(size_t renamed)> step);

  // The name of the commit record in each folder.
  static constexpr const char* kRecordName = ".storecommit";
};

}  // namespace platform
