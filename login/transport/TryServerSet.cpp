/*
 * Picks the server the login code tries next and remembers the hosts that answered. Initialisation
 * comes first, since it sets the file path, the slot array and the string dictionary. Searches
 * then read only the array, while recording a reply changes both and writes the dictionary out.
 * All searches share one index: a found slot stays current until the caller moves on, a reply is
 * recorded or the order is reset.
 */
#include "login/transport/TryServerSet.h"

#include <charconv>
#include <filesystem>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "platform/fs/AppFolders.h"
#include "platform/fs/FileProblems.h"
#include "platform/fs/StoreWrites.h"
#include "platform/plist/PropertyList.h"

namespace sorvel {
namespace {

// A list file is a handful of short texts; anything larger is not ours.
constexpr std::size_t kMaxListFileBytes = 64 * 1024;

// Accepts only a whole-string decimal from 1 to 65535. from_chars stops at the first non-digit, so
// "443x" yields 443 but leaves ptr short of end and is refused, as are "0", "65536" and an empty
// text.
std::optional<uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty() || value == 0 || value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The carrier counts only for host type 1. A carrier other than the two tested here,
// kCarrierTelecom among them, gets the default table. The result refers into the settings, so they
// must outlive its use.
const ServerHostTable& tableFor(int32_t hostType, const std::string& carrier, const SorvTransportSettings& s) {
  if (hostType == 1) {
    if (carrier == TryServerSet::kCarrierMobile) return s.mobileCarrierAddresses;
    if (carrier == TryServerSet::kCarrierSecond) return s.secondCarrierAddresses;
  }
  return s.defaultAddresses;
}

ServerHost filled(const std::string& host, uint16_t port) {
  return ServerHost{host, port, TryServerSet::kLoadedTimeout};
}

}  // namespace

bool TryServerSet::initIPListWithFileName(const std::string& fileName, int32_t netWorkType, int32_t hostType,
                                          const std::string& carrier, const RandomSource& random,
                                          const SorvTransportSettings& settings) {
  configNetworkType = netWorkType;
  sConfigFileName = fileName;
  wNextHostIndex = 0;
  astHostList = {};
  ServerSetDict.clear();
  filePath = SorvelPlatformInfo::dataSafeFilePathWithName(fileName).string();

  const ServerHostTable& table = tableFor(hostType, carrier, settings);
  const auto& entries = netWorkType == 0 ? table.tcp : table.http;
  const std::size_t n = entries.size();

  if (platform::StoreWrites::exists(filePath)) {
    SORV_LOG(3, "Has TryServerSet file");
    // A file that cannot be read counts as empty: only the domain slots remain. A read that failed
    // is said by the reader; one that holds no list is said here.
    if (auto bytes = platform::StoreWrites::read(filePath, kMaxListFileBytes)) {
      auto value = platform::readPropertyList(*bytes);
      if (value && value->dictionary()) {
        // Values that are not strings are skipped. Strings under other keys stay in the
        // dictionary, so a later writeFile writes them back.
        for (const auto& [key, v] : *value->dictionary()) {
          if (const std::string* text = v.string()) ServerSetDict[key] = *text;
        }
      } else {
        platform::sayFileProblem("not using the server list", filePath, "it is not a property list of hosts");
      }
    }
    auto load = [&](std::size_t slot, const char* ipKey, const char* portKey) {
      auto ip = ServerSetDict.find(ipKey);
      auto port = ServerSetDict.find(portKey);
      if (ip == ServerSetDict.end() || port == ServerSetDict.end()) return;
      auto p = parsePort(port->second);
      if (!SorvHostFits(ip->second) || !p) {
        // Not a host a slot can hold: dropped, so the next write does not keep it either.
        SORV_LOG(1, "server list %s: entry %s refused", fileName.c_str(), ipKey);
        ServerSetDict.erase(ip);
        ServerSetDict.erase(portKey);
        return;
      }
      astHostList[slot] = filled(ip->second, *p);
    };
    load(0, kIP1, kPORT1);
    load(1, kIP2, kPORT2);
    load(4, kDEFAULT_IP, kDEFAULT_PORT);
  } else {
    SORV_LOG(3, "Can not find TryServerSet file");
    if (n > 0) {
      // Takes neighbouring entries from a random start, wrapping at the end: with n = 5 and r = 4,
      // slots 0, 1 and 4 get entries 4, 0 and 1. With two entries slots 0 and 4 share one, and a
      // single entry fills all three.
      const uint32_t r = random() % n;
      astHostList[0] = entries[r];
      astHostList[1] = entries[(r + 1) % n];
      astHostList[4] = entries[(r + 2) % n];
      for (std::size_t i : {0u, 1u, 4u}) {
        if (astHostList[i].wTimeout == 0) astHostList[i].wTimeout = kLoadedTimeout;
      }
    }
  }

  const auto& domains = netWorkType == 0 ? settings.domainNames.tcp : settings.domainNames.http;
  // With fewer than two names, slots 2 and 3 stay empty and searches pass over them.
  if (domains.size() >= 2) {
    const uint32_t d = random() % 2;
    astHostList[2] = domains[d];
    astHostList[3] = domains[1 - d];
    for (std::size_t i : {2u, 3u}) {
      if (astHostList[i].wTimeout == 0) astHostList[i].wTimeout = kLoadedTimeout;
    }
  }
  return true;
}

// Leaves the index on the slot it returns, so a repeated call gives the same host until something
// moves the index. The walk ends at slot 4 without wrapping, and on false the output arguments are
// untouched.
bool TryServerSet::search(std::string& host, uint16_t& port, uint16_t& timeout) {
  if (wNextHostIndex > 4) wNextHostIndex = 0;
  while (wNextHostIndex < kSlotCount) {
    const ServerHost& slot = astHostList[wNextHostIndex];
    if (!slot.empty()) {
      host = slot.acHostName;
      port = slot.wPort;
      // A filled slot never hands out 0: that would fail at once or never time out.
      timeout = slot.wTimeout != 0 ? slot.wTimeout : kLoadedTimeout;
      SORV_LOG(3, "GetHost[%u]  %s : %u", static_cast<unsigned>(wNextHostIndex), host.c_str(),
               static_cast<unsigned>(port));
      return true;
    }
    ++wNextHostIndex;
  }
  return false;  // the index stays at 5, so the next search starts again at slot 0
}

bool TryServerSet::getRemortHost(std::string& host, uint16_t& port, uint16_t& timeout) {
  return search(host, port, timeout);
}

bool TryServerSet::getNextRemortHost(std::string& host, uint16_t& port, uint16_t& timeout) {
  const uint16_t before = wNextHostIndex;
  // From slot 4, or from 5 after a failed search, the walk restarts at 0. Otherwise only higher
  // slots are tried: from index 2 with slots 3 and 4 empty, the search fails and the index returns
  // to 2.
  wNextHostIndex = wNextHostIndex >= 4 ? 0 : static_cast<uint16_t>(wNextHostIndex + 1);
  if (search(host, port, timeout)) return true;
  wNextHostIndex = before;
  return false;
}

bool TryServerSet::setNowIp(const std::optional<std::string>& ip, uint16_t port,
                            const std::optional<std::string>& nextIp, uint16_t port2) {
  if (!ip || ip->empty() || port == 0) return false;
  // Both hosts are checked before anything changes. A suggestion that will be ignored anyway,
  // being empty or with port 0, is not measured.
  if (!SorvHostFits(*ip) || (nextIp && port2 != 0 && !nextIp->empty() && !SorvHostFits(*nextIp))) {
    SORV_LOG(1, "server list %s: reply with a host of more than %zu bytes refused", sConfigFileName.c_str(),
             ServerHost::kMaxHostBytes);
    return false;
  }

  // These are references, so assigning to them changes the slots. The old second choice must reach
  // the fallback before slot 1 is overwritten. With B in slot 1, a reply from A suggesting D gives
  // slot 0 = D, slot 1 = A and slot 4 = B; without a suggestion A goes to slot 0 and B stays in
  // slot 1 as well as in slot 4.
  ServerHost& second = astHostList[1];
  ServerHost& fallback = astHostList[4];
  if (second.empty()) {
    if (fallback.empty()) {
      ServerSetDict.erase(kDEFAULT_IP);
      ServerSetDict.erase(kDEFAULT_PORT);
    } else {
      ServerSetDict[kDEFAULT_IP] = fallback.acHostName;
      ServerSetDict[kDEFAULT_PORT] = std::to_string(fallback.wPort);
    }
  } else {
    ServerSetDict[kDEFAULT_IP] = second.acHostName;
    ServerSetDict[kDEFAULT_PORT] = std::to_string(second.wPort);
    fallback = filled(second.acHostName, second.wPort);
  }

  ServerHost first;
  if (nextIp && !nextIp->empty() && port2 != 0) {
    ServerSetDict[kIP2] = *ip;
    ServerSetDict[kPORT2] = std::to_string(port);
    second = filled(*ip, port);
    first = filled(*nextIp, port2);
  } else {
    first = filled(*ip, port);
  }
  ServerSetDict[kIP1] = first.acHostName;
  ServerSetDict[kPORT1] = std::to_string(first.wPort);
  astHostList[0] = first;

  // Only the host names are compared, not the ports. A host that is now first choice loses its
  // second slot and both keys, so the file does not bring it back.
  if (astHostList[0].acHostName == second.acHostName) {
    second = ServerHost{};
    ServerSetDict.erase(kPORT2);
    ServerSetDict.erase(kIP2);
  }

  SORV_LOG(4, "%s", filePath.c_str());
  // A failed write is only logged: the slots keep the new hosts and the call still returns true.
  writeFile();
  wNextHostIndex = 0;
  return true;
}

void TryServerSet::writeFile() const {
  platform::PlistValue::Dictionary dic;
  for (const auto& [k, v] : ServerSetDict) dic.emplace(k, platform::PlistValue(v));
  auto bytes = platform::writePropertyList(platform::PlistValue(std::move(dic)), platform::PlistFormat::Xml);
  if (!bytes || !platform::StoreWrites::write(filePath, *bytes)) {
    SORV_LOG(1, "server list %s not written", sConfigFileName.c_str());
  }
}

bool TryServerSet::resetTryOrder() {
  wNextHostIndex = 0;
  return true;
}

void TryServerSet::printServerSet() const {
  SORV_LOG(3, "%s", configNetworkType == 0 ? "NETWORK_TYPE_BIN" : "NETWORK_TYPE_HTTP");
  SORV_LOG(4, "%s", sConfigFileName.c_str());
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    SORV_LOG(3, "Hostlist[%d],  %s : %u", static_cast<int>(i), astHostList[i].acHostName.c_str(),
             static_cast<unsigned>(astHostList[i].wPort));
  }
}

}  // namespace sorvel
