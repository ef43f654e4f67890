#pragma once
// A fresh device for the platform information's tests: its own home and shared folder, a fixed
// device profile (system 9.0, a known vendor identifier and MAC), two network interfaces, and
// every setting the tests touch put back afterwards. The diagnostic log is off, so no worker
// writes into a home that the test removes.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvKeyServices.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/device/BundleInfo.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/NetworkInterfaces.h"
#include "platform/fs/AppFolders.h"
#include "platform/net/Reachability.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"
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

// A user with a TGT ticket in the pattern the second app's commands also use.
inline std::shared_ptr<MemUserAppidSig> userWithTicket(uint32_t uin) {
  auto user = std::make_shared<MemUserAppidSig>();
  user->setUserUin(uin);
  auto sig = std::make_shared<MemSig>();
  sig->sigName = "TGT";
  sig->dwAppid = 16;
  sig->sig = std::vector<uint8_t>(24, static_cast<uint8_t>(uin));
  sig->sigKey = std::vector<uint8_t>(16, 0x42);
  user->setSig(sig);
  return user;
}

// The keyed archive of such users by uin, as the sig file holds it.
inline std::vector<uint8_t> ticketArchive(const std::vector<uint32_t>& uins) {
  platform::ArchivedObject::Dictionary root;
  for (uint32_t uin : uins) root.emplace(std::to_string(uin), platform::ArchivedObject(userWithTicket(uin)));
  return *platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(std::move(root)));
}

// A stored configuration file as a dictionary; empty when it is missing or does not parse.
inline platform::PlistValue::Dictionary readConfig(const std::filesystem::path& path) {
  auto bytes = platform::readFile(path);
  if (!bytes) return {};
  auto v = platform::readPropertyList(*bytes);
  if (!v || !v->dictionary()) return {};
  return *v->dictionary();
}

// The device GUID's pasteboard, which every app of the maker on the device reads.
inline std::optional<std::vector<uint8_t>> guidBoard() {
  auto board = platform::Pasteboard::pasteboardWithName(SorvelPlatformInfo::kGuidPasteboardName, false);
  if (!board) return std::nullopt;
  return board->dataForPasteboardType(SorvelPlatformInfo::kGuidPasteboardType);
}

inline void putGuidBoard(const std::vector<uint8_t>& data) {
  auto board = platform::Pasteboard::pasteboardWithName(SorvelPlatformInfo::kGuidPasteboardName, true);
  ASSERT_TRUE(board);
  ASSERT_TRUE(board->setPersistent(true));
  ASSERT_TRUE(board->setData(data, SorvelPlatformInfo::kGuidPasteboardType));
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

  std::filesystem::path confFile(const char* name) const { return home_.home() / "Library" / "SorvelConf" / name; }

  kuile::test::TempHome home_;
};

}  // namespace sorvel::test
