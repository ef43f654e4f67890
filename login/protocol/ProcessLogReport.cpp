/*
 * Lets a store maker be installed for the whole process, and supplies a bounded in-memory store
 * otherwise.
 */
#include "login/protocol/ProcessLogReport.h"

namespace sorvel {

namespace {
std::mutex& makerMutex() {
  static std::mutex m;
  return m;
}
ProcessLogReport::Maker& maker() {
  static ProcessLogReport::Maker m;
  return m;
}
}  // namespace

void ProcessLogReport::setMaker(Maker m) {
  std::lock_guard lock(makerMutex());
  maker() = std::move(m);
}

bool ProcessLogReport::hasMaker() {
  std::lock_guard lock(makerMutex());
  return static_cast<bool>(maker());
}

std::shared_ptr<ProcessLogReport> ProcessLogReport::make() {
  // The maker is copied and called outside the lock, so it may itself call setMaker or hasMaker.
  // One that returns null also leads to the in-memory store.
  Maker m;
  {
    std::lock_guard lock(makerMutex());
    m = maker();
  }
  if (m)
    if (auto report = m()) return report;
  return std::make_shared<MemoryProcessLogReport>();
}

void MemoryProcessLogReport::addObject(std::shared_ptr<ProcessLogRecord> record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
  // With 21 records held, the first is erased and 20 remain.
  if (records_.size() > kMaxRecords) records_.erase(records_.begin(), records_.end() - kMaxRecords);
}

std::vector<std::shared_ptr<ProcessLogRecord>> MemoryProcessLogReport::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace sorvel
