/*
 * Checks the facts Bundle::main() gives by default, how URL types and schemes are looked up, and
 * that a bundle put in with setMain() is what main() returns until resetForTesting() brings the
 * defaults back.
 */
#include "platform/device/BundleInfo.h"

#include <gtest/gtest.h>

namespace {
using namespace platform;

TEST(BundleInfo, DefaultsAreThisAppsFacts) {
  const BundleInfo b = Bundle::main();
  EXPECT_EQ(b.identifier, "com.vornex.tolvadex");
  EXPECT_EQ(b.shortVersion, "1.0.0");
  EXPECT_EQ(b.version, "1.0.0.0");
  EXPECT_EQ(b.displayName, "掌上奎勒");
  EXPECT_EQ(b.name, "tolvadex");
  ASSERT_TRUE(b.iconFiles);

  // The app answers the open platform, the messenger, the chat app and the message API.
  EXPECT_EQ(b.schemesForURLType("vornex"), std::vector<std::string>{"vornex1101234567"});
  EXPECT_EQ(b.schemesForURLType("jy"), std::vector<std::string>{"Jy41A38187"});
  EXPECT_EQ(b.schemesForURLType("lumo"), std::vector<std::string>{"lm5c2e8a71d09f34b6"});
  EXPECT_EQ(b.schemesForURLType("vornexApiIdentifier"), std::vector<std::string>{"vornexapi1101234567"});
  EXPECT_FALSE(b.schemesForURLType("missing"));
  EXPECT_TRUE(b.hasURLScheme("vornex1101234567"));
  // Only the registered scheme matches, not the name of the type it is filed under, and upper case
  // counts as different.
  EXPECT_FALSE(b.hasURLScheme("vornex"));
  EXPECT_FALSE(b.hasURLScheme("VORNEX1101234567"));
}

TEST(BundleInfo, AnAppInstallsItsOwnAndResetRestoresTheDefaults) {
  BundleInfo other;
  other.identifier = "com.example.second";
  // The first type has a scheme but no name, the second a name but no schemes; asking for the
  // second gives an empty list, where an unknown type gives nullopt.
  other.urlTypes = {{std::nullopt, {"second"}}, {"named", {}}};
  Bundle::setMain(other);
  EXPECT_EQ(Bundle::main().identifier, "com.example.second");
  EXPECT_FALSE(Bundle::main().shortVersion);
  EXPECT_TRUE(Bundle::main().hasURLScheme("second"));
  EXPECT_EQ(Bundle::main().schemesForURLType("named"), std::vector<std::string>{});
  Bundle::resetForTesting();
  EXPECT_EQ(Bundle::main().identifier, "com.vornex.tolvadex");
}

}  // namespace
