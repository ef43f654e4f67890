/*
 * Builds a throwaway web app on disk and points shared settings at it. The constructor creates a
 * unique temporary directory, fills its web folder, then sets the resource path and the
 * container's default setup. The destructor clears both settings before it deletes the tree. Both
 * are static, so a second live instance would replace the first one's settings.
 */
#include "tests/peers/WebFolder.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "platform/app/AppResources.h"
#include "platform/net/Url.h"
#include "platform/web/WebContainerViewController.h"

namespace kuile::test {

std::string WebFolder::DefaultConfig() {
  return R"(<content src="index.html"/>
  <errorPage src="error.html"/>
  <plugin name="Share" class="SocialShare"/>
  <plugin name="App" class="AppClass" onload="true"/>)";
}

WebFolder::WebFolder(const std::string& configBody) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kuile-web-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so tmpl must be writable and holds the real directory
  // name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  std::filesystem::create_directories(www());
  write("config.xml", "<?xml version=\"1.0\"?>\n<config>\n  " + configBody + "\n</config>\n");
  write("index.html", "<html><body>start page</body></html>");
  write("error.html", "<html><body>error page</body></html>");
  platform::AppResources::setResourcePath(root_);
  platform::WebContainerSetup setup;
  setup.wwwFolderName = "www";
  platform::WebContainerViewController::setDefaultSetup(setup);
}

WebFolder::~WebFolder() {
  platform::AppResources::setResourcePath(std::nullopt);
  platform::WebContainerViewController::setDefaultSetup({});
  // With an error_code a failed removal is ignored; a throw from a destructor would end the
  // program.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void WebFolder::write(const std::string& name, const std::string& content) const {
  std::ofstream(www() / name, std::ios::binary) << content;
}

std::string WebFolder::fileUrl(const std::string& name) const {
  return platform::Url::fileUrl(www() / name).absoluteString();
}

void WebFolder::setStartPage(std::optional<std::string> page) const {
  // Starts from the current setup so that the web folder name set by the constructor survives.
  auto setup = platform::WebContainerViewController::defaultSetup();
  setup.startPageOverride = std::move(page);
  platform::WebContainerViewController::setDefaultSetup(setup);
}

}  // namespace kuile::test
