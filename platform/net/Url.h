#pragma once
// An absolute URL split into its parts. Parsing is strict about structure (a scheme, and an
// authority for the schemes that need one) and bounded in size; anything else is nullopt.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Url {
 public:
  static constexpr std::size_t kMaxLength = 64 * 1024;

  // "scheme:rest". http, https and file URLs must have "//"; other schemes ("myapp:x") may not.
  static std::optional<Url> parse(std::string_view text);
  // file:// URL for an absolute path, with characters outside the safe set percent-encoded.
  static Url fileUrl(const std::filesystem::path& absolutePath);

  const std::string& absoluteString() const { return text_; }
  const std::string& scheme() const { return scheme_; }  // lower case
  const std::string& host() const { return host_; }      // lower case, may be empty
  std::optional<uint16_t> port() const { return port_; }
  const std::string& path() const { return path_; }  // still percent-encoded
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool isFileUrl() const { return scheme_ == "file"; }
  bool isHttp() const { return scheme_ == "http" || scheme_ == "https"; }
  // The decoded local path of a file URL; nullopt for other schemes or a bad escape.
  std::optional<std::filesystem::path> filePath() const;
  // The URL without its fragment: what a cache keys on.
  std::string withoutFragment() const;

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  std::string text_, scheme_, host_, path_;
  std::optional<uint16_t> port_;
  std::optional<std::string> query_, fragment_;
};

// Percent-decoding; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);
// Percent-encodes every byte outside the unreserved set and `keep`.
std::string percentEncode(std::string_view text, std::string_view keep = "/");

}  // namespace platform
