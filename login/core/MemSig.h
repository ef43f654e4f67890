#pragma once
// The ticket store's parts: one ticket (MemSig), the tickets of one app id by name
// (MemSigManager), an app id's entry with its priority and lifetime (MemAppidSig), and one user's
// entries by key (MemAppidSigManager): the app id in decimal ("%u"), "OPEN" for the open-platform
// tickets of every app id (named by app id) and "SKEY" for web-domain tickets (named by domain).
// All archive themselves with the platform's keyed archiver. None has a lock: the store is changed
// on the login library's run queue only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/KeyedArchive.h"

namespace sorvel {

inline constexpr std::string_view kSorvOpenSigKey = "OPEN";
inline constexpr std::string_view kSorvSKeySigKey = "SKEY";

// Seconds since 1970 on the platform's wall clock (tests install a manual one).
uint32_t SorvNowSeconds();

// One ticket the servers handed out, with its session key.
class MemSig : public platform::Archivable {
 public:
  std::optional<std::string> sigName;  // "TGT", ...; the app id for open tickets, the domain for web ones
  uint32_t dwAppid = 0;
  std::optional<std::vector<uint8_t>> sig;
  std::optional<std::vector<uint8_t>> sigKey;
  uint32_t dwSigTime = 0;    // issued or stored, seconds since 1970
  uint32_t dwValidTime = 0;  // validity in seconds as the server gave it
  std::optional<std::string> sigDesc;

  // For the log: app id, name, description, the ticket's and key's lengths (never their bytes), times.
  std::string description() const;

  std::string className() const override { return "MemSig"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
};

class MemSigManager : public platform::Archivable {
 public:
  std::map<std::string, std::shared_ptr<MemSig>, std::less<>> sigDict;

  // Stores the ticket under its name, replacing one of that name; a ticket without one is ignored.
  void addSig(std::shared_ptr<MemSig> sig);
  std::shared_ptr<MemSig> sigByName(std::string_view name) const;
  void printSig() const;

  std::string className() const override { return "MemSigManager"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
};

class MemAppidSig : public platform::Archivable {
 public:
  MemAppidSig() = default;
  explicit MemAppidSig(uint32_t appid) : dwAppid(appid) {}

  uint32_t dwAppid = 0;
  uint32_t dwPriority = 0;  // a lower number ranks higher
  uint32_t dwTime = 0;      // when priority and lifetime were last set, seconds since 1970
  uint32_t dwExpTime = 0;   // lifetime in seconds
  std::shared_ptr<MemSigManager> memSigManager = std::make_shared<MemSigManager>();

  void addAppidSig(std::shared_ptr<MemSig> sig);
  std::shared_ptr<MemSig> appidSigByName(std::string_view name) const;
  void printAppidSig() const;

  // Equal by app id.
  bool operator==(const MemAppidSig& other) const { return dwAppid == other.dwAppid; }

  std::string className() const override { return "MemAppidSig"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
};

class MemAppidSigManager : public platform::Archivable {
 public:
  std::map<std::string, std::shared_ptr<MemAppidSig>, std::less<>> appidSigDic;

  // Under "%u" of the ticket's app id (the entry made when missing), by the ticket's name.
  void setMemSig(std::shared_ptr<MemSig> sig);
  std::shared_ptr<MemSig> memSigByAppid(uint32_t appid, std::string_view name) const;
  // Under "OPEN", by the ticket's name (the app id in decimal).
  void setOpenSig(std::shared_ptr<MemSig> sig);
  std::shared_ptr<MemSig> openSigByAppid(uint32_t appid) const;
  // Under "SKEY", by the ticket's name (the domain).
  void setSKeySig(std::shared_ptr<MemSig> sig);
  std::shared_ptr<MemSig> skeySigByDomain(std::string_view domain) const;
  // Drops the app id's entry with all its tickets.
  void removeMemSigByAppid(uint32_t appid);
  // On an existing entry only: dwTime = now, dwExpTime = lifetime, dwPriority = priority.
  void setMemPriority(uint32_t priority, uint32_t time, uint32_t appid);
  // dwTime + the app lifetime when that is not 0 and below the entry's own, else dwTime +
  // dwExpTime (0 without an entry, which counts as expired). Saturates instead of wrapping.
  uint32_t expireTimeByAppid(uint32_t appid, uint32_t appExpTime) const;
  uint32_t sigTimeByAppid(uint32_t appid) const;
  // The app id whose entry has the lowest priority number (the lower app id of equal ones); 0
  // when there is none. Only decimal app-id keys count: "OPEN" and "SKEY" are no app ids.
  uint32_t topPriorityAppid() const;
  void printAppidSigAll() const;

  std::string className() const override { return "MemAppidSigManager"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;

 private:
  std::shared_ptr<MemAppidSig> entry(std::string_view key) const;
  MemAppidSig& entryMade(const std::string& key, uint32_t appid);
};

// The app id in decimal ("%u"): the key of its entry.
std::string SorvAppidKey(uint32_t appid);
// The app id a key names, none for keys that are not plain decimal app ids ("OPEN", "SKEY").
std::optional<uint32_t> SorvAppidOfKey(std::string_view key);

}  // namespace sorvel

template <>
struct std::hash<sorvel::MemAppidSig> {
  size_t operator()(const sorvel::MemAppidSig& s) const noexcept { return s.dwAppid; }
};
