/*
 * Answers whether a target can be reached by matching it against the kernel's routing tables, and
 * tells started monitors when a test override changes their answer. The proc files are parsed into
 * routes, then an address takes the longest matching route, while a name that is no address needs
 * only a default route. An override, looked at first, replaces all of this. The override and the
 * list of started monitors are process-wide and guarded by gMutex; changes are collected under it
 * and posted after it is released.
 */
#include "platform/net/Reachability.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "platform/device/NetworkInterfaces.h"
#include "platform/fs/AppFolders.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/text/Hex.h"

namespace platform {
namespace {

// The three reachable answers: kLocal stays on this machine, kDirect is a neighbour on an attached
// network, kRouted goes beyond it.
constexpr ReachabilityFlags kLocal =
    kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect;
constexpr ReachabilityFlags kDirect = kReachabilityFlagsReachable | kReachabilityFlagsIsDirect;
constexpr ReachabilityFlags kRouted = kReachabilityFlagsReachable;

// Route flag bits of the kernel's route tables.
constexpr uint32_t kRtfUp = 0x0001;
constexpr uint32_t kRtfGateway = 0x0002;
constexpr uint32_t kRtfReject = 0x0200;

constexpr size_t kMaxRouteFile = 4u * 1024 * 1024;
constexpr size_t kMaxHostName = 253;

// A started monitor, not owned: its destructor takes the entry out. `last` is the answer a new one
// is compared with, and nullopt (unreadable) counts as an answer of its own.
struct Started {
  Reachability* monitor;
  std::optional<ReachabilityFlags> last;
};

// Guards the two variables below. It is not recursive, so code holding it uses currentFlagsLocked,
// not flags().
std::mutex gMutex;
std::optional<ReachabilityOverride> gOverride;
std::vector<Started> gStarted;

// Splits at runs of blanks. The views point into `line` and live only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A last line without a newline is passed too, and a final newline adds no empty line: "a\nb" and
// "a\nb\n" both give "a" and "b".
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Eight digits fill exactly 32 bits, so the shift never pushes a digit out.
std::optional<uint32_t> hex32(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    const int d = hexDigitValue(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// Two digits make a byte, the first pair being byte 0; any length but 32 is refused.
std::optional<IPv6Address> hex128(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  IPv6Address a{};
  for (size_t i = 0; i < a.size(); ++i) {
    const int hi = hexDigitValue(s[2 * i]), lo = hexDigitValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    a[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return a;
}

bool isLoopbackInterface(const std::string& name) { return name == "lo"; }

// A default route has a zero mask or prefix length. One on "lo" leads to no network and does not
// count; either family is enough.
bool hasDefaultRoute(const RoutingState& r) {
  return std::any_of(r.ipv4.begin(), r.ipv4.end(),
                     [](const auto& x) { return x.mask == 0 && !isLoopbackInterface(x.interface); }) ||
         std::any_of(r.ipv6.begin(), r.ipv6.end(),
                     [](const auto& x) { return x.prefixLength == 0 && !isLoopbackInterface(x.interface); });
}

// `a` is in network byte order, as are the routes; only the range tests need host order. The order
// of the tests matters, since special addresses may also match an ordinary route.
ReachabilityFlags flagsForIPv4(uint32_t a, const RoutingState& r) {
  const uint32_t host = ntohl(a);
  if ((host >> 24) == 127) return kLocal;
  // Without this, the machine's own address would match its subnet's route and come out as
  // kDirect.
  if (std::find(r.localIPv4.begin(), r.localIPv4.end(), a) != r.localIPv4.end()) return kLocal;
  // 0xA9FE is 169.254, the first two bytes of the address.
  if ((host >> 16) == 0xA9FE) {
    // Link-local traffic leaves by any attached network, whether or not it has a route of its own.
    const bool attached = std::any_of(r.ipv4.begin(), r.ipv4.end(),
                                      [](const auto& x) { return !x.viaGateway && !isLoopbackInterface(x.interface); });
    return attached ? kDirect : 0;
  }
  const RoutingState::Route4* best = nullptr;
  for (const auto& route : r.ipv4) {
    if ((a & route.mask) != route.destination) continue;
    // The count of one bits is the prefix length in either byte order: a /24 beats a /16, and both
    // beat the default route's 0. Among equals the first listed stays.
    if (!best || std::popcount(route.mask) > std::popcount(best->mask)) best = &route;
  }
  if (!best) return 0;
  if (isLoopbackInterface(best->interface)) return kLocal;
  // The zero address stands for the internet at large, so it is kRouted even over a default route
  // without a gateway.
  return best->viaGateway || a == 0 ? kRouted : kDirect;
}

bool prefixMatches(const IPv6Address& a, const IPv6Address& prefix, unsigned length) {
  for (unsigned bit = 0; bit < length && bit < 128; bit += 8) {
    const unsigned n = std::min(8u, length - bit);
    // The low byte keeps the top n bits: n = 3 gives 0x1FE0, hence 0xE0, and n = 8 gives 0xFF. A
    // /20 thus compares two whole bytes and half of the third.
    const uint8_t mask = static_cast<uint8_t>(0xFF00u >> n);
    if ((a[bit / 8] & mask) != (prefix[bit / 8] & mask)) return false;
  }
  return true;
}

ReachabilityFlags flagsForIPv6(const IPv6Address& a, const RoutingState& r) {
  static constexpr IPv6Address kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kLoopback) return kLocal;
  const bool mapped =
      std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) && a[10] == 0xFF && a[11] == 0xFF;
  // An IPv4 address written as ::ffff:a.b.c.d is judged by the IPv4 routes. The copy keeps its
  // network byte order.
  if (mapped) {
    uint32_t v4;
    std::memcpy(&v4, a.data() + 12, 4);
    return flagsForIPv4(v4, r);
  }
  const bool any = std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
  const RoutingState::Route6* best = nullptr;
  for (const auto& route : r.ipv6) {
    if (!prefixMatches(a, route.destination, route.prefixLength)) continue;
    if (!best || route.prefixLength > best->prefixLength) best = &route;
  }
  if (!best) return 0;
  // For the all-zero address a best route on "lo" means there is no way out, so it is unreachable
  // rather than local.
  if (isLoopbackInterface(best->interface)) return any ? 0 : kLocal;
  return best->viaGateway || any ? kRouted : kDirect;
}

// Tries IPv4 text, then IPv6 with or without brackets, and only then treats the text as a name.
// One trailing dot is dropped first, so "localhost." is still loopback.
ReachabilityFlags flagsForHost(std::string host, const RoutingState& r) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return flagsForIPv4(v4.s_addr, r);
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    IPv6Address a{};
    std::memcpy(a.data(), &v6, a.size());
    return flagsForIPv6(a, r);
  }
  std::string lower = host;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // ".localhost" has 10 characters, so the size test demands something before the dot.
  if (lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost"))) return kLocal;
  return hasDefaultRoute(r) ? kRouted : 0;
}

// The caller holds gMutex. The override comes first, and only it can yield nullopt.
std::optional<ReachabilityFlags> currentFlagsLocked(const ReachabilityTarget& target) {
  if (gOverride) return gOverride->flags;
  return reachabilityFlagsFor(target, RoutingState::fromSystem());
}

}  // namespace

NetworkStatus networkStatusForFlags(ReachabilityFlags f) {
  if ((f & kReachabilityFlagsReachable) == 0) return NetworkStatus::NotReachable;
  // Tested before the connection bits, so a cellular link counts as reachable even when a
  // connection is still required.
  if (f & kReachabilityFlagsIsWWAN) return NetworkStatus::ReachableViaWWAN;
  // Reachable plus ConnectionRequired (6) is not reachable; adding ConnectionOnDemand (38) makes
  // it Wi-Fi, and InterventionRequired on top (54) undoes that.
  if (f & kReachabilityFlagsConnectionRequired) {
    // A connection made on demand or on traffic without the user's help counts as there.
    const bool automatic = (f & (kReachabilityFlagsConnectionOnDemand | kReachabilityFlagsConnectionOnTraffic)) &&
                           !(f & kReachabilityFlagsInterventionRequired);
    if (!automatic) return NetworkStatus::NotReachable;
  }
  return NetworkStatus::ReachableViaWiFi;
}

RoutingState RoutingState::parse(std::string_view procNetRoute, std::string_view procNetIpv6Route) {
  RoutingState r;
  forEachLine(procNetRoute, [&](std::string_view line) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the header line fails to parse.
    const auto f = fields(line);
    if (f.size() < 8) return;
    // The kernel prints the network-order value as a plain number, so no swap is needed: on a
    // little-endian machine "0001A8C0" lies in memory as 192.168.1.0.
    const auto dest = hex32(f[1]), gateway = hex32(f[2]), flags = hex32(f[3]), mask = hex32(f[7]);
    if (!dest || !gateway || !flags || !mask) return;
    if ((*flags & kRtfUp) == 0 || (*flags & kRtfReject) != 0) return;
    // Masking the destination lets flagsForIPv4 compare for plain equality.
    r.ipv4.push_back({std::string(f[0]), *dest & *mask, *mask, (*flags & kRtfGateway) != 0 || *gateway != 0});
  });
  forEachLine(procNetIpv6Route, [&](std::string_view line) {
    // dest plen src splen nexthop metric refcnt use flags device
    const auto f = fields(line);
    if (f.size() < 10) return;
    const auto dest = hex128(f[0]), nexthop = hex128(f[4]);
    // The prefix length is hexadecimal too: "40" means 64.
    const auto plen = hex32(f[1]), flags = hex32(f[8]);
    if (!dest || !nexthop || !plen || !flags || *plen > 128) return;
    if ((*flags & kRtfUp) == 0 || (*flags & kRtfReject) != 0) return;
    const bool gateway =
        (*flags & kRtfGateway) != 0 || std::any_of(nexthop->begin(), nexthop->end(), [](uint8_t b) { return b != 0; });
    r.ipv6.push_back({std::string(f[9]), *dest, *plen, gateway});
  });
  return r;
}

// A file that cannot be read counts as empty, which leaves its family without routes.
RoutingState RoutingState::fromSystem() {
  auto text = [](const char* path) {
    auto bytes = readFile(path, kMaxRouteFile);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  };
  RoutingState r = parse(text("/proc/net/route"), text("/proc/net/ipv6_route"));
  for (const NetworkInterface& i : networkInterfaces()) {
    if (i.up && i.ipv4Address) r.localIPv4.push_back(*i.ipv4Address);
  }
  return r;
}

ReachabilityFlags reachabilityFlagsFor(const ReachabilityTarget& target, const RoutingState& routing) {
  if (const auto* v4 = std::get_if<uint32_t>(&target)) return flagsForIPv4(*v4, routing);
  if (const auto* v6 = std::get_if<IPv6Address>(&target)) return flagsForIPv6(*v6, routing);
  return flagsForHost(std::get<std::string>(target), routing);
}

std::unique_ptr<Reachability> Reachability::forInternetConnection() {
  return std::unique_ptr<Reachability>(new Reachability(uint32_t{0}));
}

std::unique_ptr<Reachability> Reachability::forLocalWiFi() {
  // new is used because the constructor is private, out of make_unique's reach.
  return std::unique_ptr<Reachability>(new Reachability(uint32_t{htonl(0xA9FE0000u)}));
}

std::unique_ptr<Reachability> Reachability::withAddress(const sockaddr* address, size_t length) {
  // The length must cover the family field before that field is read.
  if (address == nullptr || length < sizeof(sa_family_t)) return nullptr;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    // Copied rather than cast, so the caller's buffer needs no special alignment. The port is
    // ignored.
    std::memcpy(&in, address, sizeof in);
    return std::unique_ptr<Reachability>(new Reachability(uint32_t{in.sin_addr.s_addr}));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    IPv6Address a{};
    std::memcpy(a.data(), &in6.sin6_addr, a.size());
    return std::unique_ptr<Reachability>(new Reachability(a));
  }
  return nullptr;
}

