#pragma once
// The receivers of the authorisation session. Every slot is optional: an empty slot is a method the
// receiver does not have, and is never called. Receivers are held weakly by the library: whoever
// made one decides how long it lives.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openplatform/net/APIResponse.h"
#include "openplatform/net/RequestParams.h"
#include "platform/ui/ViewController.h"

namespace platform {
class Archivable;
}

namespace openplatform {

class VornexOAuth;

struct VornexLoginDelegate {
  virtual ~VornexLoginDelegate() = default;
  std::function<void()> vornexDidLogin;
  std::function<void(bool cancelled)> vornexDidNotLogin;
  std::function<void()> vornexDidNotNetWork;
  // The permissions to ask for instead of the given ones, or nullopt to keep them.
  std::function<std::optional<std::vector<std::string>>(const std::vector<std::string>& permissions,
                                                        const Params* extraParams)>
      getAuthorizedPermissions;
  // Only the incremental-authorisation receiver has it: the action to report on success.
  std::function<void(std::optional<std::string> action)> setReportAction;
};

struct VornexSessionDelegate : VornexLoginDelegate {
  using Response = std::function<void(const APIResponse&)>;

  std::function<void()> vornexDidLogout;
  std::function<bool(VornexOAuth* session, const std::vector<std::string>& permissions)> vornexNeedPerformIncrAuth;
  std::function<bool(VornexOAuth* session)> vornexNeedPerformReAuth;
  std::function<void(VornexOAuth& session)> vornexDidUpdate;
  std::function<void(int reason)> vornexFailedUpdate;

  // API replies and the social-space app's answers, one slot per known message.
  Response getUserInfoResponse, getListAlbumResponse, getListPhotoResponse, checkPageFansResponse, addShareResponse,
      addAlbumResponse, uploadPicResponse, addOneBlogResponse, addTopicResponse, setUserHeadpicResponse,
      getVipInfoResponse, getVipRichInfoResponse, matchNickTipsResponse, getIntimateFriendsResponse, sendStoryResponse,
      appInvitationResponse, appChallengeResponse, appGiftRequestResponse;
  // Any reply without a slot of its own, with the message name.
  std::function<void(const APIResponse&, const std::string& message)> responseDidReceived;
  // The head-picture editor is done: the view controller handed out for it may be closed.
  std::function<void(VornexOAuth& session, const std::shared_ptr<platform::ViewController>& controller)>
      doCloseViewController;
  // Upload progress of the head picture and of uploadPicWithParams, with the call's user data.
  std::function<void(VornexOAuth& session, int32_t bytesWritten, int32_t totalBytesWritten, int32_t totalBytesExpected,
                     const std::any& userData)>
      didSendBodyData;

  // The social-space app's message-API traffic (the bridge's request and response objects): a
  // request the receiver refuses (false) is answered with code -1.
  std::function<bool(const std::shared_ptr<platform::Archivable>& request)> onVornexReq;
  std::function<void(const std::shared_ptr<platform::Archivable>& response)> onVornexResp;

  // The slot of a message name as the social-space app sends it ("SendStory", "AppInvitation", ...):
  // a closed table, so a name from outside can only ever reach one of these. nullptr for any other.
  Response* responseSlot(std::string_view message);
};

}  // namespace openplatform
