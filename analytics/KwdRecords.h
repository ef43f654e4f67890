#pragma once
// The plain records of the analytics client: the environment, the user, a monitor statistic, one
// speed-test result, a stored event row and a server configuration record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.h"

// Length of UTF-8 text in UTF-16 units: how the event length limit counts characters.
size_t KwdUtf16Length(std::string_view text);

// Device and app facts, gathered once by KwdHelper.
struct KwdEnv {
  bool jailbroken = false;
  std::string platform;
  std::string os_version;
  std::string language;
  std::string resolution;
  std::string deviceid;
  std::optional<std::string> mccmnc;
  std::string timezone;
  std::string app_version;
  std::string sdk_version;
  std::string devicename;
  std::string modulename;
  std::optional<std::string> ifa;
  std::optional<std::string> ifv;
  std::optional<std::string> wf;
};

// The one user row of the store.
struct KwdUser {
  std::string uid;
  int32_t userType = 0;
  std::string appVer;
  uint32_t tagTime = 0;  // seconds since 1970 when the type last changed
};

// What the host app reports about one of its calls.
struct KwdAppMonitorStat {
  std::optional<std::string> interface;
  uint32_t requestPackageSize = 0;
  uint32_t responsePackageSize = 0;
  int32_t returnCode = 0;
  int32_t resultType = 0;
  uint32_t sampling = 0;
  uint64_t consumedMilliseconds = 0;
};

// One target of a speed test; members absent until the test sets them.
struct KwdTestSpeed {
  std::optional<std::string> dm;
  std::optional<int64_t> pt;
  std::optional<std::string> rip;
  std::optional<int64_t> st;
  std::optional<int64_t> ts;
  std::optional<int64_t> tm;

  platform::Json toJson() const;
  std::string toJsonString() const;
  std::string description() const;
};

// One row of the events table.
struct KwdStoreEvent {
  uint32_t eventId = 0;
  std::string content;
  uint32_t status = 0;
  uint32_t sendCount = 0;
  uint32_t ts = 0;
  // The file `eventId` was read from (platform::SharedDatabase::generation): once a damaged file
  // is replaced, its ids name other rows of the fresh one, and the store changes none by them.
  uint64_t fileGeneration = 0;
};

// One server configuration (type 1: the client's settings, 2: the app's properties).
struct KwdDataConfig {
  uint32_t type = 0;
  std::string content;  // JSON text of the configuration object
  std::string md5;      // the server's digest: kept, not verified (its algorithm is not known)
  uint32_t version = 0;

  // Reads {"c": object, "v": number, "m": text} of a reply; false (and a log line when a member
  // is of the wrong kind) otherwise.
  bool decode(const platform::Json& object);
  // Sets "v" to the version.
  void encodeWithNoContent(platform::Json::Object& object) const;
};
