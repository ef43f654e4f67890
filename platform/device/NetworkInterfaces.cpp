/*
 * Lists the machine's network interfaces and converts hardware and IPv4 addresses to and from
 * text. A listing comes from the installed override if there is one, otherwise from a fresh
 * getifaddrs walk whose per-address nodes are merged into one entry per name. Picking a hardware
 * address goes through that same listing, so an override steers it too. The override is the only
 * shared state, and the text helpers depend on their arguments alone.
 */
#include "platform/device/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <mutex>

#include "platform/text/Hex.h"

namespace platform {
namespace {

std::mutex gMutex;
std::optional<std::vector<NetworkInterface>> gOverride;

// The reference points into `list`, so it holds only until the next call, which may append and
// reallocate.
NetworkInterface& entryFor(std::vector<NetworkInterface>& list, const char* name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const NetworkInterface& i) { return i.name == name; });
  if (it != list.end()) return *it;
  NetworkInterface added;
  added.name = name;
  list.push_back(std::move(added));
  return list.back();
}

std::vector<NetworkInterface> readSystemInterfaces() {
  std::vector<NetworkInterface> list;
  ifaddrs* head = nullptr;
  // A failed query gives an empty list, which callers cannot tell from a machine without
  // interfaces.
  if (::getifaddrs(&head) != 0) return list;
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetworkInterface& e = entryFor(list, a->ifa_name);
    e.up = e.up || (a->ifa_flags & IFF_UP) != 0;
    e.loopback = e.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    // Flags are merged before this check, so an interface without an address is still listed.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET && !e.ipv4Address) {
      e.ipv4Address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
      if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
        e.ipv4Netmask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
      }
    } else if (a->ifa_addr->sa_family == AF_PACKET && !e.hardwareAddress) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      if (ll->sll_halen != 6) continue;  // tunnels and the like have none or another kind
      HardwareAddress hw{};
      std::copy_n(ll->sll_addr, 6, hw.begin());
      if (std::any_of(hw.begin(), hw.end(), [](uint8_t b) { return b != 0; })) e.hardwareAddress = hw;
    }
  }
  ::freeifaddrs(head);
  return list;
}

}  // namespace

std::vector<NetworkInterface> networkInterfaces() {
  {
    std::lock_guard lock(gMutex);
    // Copied while the lock is held; the slower system query runs after it is released.
    if (gOverride) return *gOverride;
  }
  return readSystemInterfaces();
}

void setNetworkInterfacesForTesting(std::optional<std::vector<NetworkInterface>> interfaces) {
  std::lock_guard lock(gMutex);
  gOverride = std::move(interfaces);
}

std::optional<HardwareAddress> firstHardwareAddress() {
  const auto list = networkInterfaces();
  // Down interfaces are mostly virtual ones set up and left idle; the one in use is up.
  for (bool wantUp : {true, false}) {
    for (const NetworkInterface& i : list) {
      // The first pass demands an interface that is up; the second accepts any, so list order
      // decides within a pass.
      if (!i.loopback && i.hardwareAddress && (i.up || !wantUp)) return i.hardwareAddress;
    }
  }
  return std::nullopt;
}

std::string formatHardwareAddress(const HardwareAddress& address, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < address.size(); ++i) {
    if (i != 0) out += separator;
    appendHex(out, address[i], HexCase::Upper);
  }
  return out;
}

std::optional<HardwareAddress> parseHardwareAddress(std::string_view text) {
  // Six pairs plus five separators make 17 characters, bare pairs 12. These exact lengths keep
  // every index below in range: the last separated pair is read at 15 and 16.
  const bool separated = text.size() == 17;
  if (!separated && text.size() != 12) return std::nullopt;
  const char sep = separated ? text[2] : 0;
  if (separated && sep != ':' && sep != '-') return std::nullopt;
  HardwareAddress out{};
  size_t pos = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (separated && i != 0) {
      // Each separator must match the first, so mixed ':' and '-' are rejected.
      if (text[pos] != sep) return std::nullopt;
      ++pos;
    }
    const int hi = hexDigitValue(text[pos]);
    const int lo = hexDigitValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

std::string ipv4Text(uint32_t addressNetworkOrder) {
  in_addr a{};
  // No byte swap: inet_ntop expects network order as well.
  a.s_addr = addressNetworkOrder;
  char buf[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace platform
