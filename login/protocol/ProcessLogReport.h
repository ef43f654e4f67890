#pragma once
// The process report: the records a login process keeps of its logins, one network entry per
// exchange. The store itself (kept on disk, sent with the transfer command, uploaded as a log
// package) belongs to the login library's upper half, which installs its maker; until then each
// process keeps its records in memory.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorvel {

class SorvSelfCallBackProcotol;

// One record: text values under the report's keys, and "log", its list of network entries. Changed
// on the run queue, where the process also calls addObject and writeTofile; a store that saves or
// sends from elsewhere works on copies taken in those calls.
struct ProcessLogRecord {
  using Entry = std::map<std::string, std::string>;
  std::map<std::string, std::string> fields;
  std::vector<Entry> log;
};

class ProcessLogReport {
 public:
  static constexpr size_t kMaxRecords = 20;
  virtual ~ProcessLogReport() = default;
  // Appends the record; the oldest beyond kMaxRecords are dropped.
  virtual void addObject(std::shared_ptr<ProcessLogRecord> record) = 0;
  virtual void writeTofile() = 0;
  // Sends the pending records (the main login object, the account, the app id).
  virtual void reportLog(SorvSelfCallBackProcotol* sdk, const std::string& account, uint32_t appid) = 0;
  // Uploads them as a log package.
  virtual void reportErrorLog(SorvSelfCallBackProcotol* sdk, const std::string& account, uint32_t appid) = 0;

  using Maker = std::function<std::shared_ptr<ProcessLogReport>()>;
  // Every new login process asks this maker for its store; none installs the in-memory one.
  static void setMaker(Maker maker);
  static bool hasMaker();
  static std::shared_ptr<ProcessLogReport> make();
};

// Records in memory only; saving and sending do nothing.
class MemoryProcessLogReport : public ProcessLogReport {
 public:
  void addObject(std::shared_ptr<ProcessLogRecord> record) override;
  void writeTofile() override {}
  void reportLog(SorvSelfCallBackProcotol*, const std::string&, uint32_t) override {}
  void reportErrorLog(SorvSelfCallBackProcotol*, const std::string&, uint32_t) override {}
  std::vector<std::shared_ptr<ProcessLogRecord>> records() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ProcessLogRecord>> records_;
};

}  // namespace sorvel
