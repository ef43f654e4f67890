#pragma once
// The open-platform library's reports: action reports (one plain GET per action to the report
// host's "/report/report", sent whatever the policy says, reply not read) and usage events through
// the open-platform analytics build, only while the policy's report switch is on.

#include <optional>
#include <string>

namespace openplatform {

class VkpDataReport {
 public:
  // Action codes.
  enum Action {
    kHeadPicEditorCreated = 10653,
    kHeadPicDragStarted = 10654,
    kHeadPicSelect = 10655,
    kHeadPicCancel = 10656,
    kHeadPicRetry = 10657,
    kHeadPicUploadSucceeded = 10658,
    kHeadPicClosedWithNickname = 10659,
    kHeadPicUploadFailed = 10660,
    kHeadPicClosedWithoutNickname = 10661,
    kStoryShared = 10784,
    kSingleSignOn = 10786,
    kIncrementalAuthLogin = 10788,
  };

  // With flag 0 (what every caller passes) sends the report; another flag sends nothing (true).
  static bool reportData(int flag, const std::optional<std::string>& action, const std::optional<std::string>& appid,
                         const std::optional<std::string>& ver);
  static bool reportDataWithTime(int flag, const std::optional<std::string>& action,
                                 const std::optional<std::string>& appid, double timeInterval,
                                 const std::optional<std::string>& ver);
  // Sends the report: "strValue" app id, "nValue" action, "qver" version (default "ios.SDK.1.8"),
  // ["elt" whole seconds,] "tag" "0". False when there is no action.
  static bool reportBonuliData(const std::optional<std::string>& action, const std::optional<std::string>& appid,
                               const std::optional<std::string>& ver);
  static bool reportBonuliDataWithTime(const std::optional<std::string>& action,
                                       const std::optional<std::string>& appid, double timeInterval,
                                       const std::optional<std::string>& ver);

  static void kwdStart(const std::string& appid);
  static void start4ReZevudiv(const std::string& appid);
  static void kwdSetEnable(bool enable);
  static void kwdReportApi(const std::string& apiName);
  static void kwdSetAccount(const std::string& openid);
};

}  // namespace openplatform
