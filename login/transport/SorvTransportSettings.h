#pragma once
// Where the login library's transport goes: the default login server, the built-in host tables and
// domain names of the server lists, the HTTP port of the login exchange, the log server, and the
// log package's built-in inner key. Each is a setting whose default is the value the library
// ships, so a deployment (or a test on loopback) can point the transport elsewhere.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvel {

// A host as a server list slot holds it.
struct ServerHost {
  // A host field holds at most this many bytes of UTF-8 text (and a terminating zero on the wire).
  static constexpr std::size_t kMaxHostBytes = 31;

  std::string acHostName;  // IPv4 address or host name; empty when the slot is empty
  uint16_t wPort = 0;      // 0 when the slot is empty
  uint16_t wTimeout = 0;   // seconds handed to the caller with the host

  bool empty() const { return acHostName.empty() || wPort == 0; }
  bool operator==(const ServerHost&) const = default;
};

// One built-in address table: its entries for TCP and for HTTP.
struct ServerHostTable {
  std::vector<ServerHost> tcp;
  std::vector<ServerHost> http;
};

struct SorvTransportSettings {
  // The set server at start, and the host of the unused HTTP channel's fixed address.
  ServerHost defaultHost;
  ServerHostTable mobileCarrierAddresses;  // mobile lists, carrier "中国移动"
  ServerHostTable secondCarrierAddresses;  // mobile lists, carrier "中国联通"
  ServerHostTable defaultAddresses;        // mobile lists of any other carrier; every Wi-Fi list
  ServerHostTable domainNames;             // slots 2 and 3 of every list, by its network type
  // The port every HTTP login exchange posts to, whatever port the server list gave.
  uint16_t httpPort = 80;
  // The TCP port of every transfer command, whatever port the server list gave.
  uint16_t transferPort = kShippedTransferPort;
  // The log server: scheme, host and port; the path is the package's own.
  std::string logServerBaseUrl;
  // The log package's inner key when there is no ticket (16 bytes).
  std::array<uint8_t, 16> logInnerKey{};

  // The transfer port the library ships.
  static constexpr uint16_t kShippedTransferPort = 8080;

  // The values the library ships (in a test program, with the ports of setBuiltInPortsForTesting).
  static const SorvTransportSettings& builtIn();
  // The settings in use.
  static SorvTransportSettings current();
  // current().httpPort, without copying the tables.
  static uint16_t currentHttpPort();
  // Replaces the settings in use; none restores the built-in ones. Settings with a host longer than
  // ServerHost::kMaxHostBytes, a table entry with port 0, or a missing domain pair are refused
  // (false) and change nothing.
  static bool setCurrent(std::optional<SorvTransportSettings> settings);
  // Test programs, before any thread uses the settings: builtIn() gives `port` as its HTTP and
  // transfer ports from now on (one the process holds closed, so that no test reaches a server
  // another program runs on the shipped ports).
  static void setBuiltInPortsForTesting(uint16_t port);
};

// True when `host` fits a host field: not empty and at most kMaxHostBytes bytes.
bool SorvHostFits(const std::string& host);

}  // namespace sorvel
