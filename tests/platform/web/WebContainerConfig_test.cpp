/*
 * Feeds small XML texts and files to the web container's configuration reader and checks the
 * settings or the error that comes back. Parsing and loading both return either a configuration or
 * an error string, so a test asks which one it holds before reading it. Incomplete plugin entries
 * are no parse error: the rest of the configuration stays usable and they are listed separately as
 * problems.
 */
#include "platform/web/WebContainerConfig.h"

#include <gtest/gtest.h>

#include "platform/fs/AppFolders.h"
#include "platform/web/WebPlugin.h"
#include "tests/support/TempHome.h"

namespace {
using namespace platform;

// Marks the test failed on a parse error but still returns an empty configuration, so the caller
// can go on. The error text is read only when the expectation fails; reading it after a successful
// parse would throw, as the variant then holds no string.
WebContainerConfig parsed(const std::string& xml) {
  auto r = WebContainerConfig::parse(xml);
  EXPECT_TRUE(std::holds_alternative<WebContainerConfig>(r)) << std::get<std::string>(r);
  return std::holds_alternative<WebContainerConfig>(r) ? std::get<WebContainerConfig>(r) : WebContainerConfig{};
}

TEST(WebContainerConfig, ErrorPageCases) {
  struct Case {
    const char* body;
    const char* errorPage;
  } cases[] = {
      {"", ""},
      {R"(<errorPage src="error.html"/>)", "error.html"},
      {R"(<errorPage src="a.html"/><errorPage src="b.html"/>)", "b.html"},
      {R"(<errorPage src="a.html"/><errorPage/>)", ""},  // no src clears it
      {R"(<errorPage src="e.html?x=1#y"/>)", "e.html?x=1#y"},
      {R"(<errorpage src="lower.html"/>)", ""},  // names are case-sensitive
      {R"(<group><errorPage src="nested.html"/></group>)", "nested.html"},
  };
  // The last errorPage element decides, even when it has no src: a.html followed by b.html gives
  // b.html, while a.html followed by a bare element gives an empty string. Depth does not matter,
  // since the one inside a group is found too.
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(std::string("<config>") + c.body + "</config>").errorPage, c.errorPage) << c.body;
  }
}

TEST(WebContainerConfig, ReadsStartPagePluginsPreferencesAndAccess) {
  const auto c = parsed(R"(<config>
      <content src="index.html?v=2"/>
      <plugin name="App" class="AppClass" onload="true"/>
      <plugin name="Auth" class="AuthManager"/>
      <plugin name="" class="Nameless"/>
      <preference name="BackgroundColor" value="#112233"/>
      <access origin="*"/>
    </config>)");
  EXPECT_EQ(c.startPage, "index.html?v=2");
  // Three entries are written, but the one with an empty name is not kept.
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_TRUE(c.pluginForService("App")->onload);
  EXPECT_EQ(c.pluginForService("Auth")->className, "AuthManager");
  EXPECT_FALSE(c.pluginForService("Auth")->onload);
  // Service names match by exact case, and an unknown one gives a null pointer.
  EXPECT_EQ(c.pluginForService("app"), nullptr);
  // Preference names, unlike service names, are stored in lower case, so BackgroundColor has to be
  // looked up as backgroundcolor.
  EXPECT_EQ(c.preferences.at("backgroundcolor"), "#112233");
  EXPECT_EQ(c.accessList, std::vector<std::string>{"*"});
  EXPECT_FALSE(parsed("<config/>").startPage);
}

// An entry without a name or class can serve no call: it is left out and named among the problems,
// in the order of the entries.
TEST(WebContainerConfig, IncompletePluginEntriesAreNamedInTheirPlace) {
  PluginRegistry::registerClass("ConfigTestPlugin", [] { return std::make_shared<WebPlugin>(); });
  const auto c = parsed(R"(<config>
      <plugin class="ConfigTestPlugin" onload="true"/>
      <plugin name="A" class="ConfigTestPlugin"/>
      <plugin name="" class=""/>
      <plugin name="B"/>
      <plugin name="A" class="ConfigTestPlugin"/>
      <plugin name="" class="Nameless"/>
    </config>)");
  // Both entries named A stay in the list, although the second is the one used; the other four
  // lack a name, a class or both.
  ASSERT_EQ(c.plugins.size(), 2u);
  // The clash over A is reported at the place of its first entry: it comes before the problem of
  // the third entry, although the repeat is the fifth.
  EXPECT_EQ(c.pluginProblems(),
            (std::vector<std::string>{
                "a plugin entry without a name (class 'ConfigTestPlugin') is left out",
                "plugin 'A' is configured twice (class 'ConfigTestPlugin', then 'ConfigTestPlugin'); the later one "
                "is used",
                "a plugin entry without a name or class is left out",
                "plugin 'B' names no class and is left out",
                "a plugin entry without a name (class 'Nameless') is left out",
            }));
  PluginRegistry::unregisterClass("ConfigTestPlugin");
}

TEST(WebContainerConfig, MalformedOrMissingFilesGiveAnError) {
  auto bad = WebContainerConfig::parse("<config><content src='x'></config>");
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_NE(std::get<std::string>(bad).find("offset"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<std::string>(
      WebContainerConfig::parse(std::string(WebContainerConfig::kMaxBytes + 1, ' '))));
  // A file's error names the file and what is wrong with it, the system's reason included.
  kuile::test::TempHome home;
  const auto malformed = home.root() / "malformed.xml";
  ASSERT_TRUE(platform::writeFileAtomically(malformed, std::string_view("<config><content src='x'></config>")));
  const auto loop = home.root() / "loop.xml";
  // A link that points to itself can never be resolved, which makes the system refuse it with an
  // error other than a missing file.
  std::filesystem::create_symlink(loop, loop);
  const std::pair<std::filesystem::path, std::string> files[] = {
      {"/nonexistent/config.xml",
       "configuration file '/nonexistent/config.xml' could not be read: No such file or "
       "directory"},
      {home.root(), "configuration file '" + home.root().string() + "' could not be read: it is not a file"},
      {loop, "configuration file '" + loop.string() + "' could not be read: Too many levels of symbolic links"},
      {malformed, "configuration file '" + malformed.string() + "' is not well-formed XML at offset "},
  };
  for (const auto& [file, says] : files) {
    const auto loaded = WebContainerConfig::load(file);
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << file;
    // Only the start of the error is compared, because the malformed file's message goes on after
    // "at offset " with a position that the table leaves open.
    EXPECT_EQ(std::get<std::string>(loaded).rfind(says, 0), 0u) << std::get<std::string>(loaded);
  }
}

}  // namespace
