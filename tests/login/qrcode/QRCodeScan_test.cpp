// Reading scanned texts: which texts are login codes of the configured site, the QR signature of
// their last "k=" part, and the app id of "f=".

#include <gtest/gtest.h>

#include "login/qrcode/QRCodeSdk.h"
#include "tests/login/qrcode/QrFixture.h"

namespace sorvel::test {
namespace {

// The site that applies while no setting is made; the tests use it without calling setCurrent
// first.
const std::string kSite = "https://qrlogin.sorvel.example";

class QRCodeScan : public ::testing::Test {
 protected:
  void SetUp() override { sorvel_login_level = 0; }
  void TearDown() override {
    // The site setting is shared by the whole process, so it is cleared here to keep one test's
    // site out of the next.
    QRCodeSiteSettings::setCurrent(std::nullopt);
    sorvel_login_level = 2;
  }
};

TEST_F(QRCodeScan, LoginCodesOfTheSite) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<Bytes> sig;
  };
  const std::string sixtyThree(63, 'A'), sixtyFour(64, 'A');
  // The signature is base64 with * and - as digits 62 and 63. For "*-8" the digits 62, 63, 60 give
  // FB FF and two spare zero bits. 63 characters hold 378 bits, so 47 whole bytes; 64 characters
  // are refused. An empty value is an empty signature, not a missing one.
  const Case cases[] = {
      {"three parts", kSite + "/login?a=1&k=QUJD&f=42", Bytes{'A', 'B', 'C'}},
      {"the later k wins", kSite + "/?k=QUJD&k=WFla", Bytes{'X', 'Y', 'Z'}},
      {"63 characters", kSite + "/?k=" + sixtyThree, Bytes(47, 0)},
      {"64 characters", kSite + "/?k=" + sixtyFour, std::nullopt},
      {"empty value", kSite + "/?k=", Bytes{}},
      {"digits 62 and 63", kSite + "/?k=*-8", Bytes{0xFB, 0xFF}},
      {"percent escapes", kSite + "/?k=%51UJD", Bytes{'A', 'B', 'C'}},
      {"a bad escape in the last k", kSite + "/?k=QUJD&k=%ZZ", std::nullopt},
      {"an escape that is not UTF-8", kSite + "/?k=%FF", std::nullopt},
      {"no k", kSite + "/?a=1&f=42", std::nullopt},
      {"no query", kSite + "/login", std::nullopt},
      {"another host", "https://other.example/?k=QUJD", std::nullopt},
      {"the site quoted by another", "https://evil.example/?u=" + kSite + "/&k=QUJD", std::nullopt},
      {"the site's host under another scheme", "http://qrlogin.sorvel.example/?k=QUJD", std::nullopt},
      {"the site's host on another port", kSite + ":8443/?k=QUJD", std::nullopt},
      {"the site's default port written out", kSite + ":443/?k=QUJD", Bytes{'A', 'B', 'C'}},
      {"not a URL", "k=QUJD", std::nullopt},
      {"no text", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QRCodeSdk::parseQRCode(c.text), c.sig);
    // Validity means only that a signature came out, so the empty one from "k=" counts as valid.
    EXPECT_EQ(QRCodeSdk::isValiedLoginQRCode(c.text), c.sig.has_value());
  }
}

TEST_F(QRCodeScan, TheSiteIsASetting) {
  const std::string text = "http://127.0.0.1:8080/qr?k=QUJD";
  EXPECT_FALSE(QRCodeSdk::parseQRCode(text));
  // A setting replaces the site rather than adding one: the local address is refused before this
  // call and accepted after it, and then the usual site is refused.
  QRCodeSiteSettings::setCurrent(QRCodeSiteSettings{"http://127.0.0.1:8080"});
  EXPECT_EQ(QRCodeSdk::parseQRCode(text), (Bytes{'A', 'B', 'C'}));
  EXPECT_FALSE(QRCodeSdk::parseQRCode(kSite + "/?k=QUJD"));
}

TEST_F(QRCodeScan, AppIdIsTheLeadingNumberOfTheLastF) {
  EXPECT_EQ(QRCodeSdk::getAppidByLoginQRCode(kSite + "/login?a=1&k=QUJD&f=42"), 42u);
  // The last f counts, and reading stops at the first character that is not a digit. Without
  // leading digits, without f or without text the answer is 0.
  EXPECT_EQ(QRCodeSdk::getAppidByLoginQRCode(kSite + "/?f=1&f=77abc"), 77u);
  EXPECT_EQ(QRCodeSdk::getAppidByLoginQRCode(kSite + "/?f=4294967338"), 42u);  // 2^32 + 42
  EXPECT_EQ(QRCodeSdk::getAppidByLoginQRCode(kSite + "/?f=x1"), 0u);
  EXPECT_EQ(QRCodeSdk::getAppidByLoginQRCode(kSite + "/?k=QUJD"), 0u);
  // The host plays no part here, unlike in parseQRCode, so an app id alone does not show that the
  // text is a login code.
  EXPECT_EQ(QRCodeSdk::getAppidByLoginQRCode("https://other.example/?f=7"), 7u);
  EXPECT_EQ(QRCodeSdk::getAppidByLoginQRCode(std::nullopt), 0u);
}

}  // namespace
}  // namespace sorvel::test
