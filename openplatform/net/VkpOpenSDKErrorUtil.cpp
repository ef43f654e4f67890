/*
 * Maps server return codes and URL-loading errors onto one small table of codes, then attaches the
 * fixed messages. Both mappings feed openSDKErrorWithCode, which builds the error dictionary, and
 * apiResponse turns such a dictionary into a record. Classifying a reply runs through that whole
 * chain, so a change to the table or to the dictionary keys shows up in replies as well.
 */
#include "openplatform/net/VkpOpenSDKErrorUtil.h"

#include <array>

namespace openplatform {

std::optional<std::string_view> VkpOpenSDKErrorUtil::openSDKErrorMsgForErrorCode(int32_t code) {
  // A message's position is its code, 0 to 13, so the order must match the enum. The two codes
  // outside that run are tested separately below.
  static constexpr std::array<std::string_view, 14> kMessages = {
      VkpOpenSDKErrorMsgSuccess, VkpOpenSDKErrorMsgUnknown,       VkpOpenSDKErrorMsgUserCancel,
      VkpOpenSDKErrorMsgReLogin, VkpOpenSDKErrorMsgOperationDeny, VkpOpenSDKErrorMsgNetwork,
      VkpOpenSDKErrorMsgURL,     VkpOpenSDKErrorMsgDataParse,     VkpOpenSDKErrorMsgParam,
      VkpOpenSDKErrorMsgTimeout, VkpOpenSDKErrorMsgSecurity,      VkpOpenSDKErrorMsgIO,
      VkpOpenSDKErrorMsgServer,  VkpOpenSDKErrorMsgWebPage};
  if (code >= 0 && code < static_cast<int32_t>(kMessages.size())) return kMessages[static_cast<std::size_t>(code)];
  if (code == kVkpOpenSDKErrorUnsupportedAPI) return VkpOpenSDKErrorMsgUnsupportedAPI;
  if (code == kVkpOpenSDKErrorUserHeadPicLarge) return VkpOpenSDKErrorMsgUserHeadPicLarge;
  return std::nullopt;
}

platform::Json VkpOpenSDKErrorUtil::openSDKErrorWithCode(int32_t code, std::optional<platform::Json> extraInfo) {
  auto msg = openSDKErrorMsgForErrorCode(code);
  if (!msg) {
    // The code is replaced along with the message so the two agree: 99 comes out as "ret" 1 with
    // the unknown-error text.
    code = kVkpOpenSDKErrorUnknown;
    msg = VkpOpenSDKErrorMsgUnknown;
  }
  platform::Json::Object o;
  o.emplace(std::string(VkpOpenSDKErrorKeyRetCode), platform::Json(code));
  o.emplace(std::string(VkpOpenSDKErrorKeyMsg), platform::Json(*msg));
  if (extraInfo) o.emplace(std::string(VkpOpenSDKErrorKeyExtraInfo), std::move(*extraInfo));
  return platform::Json(std::move(o));
}

int32_t VkpOpenSDKErrorUtil::errorCodeForCommonServerCode(int64_t serverCode) {
  if (serverCode == 0) return kVkpOpenSDKErrorSuccess;
  // Codes outside 100000 to 100031 count as parameter errors, negative ones included. Inside the
  // range the offset decides: 100014 gives 14 and asks for a new login, 100005 falls to the
  // default.
  if (serverCode < 100000 || serverCode > 100031) return kVkpOpenSDKErrorParam;
  switch (serverCode - 100000) {
    case 14:
    case 15:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case 30: return kVkpOpenSDKErrorReLogin;
    case 31: return kVkpOpenSDKErrorOperationDeny;
    default: return kVkpOpenSDKErrorParam;
  }
}

platform::Json VkpOpenSDKErrorUtil::openSDKErrorWithCommonServerCode(int64_t serverCode,
                                                                     std::optional<platform::Json> extraInfo) {
  return openSDKErrorWithCode(errorCodeForCommonServerCode(serverCode), std::move(extraInfo));
}

int32_t VkpOpenSDKErrorUtil::filterURLErrorCode(int c) {
  // The groups in this chain do not overlap, so their order does not affect the result: -1009
  // gives the network code 5, -1001 the timeout code 9.
  if ((c >= -3007 && c <= -3000) || (c >= -1103 && c <= -1100) || c == -1021 || c == -1008) return kVkpOpenSDKErrorIO;
  if (c == -2000 || (c >= -1206 && c <= -1200) || c == -1013 || c == -1012) return kVkpOpenSDKErrorSecurity;
  if ((c >= -1020 && c <= -1018) || c == -1009 || (c >= -1006 && c <= -1003)) return kVkpOpenSDKErrorNetwork;
  if (c >= -1017 && c <= -1015) return kVkpOpenSDKErrorDataParse;
  if (c == -1014 || c == -1011 || c == -1010 || c == -1007) return kVkpOpenSDKErrorServer;
  if (c == -1002 || c == -1000) return kVkpOpenSDKErrorURL;
  if (c == -1001) return kVkpOpenSDKErrorTimeout;
  return kVkpOpenSDKErrorUnknown;
}

platform::Json VkpOpenSDKErrorUtil::openSDKErrorFromOSError(const RequestError& error) {
  const int32_t code =
      error.domain == kUrlLoadingErrorDomain ? filterURLErrorCode(error.code) : kVkpOpenSDKErrorUnknown;
  // Errors of another domain become unknown whatever their number, but their details still travel
  // along.
  return openSDKErrorWithCode(code, error.userInfo);
}

std::optional<APIResponse> VkpOpenSDKErrorUtil::apiResponse(const platform::Json& error) {
  if (!error.isObject()) return std::nullopt;
  APIResponse r;
  if (auto ret = jsonInt32(error.find(VkpOpenSDKErrorKeyRetCode))) {
    r.detailRetCode = *ret;
    // Without a text message the code is still taken and errorMsg keeps its initial value.
    if (auto* msg = error.find(VkpOpenSDKErrorKeyMsg); msg && msg->asString()) r.errorMsg = *msg->asString();
  } else {
    r.detailRetCode = kVkpOpenSDKErrorUnknown;
    r.errorMsg = std::string(VkpOpenSDKErrorMsgUnknown);
  }
  return r;
}

APIResponse VkpOpenSDKErrorUtil::apiResponseFromErrorCode(int32_t code) {
  // The dereference holds because openSDKErrorWithCode builds an object for any code.
  return *apiResponse(openSDKErrorWithCode(code));
}

void VkpOpenSDKErrorUtil::apiResponseConvert(APIResponse& response) {
  if (!response.jsonResponse || !response.jsonResponse->isObject()) return;
  auto ret = jsonInteger(response.jsonResponse->find("ret"));
  // Without a usable "ret" the response stays exactly as it came in.
  if (!ret) return;
  auto classified = apiResponse(openSDKErrorWithCommonServerCode(*ret));
  // Only these two fields are overwritten and the reply's JSON stays: "ret" 100030 gives
  // detailRetCode 3 with the log-in-again message.
  response.detailRetCode = classified->detailRetCode;
  response.errorMsg = classified->errorMsg;
}

}  // namespace openplatform
