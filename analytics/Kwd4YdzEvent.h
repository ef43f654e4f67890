#pragma once
// The open-platform build's events: session environment (2), custom (1000) and addition (1001).
// They carry only a session id and a time; the key is always this build's configured one. Their
// JSON has fewer common members than the full build's: "ts", "si", "mc", "ui", "ifa", "ifv",
// "et" and "ky" (no index, version, user type, channel or push token at the top level).

#include <cstdint>
#include <optional>
#include <string>

#include "analytics/KwdEvent.h"

using Kwd4YdzEventProtocol = KwdEventProtocol;

class Kwd4YdzEvent : public KwdEventProtocol {
 public:
  int32_t getType() const override { return 0; }
  void encode(KwdJsonObjectWriter& object) override { (void)object; }
  // This build keeps no event index: `advance` changes nothing.
  std::string toJsonString(bool advance) override;
  std::string toJsonString() { return toJsonString(true); }
};

class Kwd4YdzSessionEnv : public Kwd4YdzEvent {
 public:
  int32_t getType() const override { return 2; }
  void encode(KwdJsonObjectWriter& object) override;
};

class Kwd4YdzCustomEvent : public Kwd4YdzEvent {
 public:
  int32_t getType() const override { return 1000; }
  void encode(KwdJsonObjectWriter& object) override;
  std::string eventID;
  std::optional<platform::Json::Array> args;
  std::optional<platform::Json::Object> kvs;
  uint32_t duration = 0;
};

class Kwd4YdzAdditionEvent : public Kwd4YdzEvent {
 public:
  int32_t getType() const override { return 1001; }
  void encode(KwdJsonObjectWriter& object) override;
};
