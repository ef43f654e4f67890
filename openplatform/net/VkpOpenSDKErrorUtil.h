#pragma once
// The open-platform library's error codes with their fixed messages, the mapping of server return
// codes and URL-loading errors onto them, error dictionaries ({"ret", "msg", extra}) and their
// conversion into APIResponse records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "openplatform/net/APIResponse.h"
#include "openplatform/net/RequestError.h"
#include "platform/json/Json.h"

namespace openplatform {

inline constexpr std::string_view VkpOpenSDKErrorMsgUnsupportedAPI = "不支持的接口";
inline constexpr std::string_view VkpOpenSDKErrorMsgSuccess = "操作成功";
inline constexpr std::string_view VkpOpenSDKErrorMsgUnknown = "未知错误";
inline constexpr std::string_view VkpOpenSDKErrorMsgUserCancel = "用户取消";
inline constexpr std::string_view VkpOpenSDKErrorMsgReLogin = "请重新登录";
inline constexpr std::string_view VkpOpenSDKErrorMsgOperationDeny = "应用没有操作权限";
inline constexpr std::string_view VkpOpenSDKErrorMsgNetwork = "网络异常或没有网络";
inline constexpr std::string_view VkpOpenSDKErrorMsgURL = "URL格式或协议错误";
inline constexpr std::string_view VkpOpenSDKErrorMsgDataParse = "解析数据出错";
inline constexpr std::string_view VkpOpenSDKErrorMsgParam = "传入参数有误";
inline constexpr std::string_view VkpOpenSDKErrorMsgTimeout = "连接超时";
inline constexpr std::string_view VkpOpenSDKErrorMsgSecurity = "安全问题";
inline constexpr std::string_view VkpOpenSDKErrorMsgIO = "文件读写错误";
inline constexpr std::string_view VkpOpenSDKErrorMsgServer = "服务器端错误";
inline constexpr std::string_view VkpOpenSDKErrorMsgWebPage = "页面错误";
inline constexpr std::string_view VkpOpenSDKErrorMsgUserHeadPicLarge = "设置头像图片过大, 需要小于(3264 * 2448)";

inline constexpr std::string_view VkpOpenSDKErrorKeyRetCode = "ret";
inline constexpr std::string_view VkpOpenSDKErrorKeyMsg = "msg";
inline constexpr std::string_view VkpOpenSDKErrorKeyExtraInfo = "VkpOpenSDKErrorExtraInfoKey";

enum VkpOpenSDKErrorCode : int32_t {
  kVkpOpenSDKErrorUnsupportedAPI = -2,
  kVkpOpenSDKErrorSuccess = 0,
  kVkpOpenSDKErrorUnknown = 1,
  kVkpOpenSDKErrorUserCancel = 2,
  kVkpOpenSDKErrorReLogin = 3,
  kVkpOpenSDKErrorOperationDeny = 4,
  kVkpOpenSDKErrorNetwork = 5,
  kVkpOpenSDKErrorURL = 6,
  kVkpOpenSDKErrorDataParse = 7,
  kVkpOpenSDKErrorParam = 8,
  kVkpOpenSDKErrorTimeout = 9,
  kVkpOpenSDKErrorSecurity = 10,
  kVkpOpenSDKErrorIO = 11,
  kVkpOpenSDKErrorServer = 12,
  kVkpOpenSDKErrorWebPage = 13,
  kVkpOpenSDKErrorUserHeadPicLarge = 0x10000,
};

class VkpOpenSDKErrorUtil {
 public:
  // The message of a code of the table; nullopt for any other code.
  static std::optional<std::string_view> openSDKErrorMsgForErrorCode(int32_t code);
  // {"ret": code, "msg": message[, extra key: extraInfo]}; an unknown code becomes 1 "未知错误".
  static platform::Json openSDKErrorWithCode(int32_t code, std::optional<platform::Json> extraInfo = std::nullopt);
  static platform::Json openSDKErrorWithCommonServerCode(int64_t serverCode,
                                                         std::optional<platform::Json> extraInfo = std::nullopt);
  // The mapped code's dictionary with the error's details as extra information.
  static platform::Json openSDKErrorFromOSError(const RequestError& error);
  // A URL-loading error code onto the table.
  static int32_t filterURLErrorCode(int urlErrorCode);
  // A server return code onto the table.
  static int32_t errorCodeForCommonServerCode(int64_t serverCode);

  // A record from an error dictionary; nullopt when `error` is no object.
  static std::optional<APIResponse> apiResponse(const platform::Json& error);
  static APIResponse apiResponseFromErrorCode(int32_t code);
  // Classifies a reply in place by its "ret" (when that is a number): detailRetCode and errorMsg.
  static void apiResponseConvert(APIResponse& response);
};

}  // namespace openplatform
