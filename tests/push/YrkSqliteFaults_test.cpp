// The push registration table when the file refuses a write, tried at every write: the N-th write
// (or sync) of the file fails, for every N, across the client's writes (a registration, the
// unregister mark and the flag that follows it, a re-registration request, a new registration).
// After each: the table holds the row as it was or as written, never a half of it; a write that did
// not land is reported; and once the fault is lifted the same write, made again, leaves exactly what
// it writes.

#include "platform/fs/AppFolders.h"
#include "platform/log/SystemLog.h"
#include "tests/push/PushFixture.h"
#include "tests/support/FaultVfs.h"

namespace kuile::test {
namespace {

using yrk::YrkSqlite;

struct PushSweepMode {
  const char* name;
  FaultVfs::Fault fault;  // its `nth` is swept
};
void PrintTo(const PushSweepMode& p, std::ostream* out) { *out << p.name; }

// What the table holds: the registration row's account and flag (its time is only checked to be
// there), and the unregister mark (2 without a row).
struct TableState {
  std::optional<std::pair<std::optional<std::string>, uint8_t>> registration;
  uint8_t unregister = 2;
  bool operator==(const TableState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TableState& s) {
  out << "registration ";
  if (s.registration) {
    out << s.registration->first.value_or("(none)") << "/" << int(s.registration->second);
  } else {
    out << "none";
  }
  return out << ", unregister mark " << int(s.unregister);
}

struct Write {
  const char* name;
  std::function<void(YrkSqlite&, std::function<void()> done)> write;
  std::function<void(TableState&)> apply;  // what it leaves
};

class YrkSqliteFaultSweep : public PushTest, public ::testing::WithParamInterface<PushSweepMode> {
 protected:
  static std::vector<Write> writes() {
    auto registered = [](const char* account) { return [account](TableState& s) { s.registration = {{account, 1}}; }; };
    return {
        {"a registration",
         [](YrkSqlite& t, auto done) {
           t.storeRegisterModel({"a", 1, std::nullopt});
           done();
         },
         registered("a")},
        {"the unregister mark", [](YrkSqlite& t, auto done) { t.storeUnRegisterStatus(1, done); },
         [](TableState& s) { s.unregister = 1; }},
        {"the registration's flag off",
         [](YrkSqlite& t, auto done) {
           t.updateRegisterStatus(0);
           done();
         },
         [](TableState& s) {
           if (s.registration) s.registration->second = 0;
         }},
        {"a re-registration request", [](YrkSqlite& t, auto done) { t.storeUnRegisterStatus(0, done); },
         [](TableState& s) { s.unregister = 0; }},
        {"a new registration",
         [](YrkSqlite& t, auto done) {
           t.storeRegisterModel({"b", 1, std::nullopt});
           done();
         },
         registered("b")},
    };
  }

  // A table on a fresh file, made before any fault is armed.
  void freshTable() {
    YrkSqlite::resetForTesting();
    platform::SharedDatabase::resetForTesting();
    const auto file = platform::AppFolders::documents() / platform::SharedDatabase::kAnalysisFileName;
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + "-journal");
    ASSERT_NE(YrkSqlite::getInstance().getDB(), nullptr);
  }

  // Makes the write and waits for it, its callback included.
  static void make(const Write& w) {
    bool done = false;
    w.write(YrkSqlite::getInstance(), [&done] { done = true; });
    drainTable();
    ASSERT_TRUE(runMainUntil([&] { return done; })) << w.name << ": its callback never came";
  }

  static TableState read() {
    TableState s;
    auto& table = YrkSqlite::getInstance();
    if (auto model = table.loadRegisterModel()) {
      s.registration = {{model->Account, model->IsRegistered}};
      EXPECT_TRUE(model->UpdateTime && !model->UpdateTime->empty()) << "a registration row without its time";
    }
    s.unregister = table.loadUnRegisterStatus();
    return s;
  }
};

TEST_P(YrkSqliteFaultSweep, AFailedWriteIsReportedAndLeavesTheRowWhole) {
  FaultVfs::AsDefault faults;
  auto& vfs = FaultVfs::instance();
  const auto all = writes();
  size_t failedWrites = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 1000u) << "the write never ends its writes";
      SCOPED_TRACE(testing::Message() << "write: " << all[k].name << ", its file write " << n << " fails");
      freshTable();
      TableState before;
      for (size_t j = 0; j < k; ++j) {
        make(all[j]);
        all[j].apply(before);
      }
      ASSERT_EQ(read(), before);
      TableState after = before;
      all[k].apply(after);

      std::string report;
      {
        platform::SystemLogCapture log;
        FaultVfs::Fault fault = GetParam().fault;
        fault.nth = n;
        vfs.arm(fault);
        make(all[k]);
        vfs.lift();
        report = log.text();
      }
      const TableState now = read();
      if (!vfs.fired()) {
        // The write has fewer file writes: each of them has failed.
        EXPECT_EQ(now, after);
        break;
      }
      ++failedWrites;
      EXPECT_TRUE(now == before || now == after) << "half written: " << now;
      EXPECT_NE(report.find("Failed to"), std::string::npos) << "a failed write was not reported";
      // Made again, as its caller would: exactly what it writes.
      make(all[k]);
      EXPECT_EQ(read(), after);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(failedWrites, all.size());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, YrkSqliteFaultSweep,
    ::testing::Values(PushSweepMode{"FullDisk", {FaultVfs::kWrites, 1, SQLITE_FULL, false}},
                      PushSweepMode{"SyncError", {FaultVfs::kSyncs, 1, SQLITE_IOERR_FSYNC, false}},
                      PushSweepMode{"WriteErrorUntilLifted", {FaultVfs::kWrites, 1, SQLITE_IOERR_WRITE, true}}),
    [](const ::testing::TestParamInfo<PushSweepMode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kuile::test
