/*
 * Keeps the transport settings in two process-wide slots: built-in values made on first use, and
 * an optional override that wins while it is set. Readers of the settings in use copy them out
 * under one mutex. A new override is checked as a whole before it goes in, so a refused one leaves
 * the old settings working.
 */
#include "login/transport/SorvTransportSettings.h"

#include <mutex>

namespace sorvel {
namespace {

// Table entries carry 20 seconds; the default host is written out in full because its time-out is
// 0.
ServerHost host(const char* name, uint16_t port) { return ServerHost{name, port, 20}; }

SorvTransportSettings makeBuiltIn() {
  // Documentation address ranges and reserved names: a deployment sets its own servers.
  SorvTransportSettings s;
  s.defaultHost = ServerHost{"192.0.2.10", 443, 0};
  s.mobileCarrierAddresses.tcp = {host("192.0.2.21", 443), host("192.0.2.22", 443)};
  s.mobileCarrierAddresses.http = {host("192.0.2.21", 80), host("192.0.2.22", 80)};
  s.secondCarrierAddresses.tcp = {host("198.51.100.31", 443), host("198.51.100.32", 443), host("198.51.100.33", 443)};
  s.secondCarrierAddresses.http = {host("198.51.100.31", 80), host("198.51.100.32", 80)};
  s.defaultAddresses.tcp = {host("203.0.113.41", 443), host("203.0.113.42", 443)};
  s.defaultAddresses.http = {host("203.0.113.41", 80), host("203.0.113.42", 80)};
  s.domainNames.tcp = {host("login1.sorvel.example", 443), host("login2.sorvel.example", 443)};
  s.domainNames.http = {host("login1.sorvel.example", 80), host("login2.sorvel.example", 80)};
  s.httpPort = 80;
  s.transferPort = SorvTransportSettings::kShippedTransferPort;
  s.logServerBaseUrl = "http://log.sorvel.example";
  const char key[] = "Hn4)bQ7=Ue2;Mr9/";
  // Copies the 16 characters and leaves out the literal's terminating zero, the 17th byte of the
  // array.
  for (std::size_t i = 0; i < 16; ++i) s.logInnerKey[i] = static_cast<uint8_t>(key[i]);
  return s;
}

// An empty table passes; valid() asks for a size only of the domain names.
bool tableValid(const std::vector<ServerHost>& entries) {
  for (const auto& e : entries) {
    if (!SorvHostFits(e.acHostName) || e.wPort == 0) return false;
  }
  return true;
}

bool valid(const SorvTransportSettings& s) {
  if (!SorvHostFits(s.defaultHost.acHostName)) return false;
  for (const auto* t : {&s.mobileCarrierAddresses, &s.secondCarrierAddresses, &s.defaultAddresses, &s.domainNames}) {
    if (!tableValid(t->tcp) || !tableValid(t->http)) return false;
  }
  // Exactly two names per protocol, one each for slots 2 and 3 of a list: one or three are
  // refused.
  return s.domainNames.tcp.size() == 2 && s.domainNames.http.size() == 2 && s.httpPort != 0 && s.transferPort != 0;
}

// The settings are never destroyed: queue threads (a login failing, a log upload) still read them
// while the exit handlers run.
std::mutex& settingsMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::optional<SorvTransportSettings>& overrideSlot() {
  static auto* slot = new std::optional<SorvTransportSettings>;
  return *slot;
}

// Never destroyed, as the settings in use.
SorvTransportSettings& builtInSlot() {
  static auto* s = new SorvTransportSettings(makeBuiltIn());
  return *s;
}

}  // namespace

// Counts bytes, not characters: 31 pass, 32 do not.
bool SorvHostFits(const std::string& host) { return !host.empty() && host.size() <= ServerHost::kMaxHostBytes; }

const SorvTransportSettings& SorvTransportSettings::builtIn() { return builtInSlot(); }

void SorvTransportSettings::setBuiltInPortsForTesting(uint16_t port) {
  // Only these two fields change: the table entries keep their ports, and an override keeps its
  // own.
  builtInSlot().httpPort = port;
  builtInSlot().transferPort = port;
}

SorvTransportSettings SorvTransportSettings::current() {
  std::lock_guard lock(settingsMutex());
  // The copy is complete before the lock is released, so a concurrent setCurrent cannot change it
  // halfway.
  return overrideSlot() ? *overrideSlot() : builtIn();
}

uint16_t SorvTransportSettings::currentHttpPort() {
  std::lock_guard lock(settingsMutex());
  return overrideSlot() ? overrideSlot()->httpPort : builtIn().httpPort;
}

bool SorvTransportSettings::setCurrent(std::optional<SorvTransportSettings> settings) {
  // Needs no lock, as it reads only the caller's value; none skips the check and empties the slot
  // below, which brings the built-in settings back.
  if (settings && !valid(*settings)) return false;
  std::lock_guard lock(settingsMutex());
  overrideSlot() = std::move(settings);
  return true;
}

}  // namespace sorvel
