#include "login/sdk/FileProcessLogReport.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "login/core/MemSig.h"
#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvUserInfo.h"
#include "login/core/SorvZlib.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdk.h"
#include "login/transport/UploadLogFile.h"
#include "platform/app/Application.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/HomeFiles.h"
#include "platform/json/Json.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/plist/PropertyList.h"

namespace sorvel {

namespace {

constexpr const char* kLogKey = "log";

// Every live store of each report file, in the order they were made, and the records of stores gone
// that no live store has taken. The file is shared: every write holds each live store's records and
// those, and a store made while others live takes only those, so no record belongs to two stores.
// The mutex is taken before a store's lock, never under it, and held while the file is written, so
// writes land in the order they were composed. Never destroyed: the writer queue reaches it at exit.
struct SharedFile {
  std::vector<FileProcessLogReport*> stores;
  std::vector<ProcessLogRecord> unclaimed;
  // The list as the file holds it (read back, or last written); none while the file is missing or
  // does not read, so the first change writes it.
  std::optional<std::vector<ProcessLogRecord>> onDisk;
};
struct SharedFiles {
  std::mutex mutex;
  std::map<std::string, SharedFile> byPath;
};
SharedFiles& sharedFiles() {
  static auto* files = new SharedFiles;
  return *files;
}

// The stores whose write waits for its delay. Never destroyed: the writer queue reaches it at exit.
struct Waiting {
  std::mutex mutex;
  std::vector<std::weak_ptr<FileProcessLogReport>> stores;
};
Waiting& waiting() {
  static auto* w = new Waiting;
  return *w;
}

// One writer for every store of the process: writes are small and rare next to the logins. A home
// about to go, and the app leaving the screen or ending, have it write what waits at once
// (platform::finishHomeWrites), so nothing lands later or is lost. Never destroyed, like the
// upload queue whose outcomes queue writes here, even at exit.
std::shared_ptr<platform::DispatchQueue> writerQueue() {
  static const auto* queue = [] {
    auto q = platform::DispatchQueue::create("com.vornex.sorvel.processlog");
    platform::addHomeWriter([] { FileProcessLogReport::flushAll(); });
    for (const char* name :
         {platform::kApplicationDidEnterBackgroundNotification, platform::kApplicationWillTerminateNotification}) {
      (void)platform::NotificationCenter::defaultCenter().addObserver(
          name, nullptr, [](const platform::Notification&) { FileProcessLogReport::flushAll(); });
    }
    return new std::shared_ptr<platform::DispatchQueue>(std::move(q));
  }();
  return *queue;
}

// How many of a failed report's records, the oldest first, make no room among the `pending` ones
// gathered meanwhile: the list never holds more than the newest 20, so a run of failures cannot grow
// the report past what can be sent.
std::size_t returnedDropped(std::size_t pending, std::size_t returned) {
  const std::size_t room = ProcessLogReport::kMaxRecords > pending ? ProcessLogReport::kMaxRecords - pending : 0;
  return returned > room ? returned - room : 0;
}

bool sameRecords(const std::vector<ProcessLogRecord>& a, const std::vector<ProcessLogRecord>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ProcessLogRecord& x, const ProcessLogRecord& y) {
    return x.fields == y.fields && x.log == y.log;
  });
}

platform::PlistValue toPlist(const ProcessLogRecord& r) {
  platform::PlistValue::Dictionary d;
  for (const auto& [k, v] : r.fields) d.emplace(k, v);
  platform::PlistValue::Array log;
  for (const auto& entry : r.log) {
    platform::PlistValue::Dictionary e;
    for (const auto& [k, v] : entry) e.emplace(k, v);
    log.emplace_back(std::move(e));
  }
  d.emplace(kLogKey, std::move(log));
  return platform::PlistValue(std::move(d));
}

std::optional<std::string> textOf(const platform::PlistValue& v) {
  if (const auto* s = v.string()) return *s;
  if (auto n = v.int64Value()) return std::to_string(*n);
  if (auto n = v.uint64Value()) return std::to_string(*n);
  return std::nullopt;
}

std::optional<ProcessLogRecord> fromPlist(const platform::PlistValue& v) {
  const auto* d = v.dictionary();
  if (!d) return std::nullopt;
  ProcessLogRecord r;
  for (const auto& [k, value] : *d) {
    if (k == kLogKey) {
      const auto* entries = value.array();
      if (!entries) continue;
      for (const auto& e : *entries) {
        const auto* ed = e.dictionary();
        if (!ed) continue;
        ProcessLogRecord::Entry entry;
        for (const auto& [ek, ev] : *ed)
          if (auto t = textOf(ev)) entry[ek] = *t;
        r.log.push_back(std::move(entry));
      }
    } else if (auto t = textOf(value)) {
      r.fields[k] = *t;
    }
  }
  return r;
}

