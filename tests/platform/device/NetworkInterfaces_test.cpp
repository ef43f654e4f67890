/*
 * Checks how hardware addresses are read, written and chosen for the device. Most tests that need
 * interfaces install a made-up list, from which firstHardwareAddress() picks one and
 * Device::hardwareAddress() passes it on; an environment setting stands in when the list has none.
 * TearDown() drops both, so the system list test sees the real interfaces.
 */
#include "platform/device/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/device/DeviceProfile.h"

namespace {
using namespace platform;

class NetworkInterfacesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setNetworkInterfacesForTesting(std::nullopt);
    ::unsetenv("KUILE_DEVICE_HARDWARE_ADDRESS");
  }
};

// The interface is up; a test that needs an idle one clears that flag itself. Pass nullopt for one
// without an address.
NetworkInterface iface(std::string name, bool loopback, std::optional<HardwareAddress> hw) {
  NetworkInterface i;
  i.name = std::move(name);
  i.up = true;
  i.loopback = loopback;
  i.hardwareAddress = hw;
  return i;
}

TEST_F(NetworkInterfacesTest, HardwareAddressTextRoundTrips) {
  const HardwareAddress a{0x00, 0x1b, 0xA2, 0x0f, 0xee, 0x09};
  EXPECT_EQ(formatHardwareAddress(a), "00:1B:A2:0F:EE:09");
  EXPECT_EQ(formatHardwareAddress(a, ""), "001BA20FEE09");
  for (const char* text : {"00:1B:A2:0F:EE:09", "00:1b:a2:0f:ee:09", "00-1B-A2-0F-EE-09", "001BA20FEE09"}) {
    EXPECT_EQ(parseHardwareAddress(text), a) << text;
  }
  // The separator must be the same throughout and stand only between pairs of digits, so a mix of
  // colon and dash, a trailing colon and a missing digit are all refused.
  for (const char* bad : {"", "00:1B:A2:0F:EE", "00:1B:A2:0F:EE:0G", "00:1B-A2:0F:EE:09", "001BA20FEE0",
                          "00:1B:A2:0F:EE:09:", "0:0:0:0:0:0", "00.1B.A2.0F.EE.09"}) {
    EXPECT_FALSE(parseHardwareAddress(bad)) << bad;
  }
}

TEST_F(NetworkInterfacesTest, FirstHardwareAddressPrefersAnInterfaceInUse) {
  const HardwareAddress idle{0x02, 0x11, 0, 0, 0, 9};
  const HardwareAddress eth{0x02, 0xAA, 0, 0, 0, 1};
  NetworkInterface down = iface("ifb0", false, idle);
  down.up = false;
  // The order matters: lo has an address but is loopback, ifb0 is down and tun0 has no address, so
  // eth0 is the first to qualify, ahead of eth1.
  setNetworkInterfacesForTesting(std::vector<NetworkInterface>{
      iface("lo", true, HardwareAddress{0, 0, 0, 0, 0, 7}), down, iface("tun0", false, std::nullopt),
      iface("eth0", false, eth), iface("eth1", false, HardwareAddress{0x02, 0xBB, 0, 0, 0, 2})});
  EXPECT_EQ(firstHardwareAddress(), eth);
  EXPECT_EQ(Device::hardwareAddress(), eth);

  // With nothing up, a down interface still has the machine's address.
  setNetworkInterfacesForTesting(std::vector<NetworkInterface>{iface("lo", true, std::nullopt), down});
  EXPECT_EQ(firstHardwareAddress(), idle);
}

TEST_F(NetworkInterfacesTest, SettingStandsInWhenNoInterfaceHasAnAddress) {
  setNetworkInterfacesForTesting(std::vector<NetworkInterface>{iface("lo", true, std::nullopt)});
  EXPECT_FALSE(Device::hardwareAddress());
  ::setenv("KUILE_DEVICE_HARDWARE_ADDRESS", "02:00:00:00:00:99", 1);
  EXPECT_EQ(Device::hardwareAddress(), (HardwareAddress{2, 0, 0, 0, 0, 0x99}));
  ::setenv("KUILE_DEVICE_HARDWARE_ADDRESS", "garbage", 1);
  EXPECT_FALSE(Device::hardwareAddress());
}

TEST_F(NetworkInterfacesTest, SystemListHasUniqueNamesAndNoZeroAddresses) {
  // These are the machine's real interfaces, so only rules that hold anywhere can be checked; an
  // all-zero address has to be left out.
  const auto list = networkInterfaces();
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = i + 1; j < list.size(); ++j) EXPECT_NE(list[i].name, list[j].name);
    if (list[i].hardwareAddress) {
      EXPECT_NE(*list[i].hardwareAddress, HardwareAddress{});
    }
  }
}

// htonl() is needed because ipv4Text() takes network byte order; the bytes C0, 00, 02, 01 read as
// 192, 0, 2, 1.
TEST_F(NetworkInterfacesTest, Ipv4TextIsDotted) { EXPECT_EQ(ipv4Text(htonl(0xC0000201u)), "192.0.2.1"); }

}  // namespace
