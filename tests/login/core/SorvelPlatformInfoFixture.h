#pragma once
// A fresh device for the platform information's tests: its own home and shared folder, a fixed
// device profile (system 9.0, a known vendor identifier and MAC), two network interfaces, and
// every setting the tests touch put back afterwards. The diagnostic log is off, so no worker
// writes into a home that the test removes.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "login/core/SorvKeyServices.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/NetworkInterfaces.h"
#include "platform/net/Reachability.h"
#include "tests/support/TempHome.h"

namespace sorvel::test {

inline constexpr const char* kVendorA = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
inline constexpr const char* kVendorB = "0B2C5A3E-1D4F-4A6B-9C8D-7E6F5A4B3C2D";
inline constexpr const char* kMacText = "A1B2C3D4E5F6";

inline std::vector<uint8_t> md5Bytes(std::string_view text) {
  const auto d = platform::md5(text);
  return std::vector<uint8_t>(d.begin(), d.end());
}

inline platform::NetworkInterface netInterface(std::string name, uint32_t hostOrderIp, bool up = true) {
  platform::NetworkInterface itf;
  itf.name = std::move(name);
  itf.up = up;
  itf.ipv4Address = htonl(hostOrderIp);
  return itf;
}

class PlatformInfoTest : public ::testing::Test {
 protected:
  PlatformInfoTest() {
    sorvel_innerlog_ctl = 0;
    setDevice([](platform::DeviceOverrides&) {});
    auto lo = netInterface("lo", 0x7F000001);
    lo.loopback = true;
    auto en = netInterface("en0", 0xC0A80114);
    en.hardwareAddress = platform::HardwareAddress{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    platform::setNetworkInterfacesForTesting(std::vector<platform::NetworkInterface>{lo, en});
  }
  ~PlatformInfoTest() override {
    ResetSorvelPlatformInfoForTesting();
    platform::Device::resetForTesting();
    platform::setNetworkInterfacesForTesting(std::nullopt);
    platform::Reachability::setOverrideForTesting(std::nullopt);
    platform::Bundle::resetForTesting();
    platform::setSecureRandomFailureForTesting(false);
    SorvBuiltInKey::setCurrent(std::nullopt);
    SorvDeviceKeyText::setCurrent(std::nullopt);
    sorvel_innerlog_ctl = 1;
  }

  // The fixed profile, then the test's changes.
  template <class F>
  void setDevice(F change) {
    platform::DeviceOverrides o;
    o.machine = "iPhone5,2";
    o.systemName = "iPhone OS";
    o.systemVersion = "9.0";
    o.name = "test phone";
    o.identifierForVendor = std::string(kVendorA);
    o.hardwareAddress = platform::HardwareAddress{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    o.carrier.setAbsent();
    change(o);
    platform::Device::setOverridesForTesting(o);
  }

  // One app start in this process: a fresh object on the current files.
  std::unique_ptr<SorvelPlatformInfo> start() {
    auto info = std::make_unique<SorvelPlatformInfo>();
    info->sorvelPlatformDataInit();
    return info;
  }

  std::filesystem::path confFile(const char* name) const {
    return home_.home() / "Library" / "SorvelConf" / name;
  }

  kuile::test::TempHome home_;
};

}  // namespace sorvel::test