platform::Json toJson(const ProcessLogRecord& r) {
  platform::Json::Object o;
  for (const auto& [k, v] : r.fields) o.emplace(k, v);
  platform::Json::Array log;
  for (const auto& entry : r.log) {
    platform::Json::Object e;
    for (const auto& [k, v] : entry) e.emplace(k, v);
    log.emplace_back(std::move(e));
  }
  o.emplace(kLogKey, std::move(log));
  return platform::Json(std::move(o));
}

}  // namespace

std::shared_ptr<FileProcessLogReport> FileProcessLogReport::init() {
  InitSorvelPlatformInfo();
  return std::make_shared<FileProcessLogReport>(Private{});
}

FileProcessLogReport::FileProcessLogReport(Private)
    : filePath_(SorvelPlatformInfo::dataSafeFilePathWithName(kFileName).string()),
      home_(platform::AppFolders::home()),
      uploadTool_(UploadLogFile::init()) {
  // Writes of other stores still waiting land first: the file is shared by every login process.
  flushAll();
  std::lock_guard files(sharedFiles().mutex);
  SharedFile& shared = sharedFiles().byPath[filePath_];
  std::vector<ProcessLogRecord> own;
  if (shared.stores.empty()) {
    // The first store of the file in this process: whatever it holds is no other store's.
    shared = SharedFile{};
    if (auto bytes = platform::readFile(filePath_)) {
      auto value = platform::readPropertyList(std::span<const uint8_t>(*bytes));
      const platform::PlistValue::Array* array = value ? value->array() : nullptr;
      if (array) {
        shared.onDisk.emplace();
        for (const auto& item : *array)
          if (auto r = fromPlist(item)) shared.onDisk->push_back(std::move(*r));
        own = *shared.onDisk;
      } else {
        SORV_LOG(1, "process report file does not read as a list: %s", value ? "not an array" : value.error.c_str());
      }
    }
  } else {
    // The records of the live stores, pending or in flight, stay theirs: a record is sent by one
    // store only. Those of stores gone are this one's.
    own = std::move(shared.unclaimed);
    shared.unclaimed.clear();
  }
  {
    // Under the file's lock: a write composed meanwhile finds these records here.
    std::lock_guard lock(locker_);
    for (auto& r : own) loginArray_.push_back(Pending{{}, std::move(r)});
    while (loginArray_.size() > kMaxRecords) loginArray_.pop_front();
    SORV_LOG(3, "process report: %zu records read back", loginArray_.size());
  }
  shared.stores.push_back(this);
}

void FileProcessLogReport::addObject(std::shared_ptr<ProcessLogRecord> record) {
  if (!record) return;
  std::lock_guard lock(locker_);
  loginArray_.push_back(Pending{record, *record});
  while (loginArray_.size() > kMaxRecords) loginArray_.pop_front();
}

void FileProcessLogReport::refreshCopies() {
  for (auto& p : loginArray_)
    if (auto live = p.live.lock()) p.copy = *live;
}

FileProcessLogReport::~FileProcessLogReport() {
  std::lock_guard files(sharedFiles().mutex);
  auto it = sharedFiles().byPath.find(filePath_);
  if (it == sharedFiles().byPath.end()) return;
  SharedFile& shared = it->second;
  std::erase(shared.stores, this);
  // What this store held, its report in flight included (no outcome reaches it now), stays in the
  // file for the next store made, or the next start.
  appendRecords(shared.unclaimed);
  // A queued write holds this store weakly and finds it gone: what it would have written goes now.
  if (writePending_) writeShared(filePath_, home_);
  if (shared.stores.empty()) sharedFiles().byPath.erase(it);
}

void FileProcessLogReport::writeTofile() {
  std::lock_guard lock(locker_);
  refreshCopies();
  scheduleWrite();
}

void FileProcessLogReport::scheduleWrite() {
  if (writePending_) return;
  writePending_ = true;
  std::weak_ptr<FileProcessLogReport> weak = weak_from_this();
  {
    std::lock_guard lock(waiting().mutex);
    std::erase_if(waiting().stores, [](const auto& w) { return w.expired(); });
    waiting().stores.push_back(weak);
  }
  writerQueue()->after(kWriteDelay, [weak] {
    if (auto self = weak.lock()) self->writeNow();
  });
}

void FileProcessLogReport::appendRecords(std::vector<ProcessLogRecord>& out) const {
  std::lock_guard lock(locker_);
  // The report in flight is on disk until it is acknowledged, in the order a failure would put it
  // back: an app that ends (or dies) while it waits sends those records at the next start.
  const std::size_t inFlight = loginArrayForSend_ ? loginArrayForSend_->size() : 0;
  const std::size_t dropped = returnedDropped(loginArray_.size(), inFlight);
  out.reserve(out.size() + loginArray_.size() + inFlight - dropped);
  for (const auto& p : loginArray_) out.push_back(p.copy);
  if (loginArrayForSend_) out.insert(out.end(), loginArrayForSend_->begin() + dropped, loginArrayForSend_->end());
}

