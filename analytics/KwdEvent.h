#pragma once
// The analytics events. Each kind turns itself into one JSON object: the members every event
// carries plus its own. That text is what the store keeps and what the upload sends.
//
// Serialising reads the settings, the helper's environment and the user record the helper holds
// (never loading it: serialisation also runs on the store's queue), and the process-wide event
// index, advanced atomically when asked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/KwdRecords.h"
#include "platform/json/Json.h"

// The process-wide event index: starts at 1, kept only in memory.
uint64_t KwdEventIndex();
void KwdResetEventIndexForTesting();

class KwdEvent {
 public:
  KwdEvent();  // stamps ts
  virtual ~KwdEvent() = default;

  virtual int32_t getType() const { return 0; }
  // Adds the kind's own members.
  virtual void encode(platform::Json::Object& object) { (void)object; }

  std::string toJsonString() { return toJsonString(true); }
  // `advance`: raise the event index by one before reading it.
  std::string toJsonString(bool advance);
  platform::Json toJson(bool advance);

  bool isRealTime = false;
  uint32_t sid = 0;
  uint32_t ts = 0;
  std::optional<std::string> appkey;
};

class KwdPageView : public KwdEvent {
 public:
  int32_t getType() const override { return 1; }
  void encode(platform::Json::Object& object) override;
  uint32_t duration = 0;
  std::string page;
  std::optional<std::string> refer;
};

class KwdSessionEnv : public KwdEvent {
 public:
  int32_t getType() const override { return 2; }
  void encode(platform::Json::Object& object) override;
};

class KwdErrorEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 3; }
  void encode(platform::Json::Object& object) override;
  std::string error;
  uint32_t attr = 0;  // 0: an error text, 1: an exception or a crash
  std::optional<std::string> availableMemory;
  std::optional<std::string> freeDiskSpace;
  std::optional<std::string> processName;
};

class KwdCustomEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1000; }
  void encode(platform::Json::Object& object) override;
  std::string eventID;
  std::optional<platform::Json::Array> args;
  std::optional<platform::Json::Object> kvs;
  uint32_t duration = 0;
};

class KwdAdditionEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1001; }
  void encode(platform::Json::Object& object) override;
};

class KwdAccountEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1001; }
  void encode(platform::Json::Object& object) override;
};

class KwdMonitorStatEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1002; }
  void encode(platform::Json::Object& object) override;
  std::shared_ptr<KwdAppMonitorStat> stat;
};

class KwdGameUserEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1003; }
  void encode(platform::Json::Object& object) override;
  std::optional<std::string> uid;
  std::optional<std::string> world;
  std::optional<std::string> level;
};

class KwdTestSpeedEvent : public KwdEvent {
 public:
  int32_t getType() const override { return 1004; }
  void encode(platform::Json::Object& object) override;
  std::optional<std::string> sp;
  std::optional<std::string> op;
  std::optional<std::string> cn;
};

// "WIFI", "CellNetwork", or nullopt when the network cannot be reached.
std::optional<std::string> KwdNetworkType();
