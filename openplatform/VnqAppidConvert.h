#pragma once
// App ids in the open platform's decimal form ("100393032") and the messenger's form ("Jy" and
// eight hexadecimal digits). Older apps were registered with the messenger first: a built-in table
// pairs their messenger ids with their open-platform ids. The result of the last conversion lives
// in one process-wide instance that every wrapper reads.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace openplatform {

class CVnqAppidConvert {
 public:
  // 1 when converted (both buffers filled), 0 when the text had neither form (both left empty).
  int InitWithAppId(const char* appId);
  // 1 for a text of at most 10 decimal digits (the empty text too), else 0.
  static int IsConnectionAppId(const char* appId);
  // 1 for "Jy" followed by exactly eight hexadecimal digits, else 0.
  static int IsRUzAppId(const char* appId);
  // {messenger id, open-platform id} pairs ending with {0, 0}.
  static const uint32_t (*GetAppIdTable())[2];

  const char* connectionAppId() const { return connectionAppId_; }
  const char* ruzAppId() const { return ruzAppId_; }

 private:
  char connectionAppId_[12] = {};
  char ruzAppId_[12] = {};
};

class VnqAppidConvert {
 public:
  bool InitWithAppId(const std::optional<std::string>& appId);
  // The decimal form of the last conversion; nullopt when it failed (or none was made).
  std::optional<std::string> GetConnectionAppId() const;
  // The messenger form, under the same condition.
  std::optional<std::string> GetRUzAppId() const;
};

}  // namespace openplatform