void FileProcessLogReport::writeNow() {
  {
    std::lock_guard lock(locker_);
    if (!writePending_) return;  // written already (flushed before its delay ran out)
    writePending_ = false;
  }
  std::lock_guard files(sharedFiles().mutex);
  writeShared(filePath_, home_);
}

void FileProcessLogReport::writeShared(const std::string& path, const std::filesystem::path& home) {
  auto it = sharedFiles().byPath.find(path);
  if (it == sharedFiles().byPath.end()) return;
  SharedFile& shared = it->second;
  std::vector<ProcessLogRecord> list = shared.unclaimed;
  for (const FileProcessLogReport* store : shared.stores) store->appendRecords(list);
  // A record its report carried off again, or changes that came back to the same list: the file
  // holds it already.
  if (shared.onDisk && sameRecords(*shared.onDisk, list)) return;
  // The home this store was made in has gone (a test's, with the process still running): writing
  // would make its folders again, for nobody.
  std::error_code ec;
  if (!std::filesystem::exists(home, ec)) {
    SORV_LOG(2, "process report not written: its home is gone");
    return;
  }
  platform::PlistValue::Array array;
  array.reserve(list.size());
  for (const auto& r : list) array.push_back(toPlist(r));
  auto bytes = platform::writePropertyList(platform::PlistValue(std::move(array)), platform::PlistFormat::Binary);
  if (!bytes) {
    SORV_LOG(1, "process report not serialised: %s", bytes.error.c_str());
    return;
  }
  // A report of the last logins, not what must last: whole on every write, but left to the kernel
  // to write back, so a sign-in's report costs no wait on the disk.
  if (!platform::writeFileAtomically(path, std::span<const uint8_t>(*bytes), platform::FileProtection::OwnerOnly,
                                     platform::Durability::Cached)) {
    SORV_LOG(1, "process report file not written");
    return;
  }
  shared.onDisk = std::move(list);
}

void FileProcessLogReport::flush() {
  std::weak_ptr<FileProcessLogReport> weak = weak_from_this();
  if (writerQueue()->sync([weak] {
        if (auto self = weak.lock()) self->writeNow();
      }) != platform::SyncResult::Ok)
    SORV_LOG(1, "process report writer gone");
}

void FileProcessLogReport::flushAll() {
  const auto result = writerQueue()->sync([] {
    std::vector<std::weak_ptr<FileProcessLogReport>> stores;
    {
      std::lock_guard lock(waiting().mutex);
      stores.swap(waiting().stores);
    }
    for (const auto& weak : stores)
      if (auto store = weak.lock()) store->writeNow();
  });
  if (result != platform::SyncResult::Ok) SORV_LOG(1, "process report writer gone");
}

bool FileProcessLogReport::startReport() {
  std::lock_guard lock(locker_);
  if (loginArrayForSend_) {
    SORV_LOG(3, "process report in flight: nothing sent");
    return false;
  }
  refreshCopies();
  std::vector<ProcessLogRecord> send;
  send.reserve(loginArray_.size());
  for (auto& p : loginArray_) send.push_back(std::move(p.copy));
  loginArray_.clear();
  loginArrayForSend_ = std::move(send);
  return true;
}

std::optional<std::string> FileProcessLogReport::jsonLoginString() const {
  std::vector<ProcessLogRecord> records;
  {
    std::lock_guard lock(locker_);
    if (!loginArrayForSend_) return std::nullopt;
    records = *loginArrayForSend_;
  }
  platform::Json::Array lst;
  for (const auto& r : records) lst.push_back(toJson(r));
  platform::Json::Object o;
  const SorvelPlatformInfo* info = sorvelPlatformInfo;
  o.emplace("os", "1");
  o.emplace("os_v", info ? info->iosVer() : std::string());
  o.emplace("app_v", info ? info->appBundleShortVersionString() : std::string());
  o.emplace("sdk_v", std::to_string(info ? info->sorvelBigVer() : 0));
  o.emplace("ksid", info ? info->guidForReport() : std::string());
  o.emplace("btime", info ? info->sorvelBuildTime() : std::string());
  o.emplace("bver", info ? info->sorvelIosSdkVer() : std::string());
  o.emplace("device", info ? info->devType() : std::string());
  o.emplace("app_n", info ? info->appMainBundleIndentify().value_or("") : std::string());
  o.emplace("lst", std::move(lst));
  if (info)
    if (auto name = info->appDisplayName(); name && !name->empty()) o.emplace("disp_name", *name);
  return platform::Json(std::move(o)).dump(true);
}

