/*
 * Checks how an address or a name becomes reachability flags, how flags become a network status,
 * and how started notifiers announce a change. The first tests pass written-out route tables
 * through RoutingState::parse to reachabilityFlagsFor, so their answers do not depend on the
 * network of the machine. Later ones ask Reachability objects, mostly under an override that all
 * of them share. The fixture clears that override after each test, since it would otherwise carry
 * over into the next.
 */
#include "platform/net/Reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <any>
#include <cstring>

#include "platform/notify/NotificationCenter.h"

namespace {
using namespace platform;

// The answers expected below, compared as whole values, so one bit too many fails as surely as one
// missing. A local address counts as direct too.
constexpr ReachabilityFlags kReachable = kReachabilityFlagsReachable;
constexpr ReachabilityFlags kDirect = kReachabilityFlagsReachable | kReachabilityFlagsIsDirect;
constexpr ReachabilityFlags kLocal =
    kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect;

// A machine on 192.0.2.0/24 via eth0 with a default gateway, a second net without a gateway,
// and IPv6 with a default route, as the kernel prints its tables (addresses in memory order).
constexpr std::string_view kRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "eth1\t0064A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "eth2\t00000A0A\t00000000\t0000\t0\t0\t0\t0000FFFF\t0\t0\t0\n"  // not up
    "eth3\t00000B0B\t00000000\t0201\t0\t0\t0\t0000FFFF\t0\t0\t0\n"  // rejecting
    "junk line\n"
    "eth0\tZZZZZZZZ\t00000000\t0001\t0\t0\t0\t00FFFFFF\n";
// The prefix length is hexadecimal: 40 means 64 bits, so 2001:db8::5 lies on the attached net. The
// last line is a default route too, but its flags 00200200 carry the reject bit and lack the up
// bit, so parsing must drop it.
constexpr std::string_view kRoute6 =
    "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";

uint32_t v4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// inet_pton writes 16 bytes straight into the array, so IPv6Address has to be exactly that many
// contiguous bytes.
IPv6Address v6(const char* text) {
  IPv6Address a{};
  inet_pton(AF_INET6, text, a.data());
  return a;
}

class ReachabilityTest : public ::testing::Test {
 protected:
  // GoogleTest runs this even when an ASSERT has ended the test early, so the override is cleared
  // on that path as well.
  void TearDown() override { Reachability::setOverrideForTesting(std::nullopt); }
};

TEST_F(ReachabilityTest, FlagsFollowTheRoutingState) {
  RoutingState routing = RoutingState::parse(kRoute, kRoute6);
  routing.localIPv4 = {v4("192.0.2.10")};
  // Of the seven lines under the heading three stay: eth0's default route, eth0's net and eth1's
  // net. The interface that is down, the rejecting route, the junk line and the destination that
  // is not hexadecimal are skipped without spoiling the rest.
  ASSERT_EQ(routing.ipv4.size(), 3u);
  ASSERT_EQ(routing.ipv6.size(), 2u);

  struct Case {
    ReachabilityTarget target;
    ReachabilityFlags flags;
  };
  const Case cases[] = {
      {v4("0.0.0.0"), kReachable},       // the internet: the default route
      {v4("198.51.100.7"), kReachable},  // beyond the gateway
      {v4("192.0.2.55"), kDirect},       // on an attached net
      {v4("192.168.100.1"), kDirect},    // the second attached net
      {v4("192.0.2.10"), kLocal},        // this machine
      {v4("127.0.0.1"), kLocal},         // loopback, with or without a route for it
      {v4("127.9.9.9"), kLocal},
      {v4("169.254.0.0"), kDirect},  // the local network
      {IPv6Address{}, kReachable},   // "::": the IPv6 default route
      {v6("::1"), kLocal},
      {v6("2001:db8::5"), kDirect},
      {v6("2001:4860::1"), kReachable},
      {v6("::ffff:192.0.2.55"), kDirect},  // a mapped IPv4 address is judged as IPv4
      {std::string("localhost"), kLocal},
      {std::string("api.localhost."), kLocal},
      {std::string("127.0.0.1"), kLocal},
      {std::string("[::1]"), kLocal},
      {std::string("192.0.2.55"), kDirect},
      {std::string("example.com"), kReachable},  // a name: reachable when a default route exists
  };
  for (const Case& c : cases) {
    // The number in the message is the index in the array, counted from zero.
    EXPECT_EQ(reachabilityFlagsFor(c.target, routing), c.flags) << "case " << (&c - cases);
  }
}

TEST_F(ReachabilityTest, WithoutRoutesOnlyLoopbackIsReachable) {
  // Only loopback routes, as in an offline container.
  RoutingState routing = RoutingState::parse(
      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\n",
      "");
  EXPECT_EQ(reachabilityFlagsFor(v4("0.0.0.0"), routing), 0u);
  // The local network had no route of its own in the fuller table either, yet was direct there.
  // With nothing but loopback routes it must not be.
  EXPECT_EQ(reachabilityFlagsFor(v4("169.254.0.0"), routing), 0u);
  EXPECT_EQ(reachabilityFlagsFor(std::string("example.com"), routing), 0u);
  EXPECT_EQ(reachabilityFlagsFor(IPv6Address{}, routing), 0u);
  EXPECT_EQ(reachabilityFlagsFor(v4("127.0.0.1"), routing), kLocal);
  EXPECT_EQ(reachabilityFlagsFor(std::string("LocalHost"), routing), kLocal);
}

// Here the real routing state of the machine is read, without an override. Loopback is the one
// target whose answer is the same with or without a network.
TEST_F(ReachabilityTest, LoopbackIsReachableOnThisMachine) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto byAddress = Reachability::withAddress(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  ASSERT_TRUE(byAddress);
  EXPECT_EQ(byAddress->flags(), kLocal);
  // The status has no value for loopback or cable: whatever is reachable without the WWAN flag is
  // reported as WiFi.
  EXPECT_EQ(byAddress->currentReachabilityStatus(), NetworkStatus::ReachableViaWiFi);
  EXPECT_EQ(Reachability::withHostName("localhost")->flags(), kLocal);
}

TEST_F(ReachabilityTest, OverrideWinsForEveryCaller) {
  // The objects are made before any override is set, so the checks below also show that flags are
  // looked up at each call and not fixed at creation.
  auto internet = Reachability::forInternetConnection();
  auto wifi = Reachability::forLocalWiFi();
  auto host = Reachability::withHostName("example.com");
  auto loopback = Reachability::withHostName("127.0.0.1");

  Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  for (auto* r : {internet.get(), wifi.get(), host.get(), loopback.get()}) {
    EXPECT_EQ(r->flags(), 0u);
    EXPECT_EQ(r->currentReachabilityStatus(), NetworkStatus::NotReachable);
  }
  Reachability::setOverrideForTesting(ReachabilityOverride::online());
  EXPECT_EQ(wifi->currentReachabilityStatus(), NetworkStatus::ReachableViaWiFi);
  Reachability::setOverrideForTesting(ReachabilityOverride::onlineViaCellular());
  EXPECT_EQ(host->currentReachabilityStatus(), NetworkStatus::ReachableViaWWAN);
  EXPECT_EQ(wifi->currentReachabilityStatus(), NetworkStatus::ReachableViaWWAN);

  // Reachable, but only once a connection is set up: not online.
  Reachability::setOverrideForTesting(
      ReachabilityOverride::withFlags(kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired));
  EXPECT_TRUE(internet->connectionRequired());
  EXPECT_EQ(internet->currentReachabilityStatus(), NetworkStatus::NotReachable);

  Reachability::setOverrideForTesting(ReachabilityOverride::unreadable());
  EXPECT_FALSE(internet->flags());
  EXPECT_EQ(internet->currentReachabilityStatus(), NetworkStatus::NotReachable);
  EXPECT_FALSE(internet->connectionRequired());

  // Without an override the real state counts again. Loopback is asked because its answer is known
  // on any machine.
  Reachability::setOverrideForTesting(std::nullopt);
  EXPECT_FALSE(Reachability::overrideForTesting());
  EXPECT_EQ(loopback->flags(), kLocal);
}

TEST_F(ReachabilityTest, StatusOfFlags) {
  using S = NetworkStatus;
  constexpr ReachabilityFlags R = kReachabilityFlagsReachable, C = kReachabilityFlagsConnectionRequired,
                              D = kReachabilityFlagsConnectionOnDemand, T = kReachabilityFlagsConnectionOnTraffic,
                              I = kReachabilityFlagsInterventionRequired, W = kReachabilityFlagsIsWWAN;
  const std::pair<ReachabilityFlags, S> cases[] = {
      {0, S::NotReachable},
      {W, S::NotReachable},
      {C, S::NotReachable},
      {R, S::ReachableViaWiFi},
      {R | W, S::ReachableViaWWAN},
      {R | C, S::NotReachable},
      {R | C | D, S::ReachableViaWiFi},
      {R | C | T, S::ReachableViaWiFi},
      {R | C | T | I, S::NotReachable},
  };
  for (const auto& [flags, status] : cases) EXPECT_EQ(networkStatusForFlags(flags), status) << flags;
}

TEST_F(ReachabilityTest, StartedNotifiersHearOfChangesOfTheOverride) {
  auto watched = Reachability::withHostName("example.com");
  auto other = Reachability::forInternetConnection();
  auto stopped = Reachability::forInternetConnection();
  ASSERT_TRUE(watched->startNotifier());
  ASSERT_TRUE(other->startNotifier());
  ASSERT_TRUE(stopped->startNotifier());
  // Started and stopped again, so that a notice from it would show up as a third entry below.
  stopped->stopNotifier();

  std::vector<std::pair<const void*, std::optional<ReachabilityFlags>>> seen;
  // The null object means notices from any sender. The list is checked right after each override
  // is set, with no wait, so the notices must be delivered inside that call.
  auto token = NotificationCenter::defaultCenter().addObserver(
      kReachabilityChangedNotification, nullptr, [&](const Notification& n) {
        // The pointer form of any_cast gives null instead of throwing when no flags are held.
        // Unreadable flags are thus recorded as an empty optional, distinct from a present 0,
        // which means known to be offline.
        const auto* f = std::any_cast<ReachabilityFlags>(&n.userInfo);
        seen.emplace_back(n.object, f ? std::optional(*f) : std::nullopt);
      });

  Reachability::setOverrideForTesting(ReachabilityOverride::offline());
  Reachability::setOverrideForTesting(ReachabilityOverride::offline());  // no change: no notice
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(static_cast<const void*>(watched.get()), std::optional<ReachabilityFlags>(0)));
  EXPECT_EQ(seen[1].first, other.get());

