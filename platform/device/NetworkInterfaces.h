#pragma once
// The machine's network interfaces as the login and analytics clients see them: name, flags,
// first IPv4 address and hardware address. Read from getifaddrs; tests can install a fixed list.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using HardwareAddress = std::array<uint8_t, 6>;

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // First IPv4 address of the interface, as the system gives it (network byte order).
  std::optional<uint32_t> ipv4Address;
  std::optional<uint32_t> ipv4Netmask;  // network byte order, beside ipv4Address
  // Link-level address; absent for interfaces without one and for an all-zero address.
  std::optional<HardwareAddress> hardwareAddress;
};

// One entry per interface, in the order the system lists them (interface index order on Linux).
std::vector<NetworkInterface> networkInterfaces();

// Tests replace the system's list; nullopt goes back to the system.
void setNetworkInterfacesForTesting(std::optional<std::vector<NetworkInterface>> interfaces);

// Hardware address of the first non-loopback interface that is up and has one; failing that, of
// the first non-loopback interface that has one.
std::optional<HardwareAddress> firstHardwareAddress();

// Upper-case hex pairs joined by `separator`: "AA:BB:CC:DD:EE:FF" by default, "AABBCCDDEEFF" with "".
std::string formatHardwareAddress(const HardwareAddress& address, std::string_view separator = ":");

// Reads "aa:bb:cc:dd:ee:ff" or "aa-bb-..." (either case) or 12 hex digits; nullopt for anything else.
std::optional<HardwareAddress> parseHardwareAddress(std::string_view text);

// Dotted text of an IPv4 address given in network byte order.
std::string ipv4Text(uint32_t addressNetworkOrder);

}  // namespace platform
