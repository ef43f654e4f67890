/*
 * Picks a host from one of four lists or from the fixed server, and feeds the addresses a reply
 * brought back into the matching list. wHostType_ ties these calls together: a host request stores
 * the network state it saw, a retry compares the present state with it, and setNextIP uses it to
 * find the list to update. Until a state is stored there, a recorded reply changes nothing. mutex_
 * guards the lists, the default host and the override, while the host type and network type are
 * atomics that can also be read or set without it.
 */
#include "login/transport/RemortServerList.h"

#include <random>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"

namespace sorvel {

RemortServerList::RemortServerList(Sources sources) {
  const SorvTransportSettings settings = SorvTransportSettings::current();
  TryServerSet::RandomSource random = sources.random;
  if (!random) {
    // The engine sits behind a shared_ptr so that copies of the function draw from one generator;
    // held by value, each copy would repeat the same sequence.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    random = [engine] { return static_cast<uint32_t>((*engine)()); };
  }
  netState_ = sources.netState ? sources.netState : [] { return SorvelPlatformInfo::sorvelNetState(); };
  const std::string carrier = sources.carrier ? *sources.carrier : SorvelPlatformInfo::sorvelCrtCarrierName();
  stDefaultHost_ = settings.defaultHost;

  std::lock_guard lock(mutex_);
  stServerSetFor3G_.initIPListWithFileName(kFileFor3G, NETWORK_TYPE_BIN, kHostTypeMobile, carrier, random, settings);
  stServerSetForWifi_.initIPListWithFileName(kFileForWifi, NETWORK_TYPE_BIN, kHostTypeWifi, carrier, random, settings);
  stServerSetFor3GHttp_.initIPListWithFileName(kFileFor3GHttp, NETWORK_TYPE_HTTP, kHostTypeMobile, carrier, random,
                                               settings);
  stServerSetForWifiHttp_.initIPListWithFileName(kFileForWifiHttp, NETWORK_TYPE_HTTP, kHostTypeWifi, carrier, random,
                                                 settings);
  stServerSetFor3G_.printServerSet();
  stServerSetForWifi_.printServerSet();
  stServerSetFor3GHttp_.printServerSet();
  stServerSetForWifiHttp_.printServerSet();
}

std::shared_ptr<RemortServerList> RemortServerList::shared() {
  // Covers the check and the store together, so two first callers cannot each build a list and
  // replace the other's.
  static std::mutex makeMutex;
  std::lock_guard lock(makeMutex);
  InitSorvelPlatformInfo();
  auto list = sorvelPlatformInfo->stServerinfo();
  if (!list) {
    list = std::make_shared<RemortServerList>();
    sorvelPlatformInfo->setStServerinfo(list);
  }
  return list;
}

// Returns a reference into guarded state, so the caller must hold mutex_. Values other than the
// two tested fall to mobile and HTTP: state 0 with network type 1 gives stServerSetFor3GHttp_.
TryServerSet& RemortServerList::listFor(int32_t state, int32_t networkType) {
  const bool wifi = state == kHostTypeWifi;
  if (networkType == NETWORK_TYPE_BIN) return wifi ? stServerSetForWifi_ : stServerSetFor3G_;
  return wifi ? stServerSetForWifiHttp_ : stServerSetFor3GHttp_;
}

// Hands out the same host on every call and never answers false, so a caller cannot rely on
// running out of hosts to end its retries.
bool RemortServerList::setServer(std::string& host, uint16_t& port, uint16_t& timeout) {
  host = stDefaultHost_.acHostName;
  port = stDefaultHost_.wPort;
  timeout = kSetServerTimeout;
  return true;
}

void RemortServerList::applyOverride(uint16_t& timeout) const {
  if (wHostTimeOut_ != 0) timeout = wHostTimeOut_;
}

bool RemortServerList::getRemortHost(std::string& host, uint16_t& port, uint16_t& timeout) {
  std::lock_guard lock(mutex_);
  bool ok;
  if (wHostType_.load() == kHostTypeSetServer) {
    ok = setServer(host, port, timeout);
  } else {
    // Any answer but 2 counts as mobile. The source runs with mutex_ held, so it must not call
    // back into this list's locking methods. The state is stored before the lookup, so it stays
    // recorded even when the list has no host left.
    const int32_t state = netState_() == kHostTypeWifi ? kHostTypeWifi : kHostTypeMobile;
    wHostType_.store(state);
    SORV_LOG(3, "%s", state == kHostTypeWifi ? "Get host......   WIFI" : "Get host......   3G");
    ok = listFor(state, wNetworkType_.load()).getRemortHost(host, port, timeout);
  }
  if (ok) applyOverride(timeout);
  return ok;
}

bool RemortServerList::getNextRemortHost(std::string& host, uint16_t& port, uint16_t& timeout) {
  std::lock_guard lock(mutex_);
  bool ok;
  // Read before the store below overwrites it, since the comparison needs the state of the
  // preceding attempt.
  const int32_t before = wHostType_.load();
  if (before == kHostTypeSetServer) {
    ok = setServer(host, port, timeout);
  } else {
    const int32_t state = netState_() == kHostTypeWifi ? kHostTypeWifi : kHostTypeMobile;
    wHostType_.store(state);
    TryServerSet& list = listFor(state, wNetworkType_.load());
    // With 2 before and 2 now, the Wi-Fi list moves on to its next host. With 1 before and 2 now,
    // it is asked for its current one, and so it is with 0 before, when no attempt has stored a
    // state yet.
    if (before == state) {
      SORV_LOG(3, "%s", state == kHostTypeWifi ? "Retry......   WIFI" : "Retry......   3G");
      ok = list.getNextRemortHost(host, port, timeout);
    } else {
      // The network changed: the new list continues at its own current slot.
      SORV_LOG(3, "%s", state == kHostTypeWifi ? "Retry......   3G switch to WIFI" : "Retry......   WIFI switch to 3G");
      ok = list.getRemortHost(host, port, timeout);
    }
  }
  if (ok) applyOverride(timeout);
  return ok;
}

bool RemortServerList::setNextIP(const std::optional<std::string>& ip, uint16_t port,
                                 const std::optional<std::string>& nextIp, uint16_t port2, int32_t mode) {
  std::lock_guard lock(mutex_);
  const int32_t type = mode == NETWORK_TYPE_BIN ? NETWORK_TYPE_BIN : NETWORK_TYPE_HTTP;
  // Read once so that both tests below see the same value, as setWHostType can change it without
  // the lock.
  const int32_t hostType = wHostType_.load();
  if (hostType == kHostTypeMobile) {
    // Only the pair of the given network type is touched: with host type 1 and mode 0,
    // stServerSetForWifi_ is reset, stServerSetFor3G_ takes the addresses and the HTTP lists stay
    // as they are.
    listFor(kHostTypeWifi, type).resetTryOrder();
    SORV_LOG(3, "Update 3G serverSet **********");
    TryServerSet& list = listFor(kHostTypeMobile, type);
    const bool ok = list.setNowIp(ip, port, nextIp, port2);
    list.printServerSet();
    return ok;
  }
  if (hostType == kHostTypeWifi) {
    listFor(kHostTypeMobile, type).resetTryOrder();
    SORV_LOG(3, "Update WIFI serverSet **********");
    TryServerSet& list = listFor(kHostTypeWifi, type);
    const bool ok = list.setNowIp(ip, port, nextIp, port2);
    list.printServerSet();
    return ok;
  }
  return true;  // host type 0 or the set server: no list learns from it
}

bool RemortServerList::setNowIp(const std::optional<std::string>& ip, uint16_t port,
                                const std::optional<std::string>& nextIp, uint16_t port2) {
  // Takes no lock of its own, because setNextIP locks mutex_, which is not recursive.
  return setNextIP(ip, port, nextIp, port2, wNetworkType_.load());
}

bool RemortServerList::resetTryOrder() {
  std::lock_guard lock(mutex_);
  stServerSetFor3G_.resetTryOrder();
  stServerSetForWifi_.resetTryOrder();
  stServerSetFor3GHttp_.resetTryOrder();
  stServerSetForWifiHttp_.resetTryOrder();
  return true;
}

bool RemortServerList::setHostType(int32_t hostType, const std::optional<std::string>& host, uint16_t port) {
  // Refused rather than cut: a cut host would be another host (a multibyte character split too).
  if (!host || !SorvHostFits(*host)) return false;
  std::lock_guard lock(mutex_);
  // Type and server change under one lock, so a host request sees both or neither. Only type 20
  // makes the host calls use this server; with another type the next request overwrites it with
  // the network state.
  wHostType_.store(hostType);
  stDefaultHost_.wPort = port;
  stDefaultHost_.acHostName = *host;
  return true;
}

bool RemortServerList::switchNetworkType() {
  const int32_t now = wNetworkType_.load() == NETWORK_TYPE_BIN ? NETWORK_TYPE_HTTP : NETWORK_TYPE_BIN;
  wNetworkType_.store(now);
  SORV_LOG(3, "%s", now == NETWORK_TYPE_HTTP ? "Switch to NETWORK_TYPE_HTTP" : "Switch to NETWORK_TYPE_BIN");
  return true;
}

void RemortServerList::setHostTimeout(uint16_t seconds) {
  std::lock_guard lock(mutex_);
  wHostTimeOut_ = seconds;
}

// This and the getters below return copies, since a reference would be read after the lock is
// gone.
ServerHost RemortServerList::stDefaultHost() const {
  std::lock_guard lock(mutex_);
  return stDefaultHost_;
}

uint16_t RemortServerList::wHostTimeOut() const {
  std::lock_guard lock(mutex_);
  return wHostTimeOut_;
}

TryServerSet RemortServerList::stServerSetFor3G() const {
  std::lock_guard lock(mutex_);
  return stServerSetFor3G_;
}

TryServerSet RemortServerList::stServerSetForWifi() const {
  std::lock_guard lock(mutex_);
  return stServerSetForWifi_;
}

TryServerSet RemortServerList::stServerSetFor3GHttp() const {
  std::lock_guard lock(mutex_);
  return stServerSetFor3GHttp_;
}

TryServerSet RemortServerList::stServerSetForWifiHttp() const {
  std::lock_guard lock(mutex_);
  return stServerSetForWifiHttp_;
}

}  // namespace sorvel
