// Platform-information commands of the second app: one start of the login library's platform
// information in this process (its home is KUILE_HOME, the machine's shared folder KUILE_SHARED),
// so tests restart and reinstall an app for real, and read what another process stored.
//
// Device options, before the other arguments (each overrides one fact of the device profile):
//   --vendor <uuid>|none   --sysver <version>   --mac <12 hex digits>|none   --machine <text>
//
//   platinfo-start [opts]                    starts; prints new= src= diff= get= fail= chg=
//                                            guid=<hex> devid=<hex> users=<count>
//   platinfo-save-sig [opts] <uin>...        starts, stores one "TGT" ticket per uin, writes the sig file
//   platinfo-list-sig [opts]                 starts; prints fail= users=<uin,uin> tickets=ok|bad
//   platinfo-config-hammer [opts] <bytes> <count>
//                                            starts, then sets config "hammer" to <bytes> bytes of
//                                            value i (1..251) for i = 0..count-1, printing i after
//                                            each write (a test kills it midway)
//   platinfo-read-ext <suite>                reads "sorvelSig" of the app-group suite as an extension
//                                            would; prints users=<uin,uin> tickets=ok|bad
// Tickets stored by these commands: app id 16, 24 bytes of the uin's low byte, a 16-byte key.
// Exit status: 0 success, 1 no such value, 2 usage, 3 a failed write or undecodable data.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/device/DeviceProfile.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

using sorvel::SorvelPlatformInfo;

// Applies the device options; the rest of the arguments in `rest`. False on a bad option.
bool applyDeviceOptions(const Args& args, Args& rest) {
  platform::DeviceOverrides o;
  size_t i = 0;
  for (; i + 1 < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    if (key == "--vendor") {
      if (value == "none") {
        o.identifierForVendor.setAbsent();
      } else {
        o.identifierForVendor = value;
      }
    } else if (key == "--sysver") {
      o.systemVersion = value;
    } else if (key == "--mac") {
      if (value == "none") {
        o.hardwareAddress.setAbsent();
      } else if (auto hw = platform::parseHardwareAddress(value)) {
        o.hardwareAddress = *hw;
      } else {
        return false;
      }
    } else if (key == "--machine") {
      o.machine = value;
    } else {
      return false;
    }
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  platform::Device::setOverridesForTesting(o);
  // The diagnostic log's worker is not needed for a short command.
  sorvel::sorvel_innerlog_ctl = 0;
  return true;
}

SorvelPlatformInfo& started() {
  sorvel::InitSorvelPlatformInfo();
  return *sorvel::sorvelPlatformInfo;
}

std::vector<uint8_t> ticketBytes(uint32_t uin) { return std::vector<uint8_t>(24, static_cast<uint8_t>(uin)); }

void printUsers(const SorvelPlatformInfo::SigDictionary& sigs) {
  std::string users;
  bool ok = true;
  for (const auto& [uin, user] : sigs) {
    if (!users.empty()) users += ",";
    users += uin;
    auto t = user ? user->sigByAppid(16, "TGT") : nullptr;
    ok = ok && t && user->userUin() == std::strtoul(uin.c_str(), nullptr, 10) && t->sig == ticketBytes(user->userUin());
  }
  std::printf("users=%s\ntickets=%s\n", users.c_str(), ok ? "ok" : "bad");
}

int platinfoStart(const Args& args) {
  Args rest;
  if (!applyDeviceOptions(args, rest) || !rest.empty()) return 2;
  auto& info = started();
  std::printf("new=%u\nsrc=%u\ndiff=%u\nget=%u\nfail=%u\nchg=%u\nguid=%s\ndevid=%s\nusers=%zu\n", info.cIsNew(),
              info.cGUIDSrc(), info.cIsDiff(), info.cIsGetGuid(), info.cReadFailFlag(), info.cDevChgFlag(),
              toHex(info.guid()).c_str(), toHex(info.devid()).c_str(), info.sigDictionary().size());
  return 0;
}

int platinfoSaveSig(const Args& args) {
  Args rest;
  if (!applyDeviceOptions(args, rest) || rest.empty()) return 2;
  auto& info = started();
  for (const auto& text : rest) {
    const auto uin = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    auto user = std::make_shared<sorvel::MemUserAppidSig>();
    user->setUserUin(uin);
    auto sig = std::make_shared<sorvel::MemSig>();
    sig->sigName = "TGT";
    sig->dwAppid = 16;
    sig->sig = ticketBytes(uin);
    sig->sigKey = std::vector<uint8_t>(16, 0x42);
    user->setSig(sig);
    info.sigDictionary()[std::to_string(uin)] = user;
  }
  return info.writeSigDataTofile() ? 0 : 3;
}

int platinfoListSig(const Args& args) {
  Args rest;
  if (!applyDeviceOptions(args, rest) || !rest.empty()) return 2;
  auto& info = started();
  std::printf("fail=%u\n", info.cReadFailFlag());
  printUsers(info.sigDictionary());
  return 0;
}

int platinfoConfigHammer(const Args& args) {
  Args rest;
  if (!applyDeviceOptions(args, rest) || rest.size() != 2) return 2;
  const long size = std::atol(rest[0].c_str());
  const long count = std::atol(rest[1].c_str());
  if (size <= 0 || count <= 0) return 2;
  auto& info = started();
  for (long i = 0; i < count; ++i) {
    const auto fill = static_cast<uint8_t>(i % 251 + 1);
    if (!info.setConfigObject(std::vector<uint8_t>(static_cast<size_t>(size), fill), "hammer")) return 3;
    std::printf("%ld\n", i);
    std::fflush(stdout);
  }
  return 0;
}

int platinfoReadExt(const Args& args) {
  if (args.size() != 1) return 2;
  auto suite = platform::UserDefaults::initWithSuiteName(args[0]);
  if (!suite) return 2;
  auto data = suite->dataForKey(SorvelPlatformInfo::kExtensionSigKey);
  if (!data) return 1;
  auto sigs = SorvelPlatformInfo::decodeSigArchive(*data);
  if (!sigs) return 3;
  printUsers(*sigs);
  return 0;
}

}  // namespace

KUILE_SECOND_APP_COMMAND("platinfo-start", platinfoStart);
KUILE_SECOND_APP_COMMAND("platinfo-save-sig", platinfoSaveSig);
KUILE_SECOND_APP_COMMAND("platinfo-list-sig", platinfoListSig);
KUILE_SECOND_APP_COMMAND("platinfo-config-hammer", platinfoConfigHammer);
KUILE_SECOND_APP_COMMAND("platinfo-read-ext", platinfoReadExt);

}  // namespace kuile::second_app
