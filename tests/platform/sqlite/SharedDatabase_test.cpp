/*
 * Tests a SQLite file shared by several clients under one named lock. A client brings a callback
 * that makes its tables on a connection and one that drops the statements it keeps. The connection
 * opens on demand and opens again after a close or a recovery, so both callbacks can run many
 * times. The other tests cover what keeps a file from opening or being written, what the log then
 * says, and the move of an older file into place.
 */
#include "platform/sqlite/SharedDatabase.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "platform/log/SystemLog.h"
#include "platform/sync/NamedLock.h"
#include "tests/support/Bounded.h"
#include "tests/support/FaultVfs.h"
#include "tests/support/TempHome.h"

namespace {
using namespace std::chrono_literals;

// Gives -1 when the query cannot be prepared or has no row, so a missing table (-1) is told from
// an empty one (0). Finalizing a null statement does nothing, so the failure path needs no check.
int64_t countOf(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return n;
}

// One name must lead to one lock, or two users of that name would not keep each other out.
TEST(NamedLock, OneMutexPerName) {
  EXPECT_EQ(platform::namedRecursiveLock("a"), platform::namedRecursiveLock("a"));
  EXPECT_NE(platform::namedRecursiveLock("a"), platform::namedRecursiveLock("b"));
}

TEST(SharedDatabase, ClientsKeepTheirTablesAndStatementsAcrossCloseAndRecovery) {
  kuile::test::TempHome home;
  auto db = platform::SharedDatabase::forFile({home.root() / "shared.db", "test-lock", std::nullopt});
  // The path alone picks the database: another lock name for the same file still gives the same
  // object.
  EXPECT_EQ(db, platform::SharedDatabase::forFile({home.root() / "shared.db", "other", std::nullopt}));
  sqlite3_stmt* kept = nullptr;
  int drops = 0;
  // Made with "if not exists" because the callback runs again on a connection whose file already
  // has the table, as after the close below.
  auto table = [](const char* name) {
    return [name](sqlite3* c) {
      sqlite3_exec(c, (std::string("create table if not exists ") + name + "(x)").c_str(), nullptr, nullptr, nullptr);
    };
  };
  // Sets kept to null after finalizing it, because the callback runs three times here and a
  // statement must not be finalized twice. On the later runs it finalizes null, which does
  // nothing.
  auto a = db->addClient({table("a"), [&] {
                            sqlite3_finalize(kept);
                            kept = nullptr;
                            ++drops;
                          }});
  std::lock_guard guard(db->lock());
  ASSERT_NE(db->connection(), nullptr);
  db->addClient({table("b"), nullptr});  // made at once: the file is open
  ASSERT_EQ(sqlite3_prepare_v2(db->connection(), "insert into a values(1)", -1, &kept, nullptr), SQLITE_OK);
  // The statement has run but is not finalized. SQLite refuses to close a connection that still
  // has such a statement, which is why the drop callback exists.
  ASSERT_EQ(sqlite3_step(kept), SQLITE_DONE);
  sqlite3_exec(db->connection(), "insert into b values(1)", nullptr, nullptr, nullptr);

  db->close();  // drops the kept statement first, so the close succeeds
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(kept, nullptr);
  // Asking for the connection opens the file again, and the one row shows that the close lost
  // nothing.
  EXPECT_EQ(countOf(db->connection(), "select count(*) from a"), 1);
  EXPECT_EQ(db->generation(), 0u) << "a close keeps the file: its row ids still hold";

  // Recovery sets the file aside as .damaged and starts an empty one. The counts of 0 below, not
  // -1, show that both clients' tables were made anew.
  ASSERT_TRUE(db->recoverDamagedFile());
  EXPECT_EQ(db->generation(), 1u) << "a fresh file numbers its rows anew";
  EXPECT_EQ(drops, 2);
  EXPECT_TRUE(std::filesystem::exists(home.root() / "shared.db.damaged"));
  EXPECT_EQ(countOf(db->connection(), "select count(*) from a"), 0);
  EXPECT_EQ(countOf(db->connection(), "select count(*) from b"), 0);
  // Removing a client runs its drop callback a last time, so nothing it kept stays behind on the
  // connection.
  db->removeClient(a);
  EXPECT_EQ(drops, 3);
  platform::SharedDatabase::resetForTesting();
}

// SQLite waits for ever reading a FIFO: one in the place of the file or its journal leaves the
// database closed, said, and the caller goes on.
TEST(SharedDatabase, AFifoInThePlaceOfTheFileOrItsJournalIsNeverOpened) {
  kuile::test::TempHome home;
  for (const char* fifo : {"fifo.db", "journal.db-journal"}) {
    SCOPED_TRACE(fifo);
    ASSERT_EQ(::mkfifo((home.home() / fifo).c_str(), 0600), 0);
    // Cuts the name after ".db": "journal.db-journal" has it at 7, so 10 characters remain,
    // "journal.db"; "fifo.db" stays whole.
    const std::string name = std::string(fifo).substr(0, std::string(fifo).find(".db") + 3);
    auto db = platform::SharedDatabase::forFile({home.home() / name, "fifo-lock", std::nullopt});
    platform::SystemLogCapture log;
    // Starts as true so that only an open that really came back with null can turn it false. It is
    // shared because an open that hangs may outlive this pass of the loop.
    auto opened = std::make_shared<std::atomic<bool>>(true);
    const bool ended = kuile::test::endsWithin([db, opened] { *opened = db->connection() != nullptr; }, 20s);
    // If the open does hang, a writer on the FIFO lets it go on, and closing that writer ends its
    // read. Without this the stuck thread would stay.
    if (!ended) ::close(::open((home.home() / fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(ended) << "the open waited";
    EXPECT_FALSE(*opened);
    EXPECT_NE(log.text().find((home.home() / fifo).string() + ": it is a FIFO, not a regular file"), std::string::npos)
        << log.text();
  }
  platform::SharedDatabase::resetForTesting();
}

// What stops the file is said with the file and the system's reason: a folder in the place of its
// write-ahead log (SQLite opens one it finds, whatever the journal mode), and a full disk, for which
// SQLite keeps no error number.
TEST(SharedDatabase, WhatStopsTheFileIsSaidWithTheFileAndTheReason) {
  kuile::test::TempHome home;
  const auto wal = home.home() / "wal.db-wal";
  ASSERT_TRUE(std::filesystem::create_directory(wal));
  auto walled = platform::SharedDatabase::forFile({home.home() / "wal.db", "wal-lock", std::nullopt});
  {
    platform::SystemLogCapture log;
    std::lock_guard guard(walled->lock());
    EXPECT_EQ(walled->connection(), nullptr);
    // Compared whole, so a second line or any other message fails the test too.
    EXPECT_EQ(log.text(), "cannot open " + wal.string() + ": it is a folder, not a file\n");
  }

  // Stands before the database is opened, because SQLite ties a connection to its file system
  // layer when it opens it.
  kuile::test::FaultVfs::AsDefault faults;
  const auto path = home.home() / "full.db";
  auto db = platform::SharedDatabase::forFile({path, "full-lock", std::nullopt});
  std::lock_guard guard(db->lock());
  ASSERT_NE(db->connection(), nullptr);
  ASSERT_EQ(sqlite3_exec(db->connection(), "create table t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  // Armed only after the table is made, so the setup succeeds. The 100000-byte row is larger than
  // SQLite's largest page, 65536 bytes, so the insert has to ask for more space.
  kuile::test::FaultVfs::instance().arm({.persistent = true});
  const int rc = sqlite3_exec(db->connection(), "insert into t values(randomblob(100000))", nullptr, nullptr, nullptr);
  ASSERT_EQ(rc, SQLITE_FULL);
  // Captured only from here, so the text holds just what the two sayFailure calls say.
  platform::SystemLogCapture log;
  db->sayFailure(rc);
  db->sayFailure(SQLITE_CONSTRAINT);  // not the file's: the caller's to say
  EXPECT_EQ(log.text(), "cannot write " + path.string() + ": No space left on device\n");
  kuile::test::FaultVfs::instance().lift();
  platform::SharedDatabase::resetForTesting();
}

TEST(SharedDatabase, OlderNameIsMovedOntoTheFileBeforeTheFirstOpen) {
  kuile::test::TempHome home;
  const auto older = home.root() / "old.db", current = home.root() / ".new.db";
  // Both names exist beforehand, each with its own marker table, so the surviving marker tells
  // whose content is in the file.
  for (const auto& [path, table] : {std::pair{older, "old_marker"}, std::pair{current, "new_marker"}}) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &c), SQLITE_OK);
    sqlite3_exec(c, (std::string("create table ") + table + "(x)").c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(c);
  }
  auto db = platform::SharedDatabase::forFile({current, "test-lock", older});
  std::lock_guard guard(db->lock());
  // The old marker under the current name shows that the older file replaced the one already
  // there.
  EXPECT_EQ(countOf(db->connection(), "select count(*) from sqlite_master where name='old_marker'"), 1);
  EXPECT_FALSE(std::filesystem::exists(older));
  platform::SharedDatabase::resetForTesting();
  std::filesystem::remove(current);  // made by the test, outside the app's folders, with the umask's modes
}

}  // namespace
