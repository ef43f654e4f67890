#pragma once
// The open-platform library's server policy: a few switches and settings kept in
// Documents/"VkpSdkConfig.plist", fetched from the connect CGI host when the session is made and
// again before an API report once older than its period (24 h by default). The usage-report
// switch is handed to the open-platform analytics build after every accepted reply.
//
// A file that is damaged, or holds keys of the wrong kind, never costs the defaults: the manager
// starts from them and takes only the file's readable, well-typed keys.

#include <memory>
#include <optional>
#include <string>

#include "openplatform/net/APIBase.h"
#include "openplatform/net/APIResponse.h"
#include "platform/plist/PlistValue.h"

namespace openplatform {

inline constexpr const char* kConfigFileName = "VkpSdkConfig.plist";

class ConfigManager {
 public:
  static ConfigManager& GetInstance();
  // Drops the manager (and its request); the next GetInstance makes a new one from the file.
  static void resetForTesting();

  ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Lays the file's well-typed keys over the current policy; false when there is no readable file.
  bool loadLocalConfig();
  // Stamps "ConfigTimeStamp" with the current time and writes the policy atomically.
  bool saveLocalConfig();
  // Requests the policy when it is older than its period.
  void updateConfig();
  // Sends the policy request (always).
  bool requestConfig();
  void requestConfigResponse(const APIResponse& response);

  bool isDataReportEnable() const;

  const platform::PlistValue::Dictionary& config() const { return config_; }
  void setConfig(platform::PlistValue::Dictionary config) { config_ = std::move(config); }
  const std::optional<std::string>& appid() const { return appid_; }
  void setAppid(std::optional<std::string> appid) { appid_ = std::move(appid); }
  const std::string& iosver() const { return iosver_; }
  const std::string& path() const { return path_; }
  // The one call the manager reuses; null before the first request.
  const APIBase* apiRequest() const { return apiRequest_.get(); }

  static platform::PlistValue::Dictionary defaults();

 private:
  platform::PlistValue::Dictionary config_;
  std::optional<std::string> appid_;
  std::string iosver_;
  std::string path_;
  std::unique_ptr<APIBase> apiRequest_;
};

}  // namespace openplatform