std::unique_ptr<Reachability> Reachability::withHostName(std::string_view hostName) {
  if (hostName.empty() || hostName.size() > kMaxHostName + 2) return nullptr;  // room for "[...]"
  // inet_pton stops at a NUL, so text after one would go unnoticed.
  if (hostName.find('\0') != std::string_view::npos) return nullptr;
  return std::unique_ptr<Reachability>(new Reachability(std::string(hostName)));
}

Reachability::~Reachability() { stopNotifier(); }

// The lock covers only the override; the proc files are read after it is released, so other
// callers need not wait for them.
std::optional<ReachabilityFlags> Reachability::flags() const {
  {
    std::lock_guard lock(gMutex);
    if (gOverride) return gOverride->flags;
  }
  return reachabilityFlagsFor(target_, RoutingState::fromSystem());
}

NetworkStatus Reachability::currentReachabilityStatus() const {
  const auto f = flags();
  return f ? networkStatusForFlags(*f) : NetworkStatus::NotReachable;
}

bool Reachability::connectionRequired() const {
  const auto f = flags();
  return f && (*f & kReachabilityFlagsConnectionRequired) != 0;
}

bool Reachability::startNotifier() {
  std::lock_guard lock(gMutex);
  const bool started =
      std::any_of(gStarted.begin(), gStarted.end(), [&](const Started& s) { return s.monitor == this; });
  // Records today's answer as the one to compare with. A second start keeps the existing entry and
  // its answer.
  if (!started) gStarted.push_back({this, currentFlagsLocked(target_)});
  return true;
}

void Reachability::stopNotifier() {
  std::lock_guard lock(gMutex);
  std::erase_if(gStarted, [&](const Started& s) { return s.monitor == this; });
}

void Reachability::setOverrideForTesting(std::optional<ReachabilityOverride> override) {
  std::vector<Started> changed;
  {
    std::lock_guard lock(gMutex);
    gOverride = override;
    for (Started& s : gStarted) {
      // After a reset to nullopt this reads the real routes again, so a route change since the
      // last answer counts as well.
      const auto now = currentFlagsLocked(s.monitor->target_);
      if (now != s.last) {
        s.last = now;
        // A copy, so that posting does not touch gStarted once the lock is gone.
        changed.push_back(s);
      }
    }
  }
  // Posted outside the lock: observers commonly ask for the flags or stop the notifier.
  for (const Started& s : changed) {
    NotificationCenter::defaultCenter().post(kReachabilityChangedNotification, s.monitor,
                                             s.last ? std::any(*s.last) : std::any());
  }
}

std::optional<ReachabilityOverride> Reachability::overrideForTesting() {
  std::lock_guard lock(gMutex);
  return gOverride;
}

}  // namespace platform
