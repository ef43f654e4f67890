#pragma once
// An app bundle for container tests: a resource folder holding a web folder "www" with a
// configuration and pages. It points the app's resources and the container's setup at itself and
// restores both when destroyed.

#include <filesystem>
#include <optional>
#include <string>

namespace kuile::test {

class WebFolder {
 public:
  // `configBody` goes between <config> and </config>.
  explicit WebFolder(const std::string& configBody = DefaultConfig());
  ~WebFolder();
  WebFolder(const WebFolder&) = delete;
  WebFolder& operator=(const WebFolder&) = delete;

  static std::string DefaultConfig();  // index.html, error.html, App -> AppClass (onload)

  const std::filesystem::path& resources() const { return root_; }
  std::filesystem::path www() const { return root_ / "www"; }
  void write(const std::string& name, const std::string& content) const;
  std::string fileUrl(const std::string& name) const;  // file URL of www/<name>

  // Replaces the container setup's start page (an address served by a peer, say).
  void setStartPage(std::optional<std::string> page) const;

 private:
  std::filesystem::path root_;
};

}  // namespace kuile::test
