#pragma once
// Whether an address or a host can be reached now, and over which kind of link, judged from the
// routing state of Linux (/proc/net/route, /proc/net/ipv6_route) without sending anything or
// waiting for a name lookup. Loopback is always reachable; Linux links count as Wi-Fi, never as
// cellular. Tests force one answer for every caller with setOverrideForTesting, and every started
// notifier whose answer changes posts kReachabilityChangedNotification.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sockaddr;

namespace platform {

// Flag bits as the phone system defines them.
using ReachabilityFlags = uint32_t;
inline constexpr ReachabilityFlags kReachabilityFlagsTransientConnection = 1u << 0;
inline constexpr ReachabilityFlags kReachabilityFlagsReachable = 1u << 1;
inline constexpr ReachabilityFlags kReachabilityFlagsConnectionRequired = 1u << 2;
inline constexpr ReachabilityFlags kReachabilityFlagsConnectionOnTraffic = 1u << 3;
inline constexpr ReachabilityFlags kReachabilityFlagsInterventionRequired = 1u << 4;
inline constexpr ReachabilityFlags kReachabilityFlagsConnectionOnDemand = 1u << 5;
inline constexpr ReachabilityFlags kReachabilityFlagsIsLocalAddress = 1u << 16;
inline constexpr ReachabilityFlags kReachabilityFlagsIsDirect = 1u << 17;
inline constexpr ReachabilityFlags kReachabilityFlagsIsWWAN = 1u << 18;

enum class NetworkStatus { NotReachable, ReachableViaWiFi, ReachableViaWWAN };

// Not reachable without the reachable bit, or when a connection must first be set up by hand;
// cellular when the WWAN bit is set; Wi-Fi otherwise.
NetworkStatus networkStatusForFlags(ReachabilityFlags flags);

// Posted on the thread that changed the override. Object: the Reachability whose notifier is
// started; userInfo: its new ReachabilityFlags, or empty when they cannot be read.
inline constexpr const char* kReachabilityChangedNotification = "ReachabilityChangedNotification";

// What a test forces every reachability answer to be.
struct ReachabilityOverride {
  std::optional<ReachabilityFlags> flags;  // nullopt: the flags cannot be read

  static ReachabilityOverride online() { return {kReachabilityFlagsReachable}; }
  static ReachabilityOverride onlineViaCellular() { return {kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN}; }
  static ReachabilityOverride offline() { return {ReachabilityFlags{0}}; }
  static ReachabilityOverride unreadable() { return {std::nullopt}; }
  static ReachabilityOverride withFlags(ReachabilityFlags f) { return {f}; }
};

using IPv6Address = std::array<uint8_t, 16>;

// An address (IPv4 in network byte order, or IPv6) or a host name.
using ReachabilityTarget = std::variant<uint32_t, IPv6Address, std::string>;

// The part of the kernel's routing state that decides reachability.
struct RoutingState {
  struct Route4 {
    std::string interface;
    uint32_t destination = 0;  // network byte order
    uint32_t mask = 0;         // network byte order
    bool viaGateway = false;
  };
  struct Route6 {
    std::string interface;
    IPv6Address destination{};
    unsigned prefixLength = 0;
    bool viaGateway = false;
  };
  std::vector<Route4> ipv4;  // usable routes only: up, not rejecting
  std::vector<Route6> ipv6;
  std::vector<uint32_t> localIPv4;  // addresses of this machine's interfaces that are up

  static RoutingState fromSystem();
  // Texts in the layout of /proc/net/route and /proc/net/ipv6_route; malformed lines are skipped.
  static RoutingState parse(std::string_view procNetRoute, std::string_view procNetIpv6Route);
};

// The answer for `target` by `routing`, ignoring any override. A host name that is a numeric
// address is judged as that address; "localhost" as loopback; any other name is reachable when
// a default route exists (it is not looked up, so the answer never waits for a name server).
ReachabilityFlags reachabilityFlagsFor(const ReachabilityTarget& target, const RoutingState& routing);

class Reachability {
 public:
  static std::unique_ptr<Reachability> forInternetConnection();  // the zero address 0.0.0.0
  static std::unique_ptr<Reachability> forLocalWiFi();           // link-local 169.254.0.0
  // IPv4 or IPv6 socket address of `length` bytes; nullptr for another family or a short one.
  static std::unique_ptr<Reachability> withAddress(const sockaddr* address, size_t length);
  // nullptr for an empty name or one longer than 253 characters.
  static std::unique_ptr<Reachability> withHostName(std::string_view hostName);

  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  const ReachabilityTarget& target() const { return target_; }

  // nullopt when the flags cannot be read (only ever under an override).
  std::optional<ReachabilityFlags> flags() const;
  NetworkStatus currentReachabilityStatus() const;  // NotReachable when the flags cannot be read
  bool connectionRequired() const;

  // While started, changes of the override that change this target's flags post
  // kReachabilityChangedNotification with this object. Changes of the real routing state are not
  // watched. Returns true.
  bool startNotifier();
  void stopNotifier();

  // Forces every answer, for every caller, until reset with nullopt.
  static void setOverrideForTesting(std::optional<ReachabilityOverride> override);
  static std::optional<ReachabilityOverride> overrideForTesting();

 private:
  explicit Reachability(ReachabilityTarget target) : target_(std::move(target)) {}
  ReachabilityTarget target_;
};

}  // namespace platform