  // An observer may stop its notifier while being told; a destroyed monitor is never named.
  seen.clear();
  // Destroyed with its notifier still running, so going away must itself end its notices.
  other.reset();
  auto stopper = NotificationCenter::defaultCenter().addObserver(kReachabilityChangedNotification, watched.get(),
                                                                 [&](const Notification&) { watched->stopNotifier(); });
  Reachability::setOverrideForTesting(ReachabilityOverride::unreadable());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, watched.get());
  EXPECT_FALSE(seen[0].second);
  // A real change, but no one is left to announce it: watched stopped itself during the last
  // notice and other is gone.
  Reachability::setOverrideForTesting(ReachabilityOverride::online());
  EXPECT_EQ(seen.size(), 1u);

  // Both observers refer to locals of this test, while the center outlives it, so they have to be
  // removed before the test returns.
  NotificationCenter::defaultCenter().removeObserver(token);
  NotificationCenter::defaultCenter().removeObserver(stopper);
}

TEST_F(ReachabilityTest, BadTargetsAreRefused) {
  EXPECT_FALSE(Reachability::withAddress(nullptr, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // One byte short of a sockaddr_in: the length is checked against what the family needs.
  EXPECT_FALSE(Reachability::withAddress(reinterpret_cast<const sockaddr*>(&in), sizeof in - 1));
  sockaddr unix_like{};
  unix_like.sa_family = AF_UNIX;
  EXPECT_FALSE(Reachability::withAddress(&unix_like, sizeof unix_like));
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  // The counterpart to the refusals: a full IPv6 address of the right length is accepted.
  auto six = Reachability::withAddress(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->flags(), kLocal);

  EXPECT_FALSE(Reachability::withHostName(""));
  // A DNS name may have at most 253 characters.
  EXPECT_FALSE(Reachability::withHostName(std::string(300, 'a')));
  // The explicit length keeps the NUL inside the string; made from the bare literal it would end
  // at "a", which is a possible name.
  EXPECT_FALSE(Reachability::withHostName(std::string("a\0b", 3)));
}

}  // namespace