std::optional<FileProcessLogReport::Bytes> FileProcessLogReport::reportBody(const std::string& json) {
  Bytes out(4);
  if (!SorvZlibCompress(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), out) ||
      out.size() - 4 > kMaxCompressed) {
    SORV_LOG(1, "process report does not compress into %zu bytes", kMaxCompressed);
    return std::nullopt;
  }
  const size_t length = out.size() - 4;
  out[0] = 0;
  out[1] = 1;
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  return out;
}

std::optional<FileProcessLogReport::Bytes> FileProcessLogReport::jsonLoginData() const {
  auto json = jsonLoginString();
  if (!json) return std::nullopt;
  return reportBody(*json);
}

void FileProcessLogReport::reportLog(SorvSelfCallBackProcotol* sdk, const std::string& account, uint32_t appid) {
  if (!startReport()) return;
  if (!transportSdk_) {
    transportSdk_ = SorvTranSdk::initWithSorvelSdk(dynamic_cast<SorvSdk*>(sdk), weak_from_this());
  }
  const int32_t code = transportSdk_->sendToSorvelTran(account, appid, kReportRole, jsonLoginData());
  if (code != SorvTranSdk::kOk) {
    SORV_LOG(2, "process report not sent: %d", code);
    reportFailed();
  }
}

void FileProcessLogReport::reportErrorLog(SorvSelfCallBackProcotol* sdkArg, const std::string& account,
                                          uint32_t appid) {
  if (!startReport()) return;
  auto* sdk = dynamic_cast<SorvSdk*>(sdkArg);
  uint32_t uin = 0;
  std::shared_ptr<MemSig> st;
  if (sdk) {
    if (auto info = sdk->getBasicUserInfo(account)) uin = info->dwUserUin();
    const auto& sigs = sdk->sdkSigDictionary();
    if (auto it = sigs.find(account); it != sigs.end() && it->second) st = it->second->sigByAppid(appid, "ST");
  }
  const Bytes body = jsonLoginData().value_or(Bytes{});
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count();
  auto pkg =
      uploadTool_->makeLogPkg(UploadLogFile::kTypeProcessReport, body, uin, appid, st, static_cast<uint32_t>(now));
  if (!pkg) {
    SORV_LOG(1, "process report package not made");
    reportFailed();
    return;
  }
  std::weak_ptr<FileProcessLogReport> weak = weak_from_this();
  uploadTool_->uploadLogPkg(
      std::move(*pkg), shared_from_this(),
      [weak] {
        if (auto self = weak.lock()) self->reportSucc();
      },
      [weak] {
        if (auto self = weak.lock()) self->reportFailed();
      });
}

void FileProcessLogReport::reportSucc() {
  std::lock_guard lock(locker_);
  SORV_LOG(3, "process report sent: %zu records", loginArrayForSend_ ? loginArrayForSend_->size() : 0);
  loginArrayForSend_.reset();
  scheduleWrite();
}

void FileProcessLogReport::reportFailed() {
  std::lock_guard lock(locker_);
  if (loginArrayForSend_) {
    // The records gathered meanwhile, then the returned ones.
    auto& back = *loginArrayForSend_;
    for (std::size_t i = returnedDropped(loginArray_.size(), back.size()); i < back.size(); ++i) {
      loginArray_.push_back(Pending{{}, std::move(back[i])});
    }
    while (loginArray_.size() > kMaxRecords) loginArray_.pop_front();
  }
  SORV_LOG(2, "process report failed: %zu records kept", loginArray_.size());
  loginArrayForSend_.reset();
  scheduleWrite();
}

void FileProcessLogReport::tranSuccessWithData(const Bytes& data) {
  SORV_LOG(3, "process report reply: %zu bytes", data.size());
  reportSucc();
}

void FileProcessLogReport::tranFailed(int32_t result, const std::optional<std::string>&) {
  SORV_LOG(2, "process report transfer failed: %d", result);
  reportFailed();
}

std::vector<ProcessLogRecord> FileProcessLogReport::pendingRecords() const {
  std::lock_guard lock(locker_);
  std::vector<ProcessLogRecord> out;
  for (const auto& p : loginArray_) out.push_back(p.copy);
  return out;
}

bool FileProcessLogReport::inFlight() const {
  std::lock_guard lock(locker_);
  return loginArrayForSend_.has_value();
}

void installProcessLogReport() {
  if (ProcessLogReport::hasMaker()) return;
  ProcessLogReport::setMaker([]() -> std::shared_ptr<ProcessLogReport> { return FileProcessLogReport::init(); });
}

}  // namespace sorvel
