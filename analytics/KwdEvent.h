#pragma once
// The analytics events. Each kind turns itself into one JSON object: the members every event
// carries plus its own. That text is what the store keeps and what the upload sends.
//
// Serialising reads the settings, the helper's environment and the user record the helper holds
// (never loading it: serialisation runs on any thread, the store's queue included), and the
// process-wide event index, advanced atomically when asked. The members every event carries are
// rendered once per thread and reused until a setting text or a fact of the helper changes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/KwdJsonWriter.h"
#include "analytics/KwdRecords.h"
#include "platform/json/Json.h"

// The process-wide event index: starts at 1, kept only in memory.
uint64_t KwdEventIndex();
void KwdResetEventIndexForTesting();

// What the store and the upload need of an event of either build (the full client's `KwdEvent`
// and the open-platform build's `Kwd4YdzEvent`).
class KwdEventProtocol {
 public:
  KwdEventProtocol();  // stamps ts
  virtual ~KwdEventProtocol() = default;

  virtual int32_t getType() const = 0;
  // Adds the kind's own members.
  virtual void encode(KwdJsonObjectWriter& object) = 0;
  // The event's JSON text; `advance`: raise the build's event index by one before reading it.
  virtual std::string toJsonString(bool advance) = 0;
  // The same text appended to `out`: a caller that keeps `out` makes events without allocating.
  virtual void appendJsonTo(std::string& out, bool advance) { out += toJsonString(advance); }

  uint32_t sid = 0;
  uint32_t ts = 0;
};

class KwdEvent : public KwdEventProtocol {
 public:
  int32_t getType() const override { return 0; }
  void encode(KwdJsonObjectWriter& object) override { (void)object; }

  std::string toJsonString() { return toJsonString(true); }
  std::string toJsonString(bool advance) override;
  void appendJsonTo(std::string& out, bool advance) override;

  bool isRealTime = false;
  std::optional<std::string> appkey;
};

class KwdPageView : public KwdEvent {
 public:
  int32_t getType() const override { return 1; }
  void encode(KwdJsonObjectWriter& object) override;
  uint32_t duration = 0;
  std::string page;
  std::optional<std::string> refer;
};

class KwdSessionEnv : public KwdEvent {
 public:
  int32_t getType() const override { return 2; }
  void encode(KwdJsonObjectWriter& object) override;
};

class KwdErrorEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 3; }
  void encode(KwdJsonObjectWriter& object) override;
  std::string error;
  uint32_t attr = 0;  // 0: an error text, 1: an exception or a crash
  std::optional<std::string> availableMemory;
  std::optional<std::string> freeDiskSpace;
  std::optional<std::string> processName;
};

class KwdCustomEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1000; }
  void encode(KwdJsonObjectWriter& object) override;
  std::string eventID;
  std::optional<platform::Json::Array> args;
  std::optional<platform::Json::Object> kvs;
  uint32_t duration = 0;
};

class KwdAdditionEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1001; }
  void encode(KwdJsonObjectWriter& object) override;
};

class KwdAccountEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1001; }
  void encode(KwdJsonObjectWriter& object) override;
};

class KwdMonitorStatEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1002; }
  void encode(KwdJsonObjectWriter& object) override;
  std::shared_ptr<KwdAppMonitorStat> stat;
};

class KwdGameUserEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1003; }
  void encode(KwdJsonObjectWriter& object) override;
  std::optional<std::string> uid;
  std::optional<std::string> world;
  std::optional<std::string> level;
};

class KwdTestSpeedEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1004; }
  void encode(KwdJsonObjectWriter& object) override;
  std::optional<std::string> sp;
  std::optional<std::string> op;
  std::optional<std::string> cn;
};

// The custom event's own members, the same in both builds.
void KwdEncodeCustomMembers(KwdJsonObjectWriter& object, const std::string& eventID,
                            const std::optional<platform::Json::Array>& args,
                            const std::optional<platform::Json::Object>& kvs, int32_t duration);

// "WIFI", "CellNetwork", or nullopt when the network cannot be reached.
std::optional<std::string> KwdNetworkType();
