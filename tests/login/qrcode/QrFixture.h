#pragma once
// The QR commands' tests: a fresh home with the platform information made in it (so tickets the
// replies save land in this test's stores), the diagnostic log off, and the QR settings and the
// cipher's padding back to their defaults afterwards. Helpers read the stores back with the test
// side's own codec.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/qrcode/QRCodeScan.h"
#include "login/qrcode/QRCodeTlv.h"
#include "tests/support/TempHome.h"
#include "tests/support/login/QrCodeCodec.h"

namespace sorvel::test {

using Bytes = std::vector<uint8_t>;

inline Bytes hexBytes(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline kuile::test::TeaKey teaKeyOf(const Bytes& bytes) {
  kuile::test::TeaKey k{};
  for (size_t i = 0; i < k.size() && i < bytes.size(); ++i) k[i] = bytes[i];
  return k;
}

// The account's remembered password ticket as stored, read with the test side's codec under the
// file key; none when there is none or it does not read.
inline std::optional<kuile::test::QrStoredPasswordTicket> storedTicket(uint32_t uin) {
  const auto blob = sorvelPlatformInfo->pwdSigUser(uin);
  if (!blob) return std::nullopt;
  return kuile::test::readStoredPasswordTicket(*blob, teaKeyOf(sorvelPlatformInfo->tgtgtKeyFromKeyChain()));
}

class QrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sorvel_innerlog_ctl = 0;
    sorvel_login_level = 0;
    InitSorvelPlatformInfo();
  }
  void TearDown() override {
    ResetSorvelPlatformInfoForTesting();
    QRCodeSiteSettings::setCurrent(std::nullopt);
    QRCodeTlvSettings::setCurrent(std::nullopt);
    sorvel_innerlog_ctl = 1;
    sorvel_login_level = 2;
  }

  kuile::test::TempHome home;
};

}  // namespace sorvel::test
