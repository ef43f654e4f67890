// The session's API calls: the table of the Graph API operations, their calls and replies, the CGI
// requests, and the head picture's checks and upload. The session's sign-in and state are in VornexOAuth.cpp.
#include <string>

#include "openplatform/SetHeadImageViewController.h"
#include "openplatform/VkpDataReport.h"
#include "openplatform/VkpUiKit.h"
#include "openplatform/VornexOAuth.h"
#include "openplatform/net/OpenPlatformSettings.h"
#include "openplatform/net/UrlEscaping.h"
#include "openplatform/net/VkpApiTool.h"
#include "openplatform/net/VkpOpenSDKErrorUtil.h"

namespace openplatform {

// ---- the API table ----

struct VornexOAuth::ApiRow {
  const char* path;
  const char* method;
  // Names the delegate member that receives the reply. It is also compared in callApi and apiReply
  // to pick out the upload and user-info rows, so two rows must not share a slot unless they want
  // the same special handling.
  VornexSessionDelegate::Response VornexSessionDelegate::*slot;
  // When set, a reply with retCode 0 goes through apiResponseConvert before the delegate sees it.
  // Replies that already carry a failure code are left as they are.
  bool classified;
  // When set, callApi reports the path to VkpDataReport once the exchange has been started. A call
  // refused for want of a valid session is therefore not counted.
  bool reported;
};

namespace {
using D = VornexSessionDelegate;
// Declared ahead of the table so that code above it can refer to rows. The pointer refers to
// static storage, which is why a reply handler may hold it for as long as the exchange lasts.
const VornexOAuth::ApiRow* row(int i);
}  // namespace

// Starts one table operation and returns the sequence number of its call, or nullopt when the
// session or open id is not valid. That number, as a string, is the key in apiRequests_, and
// apiReply finds the call again by the seq in the response.
std::optional<int32_t> VornexOAuth::callApi(const ApiRow& r, Params params) {
  if (!isSessionValid() || !isOpenIdValid()) return std::nullopt;
  // The handler holds the session weakly, so a reply that comes after the session is gone is
  // dropped rather than run on a dead object.
  std::weak_ptr<VornexOAuth> weak = weak_from_this();
  const ApiRow* rp = &r;
  APIBase::Selector selector = [weak, rp](const APIResponse& resp) {
    if (auto s = weak.lock()) s->apiReply(*rp, resp);
  };
  // The two upload rows pass their progress on.
  const bool upload = r.slot == &D::uploadPicResponse || r.slot == &D::setUserHeadpicResponse;
  auto call = upload ? std::make_shared<APIBase>(shared_from_this(), std::move(selector), r.method, uploadProgress_)
                     : std::make_shared<APIBase>(shared_from_this(), std::move(selector), r.method);
  // Filed before the exchange starts, so even an immediate reply finds it.
  apiRequests_[std::to_string(call->seq())] = call;
  call->openUrl(OpenPlatformSettings::current().mobileApiHost + "/" + r.path, accessToken_, openId_, appId_,
                std::move(params));
  if (r.reported) VkpDataReport::kwdReportApi(r.path);
  return call->seq();
}

// Takes the response by value because the conversion below rewrites it. The order matters: the
// call is unfiled first, the editor is told, then the code is converted, and the delegate comes
// last.
void VornexOAuth::apiReply(const ApiRow& r, APIResponse response) {
  // Keeps the call alive until its own reply has been handled.
  auto keep = apiRequests_.find(std::to_string(response.seq));
  // The shared pointer is copied out before the entry is erased, since the erase invalidates the
  // iterator and may drop the last other owner.
  std::shared_ptr<APIBase> call = keep == apiRequests_.end() ? nullptr : keep->second;
  deleteAPIRequestBySeq(std::to_string(response.seq));
  // The editor sees the head-picture reply as it came.
  if (r.slot == &D::setUserHeadpicResponse && uiKit_) uiKit_->setViewControllerResponse(response);
  if (r.classified && response.retCode == 0) VkpOpenSDKErrorUtil::apiResponseConvert(response);
  if (r.slot == &D::getUserInfoResponse) {
    // A false flag marks the reply as the answer to the fetch that checkHeadPicture started. It is
    // put back to true here so that the next user-info reply reaches the delegate again.
    if (!userGetUserInfo_) {
      // The nickname fetch of the head-picture road: kept, not delivered.
      userGetUserInfo_ = true;
      takeNickname(response);
      if (uiKit_ && userNick_ && response.retCode == 0) {
        uiKit_->setViewControllerData(platform::Json(platform::Json::Object{{"nick", platform::Json(*userNick_)}}));
      }
      return;
    }
    takeNickname(response);
  }
  auto d = sessionDelegate();
  // The slot is a pointer to a member of the delegate, so the handler is looked up on the current
  // delegate at reply time. An unset handler means the reply is dropped.
  if (d && d.get()->*r.slot) (d.get()->*r.slot)(response);
}

// Updates the stored nickname only from a successful reply whose JSON is an object with a string
// "nickname". In every other case the earlier nickname stays.
void VornexOAuth::takeNickname(const APIResponse& response) {
  if (response.retCode != 0 || !response.jsonResponse || !response.jsonResponse->isObject()) return;
  const platform::Json* nick = response.jsonResponse->find("nickname");
  if (nick && nick->asString()) userNick_ = stringByVkpOSDKReplacingHtmlEscapes(*nick->asString());
}

// Makes one full pass over the text for each escape, in table order. "a&lt;b" is found at 1, "a"
// is copied, "<" is added and the scan resumes at 5, giving "a<b". Because the newline pass runs
// first, "&#92;n" ends as a backslash and an n, not as a line break. Changing the table order
// changes such results.
std::string VornexOAuth::stringByVkpOSDKReplacingHtmlEscapes(std::string text) {
  static const std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"\\n", "\n"}, {"&#92;", "\\"}, {"&#39;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}};
  for (const auto& [from, to] : kEscapes) {
    std::string out;
    size_t i = 0;
    for (size_t at; (at = text.find(from, i)) != std::string::npos; i = at + from.size()) {
      out.append(text, i, at - i);
      out.append(to);
    }
    out.append(text, i, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// An unknown seq is ignored, so it may be called again for a call that was already cancelled or
// removed. The local copy keeps the call alive after the erase so that its CGI request can still
// be reached and told to forget it.
void VornexOAuth::deleteAPIRequestBySeq(const std::string& seq) {
  auto it = apiRequests_.find(seq);
  if (it == apiRequests_.end()) return;
  auto call = it->second;
  apiRequests_.erase(it);
  if (auto cgi = call->cgiRequest()) cgi->forgetRequest();
}

// Sends a caller-built request through the same apiRequests_ map as the table calls. False means
// nothing was sent: no request, no valid session, an empty URL, or a method other than GET or
// POST.
bool VornexOAuth::sendAPIRequest(const std::shared_ptr<VkpAPIRequest>& request,
                                 const std::shared_ptr<VkpAPIRequestDelegate>& callback) {
  if (!request || !isSessionValid() || !isOpenIdValid()) return false;
  if (!request->apiURL() || request->apiURL()->empty() || !request->method()) return false;
  std::string method = *request->method();
  // The method is compared and sent in upper case, so "get" is accepted as "GET". The cast to
  // unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method != "GET" && method != "POST") return false;
  // Asked last, so a refused request is not left in the loading state.
  if (!request->tryLoad()) return false;
  std::weak_ptr<VornexOAuth> weak = weak_from_this();
  auto call = std::make_shared<APIBase>(
      shared_from_this(),
      [weak](const APIResponse& r) {
        if (auto s = weak.lock()) s->onCGIRequestDidResponse(r);
      },
      method, request->paramUserData());
  const std::string key = std::to_string(call->seq());
  // The map entry, the request's key and its callback are all set before openUrl, because
  // onCGIRequestDidResponse depends on them and a reply could come at once.
  apiRequests_[key] = call;
  call->setCgiRequest(request);
  request->requestKey = key;
  request->vornexOAuth = std::static_pointer_cast<VkpAPIRequestSender>(shared_from_this());
  request->callback = callback;
  call->openUrl(*request->apiURL(), accessToken_, openId_, appId_, request->params());
  return true;
}

std::shared_ptr<VkpAPIRequest> VornexOAuth::cgiRequestWithURL(const std::string& url, const std::string& method,
                                                              const Params& params,
                                                              const std::shared_ptr<VkpAPIRequestDelegate>& callback) {
  auto request = std::make_shared<VkpAPIRequest>(url, method);
  for (const auto& [k, v] : params) request->setObject(k, v);
  // A refused request is returned as null, so a non-null result means the exchange was started.
  return sendAPIRequest(request, callback) ? request : nullptr;
}

void VornexOAuth::onCGIRequestDidResponse(APIResponse response) {
  if (response.retCode == 0) VkpOpenSDKErrorUtil::apiResponseConvert(response);
  const std::string key = std::to_string(response.seq);
  auto it = apiRequests_.find(key);
  // A request cancelled in the meantime has no entry any more, and its late reply ends here
  // without reaching the request object.
  if (it == apiRequests_.end()) return;
  auto call = it->second;  // alive through the object's handling
  if (auto cgi = call->cgiRequest()) cgi->apiBaseDidResponse(call.get(), response);
  // The request has handled the reply by now and may have removed its own entry while doing so;
  // the delete then finds nothing and returns.
  deleteAPIRequestBySeq(key);
}

void VornexOAuth::cancelWithRequestKey(const std::string& key) {
  auto it = apiRequests_.find(key);
  if (it == apiRequests_.end()) return;
  auto call = it->second;
  // Erased before cancel is called, so a reply raised during the cancel finds no entry and is not
  // delivered.
  apiRequests_.erase(it);
  call->cancel();
}

namespace {
const VornexOAuth::ApiRow kApiTable[] = {
    {"user/get_user_info", "GET", &D::getUserInfoResponse, false, false},
    {"photo/list_album", "GET", &D::getListAlbumResponse, false, false},
    {"photo/list_photo", "GET", &D::getListPhotoResponse, false, false},
    {"share/add_share", "POST", &D::addShareResponse, false, true},
    {"photo/upload_pic", "POST", &D::uploadPicResponse, false, true},
    {"photo/add_album", "POST", &D::addAlbumResponse, false, false},
    {"blog/add_one_blog", "POST", &D::addOneBlogResponse, false, false},
    {"user/check_page_fans", "GET", &D::checkPageFansResponse, false, false},
    {"shuoshuo/add_topic", "POST", &D::addTopicResponse, false, true},
    {"user/set_user_face", "POST", &D::setUserHeadpicResponse, true, true},
    {"user/get_vip_info", "GET", &D::getVipInfoResponse, true, false},
    {"user/get_vip_rich_info", "GET", &D::getVipRichInfoResponse, true, false},
    {"friends/match_nick_tips_weibo", "GET", &D::matchNickTipsResponse, true, false},
    {"friends/get_intimate_friends_weibo", "GET", &D::getIntimateFriendsResponse, true, false},
};
// The index is the row's position in kApiTable, with no bounds check. The wrappers below pass
// literal positions, so inserting or moving a row means renumbering them, including row 9 used by
// didFinishedSetUserLocalPic.
const VornexOAuth::ApiRow* row(int i) { return &kApiTable[i]; }
}  // namespace

bool VornexOAuth::getUserInfo() { return callApi(*row(0), {}).has_value(); }
bool VornexOAuth::getListAlbum() { return callApi(*row(1), {}).has_value(); }
bool VornexOAuth::getListPhotoWithParams(const Params& p) { return callApi(*row(2), p).has_value(); }
bool VornexOAuth::addShareWithParams(const Params& p) { return callApi(*row(3), p).has_value(); }
bool VornexOAuth::uploadPicWithParams(const Params& p) { return callApi(*row(4), p).has_value(); }
bool VornexOAuth::addAlbumWithParams(const Params& p) { return callApi(*row(5), p).has_value(); }
bool VornexOAuth::addOneBlogWithParams(const Params& p) { return callApi(*row(6), p).has_value(); }
bool VornexOAuth::checkPageFansWithParams(const Params& p) { return callApi(*row(7), p).has_value(); }
bool VornexOAuth::addTopicWithParams(const Params& p) { return callApi(*row(8), p).has_value(); }
bool VornexOAuth::getVipInfo() { return callApi(*row(10), {}).has_value(); }
bool VornexOAuth::getVipRichInfo() { return callApi(*row(11), {}).has_value(); }
bool VornexOAuth::matchNickTips(const Params& p) { return callApi(*row(12), p).has_value(); }
bool VornexOAuth::getIntimateFriends(const Params& p) { return callApi(*row(13), p).has_value(); }

namespace {
// One editor for the whole process, shared by all sessions. While it is empty, setUserHeadpic uses
// the built-in window.
VornexOAuth::HeadPictureEditor& editorSlot() {
  static VornexOAuth::HeadPictureEditor e;  // main thread only
  return e;
}
constexpr uint64_t kMaxHeadPicturePixels = 7990272;  // 3264 x 2448
constexpr std::size_t kMaxHeadPicturePng = 102400;
}  // namespace

void VornexOAuth::setHeadPictureEditor(HeadPictureEditor editor) { editorSlot() = std::move(editor); }

// Refuses a missing, empty or oversized picture by sending the delegate a made-up reply with
// retCode 1 and detail 65536. The product is computed in 64 bits, and exactly 3264 x 2448 still
// passes while 3265 x 2448, or 7992720 pixels, does not.
bool VornexOAuth::checkHeadPicture(const std::optional<platform::Image>& picture) {
  if (!picture || picture->empty() || uint64_t{picture->width()} * picture->height() > kMaxHeadPicturePixels) {
    APIResponse r = VkpOpenSDKErrorUtil::apiResponseFromErrorCode(65536);
    r.retCode = 1;
    r.detailRetCode = 65536;
    if (auto d = sessionDelegate(); d && d->setUserHeadpicResponse) d->setUserHeadpicResponse(r);
    return false;
  }
  if (!userNick_ || userNick_->empty()) {
    // The editor gets the nickname once this reply is in.
    userGetUserInfo_ = false;
    // The flag is cleared before the call because the reply reads it. If the call is refused no
    // reply will come, so the flag is restored; otherwise the application's next getUserInfo reply
    // would be swallowed.
    if (!getUserInfo()) userGetUserInfo_ = true;
  }
  return true;
}

bool VornexOAuth::setUserHeadpic(const std::optional<platform::Image>& picture,
                                 const std::optional<std::string>& fileName) {
  // A refused picture still returns true, since the outcome has gone to the delegate. Past this
  // point the optional is known to hold a picture, which the dereferences below rely on.
  if (!checkHeadPicture(picture)) return true;
  if (editorSlot()) return editorSlot()(*this, *picture, fileName, userNick_);
  return ensureUiKit()->popSetHeadImageViewWnd(headImageDelegate_, *picture, fileName, userNick_);
}

bool VornexOAuth::setUserHeadpic(const std::optional<platform::Image>& picture,
                                 const std::optional<std::string>& fileName,
                                 std::shared_ptr<platform::ViewController>& viewController) {
  // On a refused picture the caller's viewController is left untouched even though the result is
  // true.
  if (!checkHeadPicture(picture)) return true;
  viewController = ensureUiKit()->getHeadImageViewController(headImageDelegate_, picture, fileName, userNick_);
  return true;
}

// Encodes the edited picture and uploads it through row 9. Returns the call's sequence number, or
// -1 when there is no picture, encoding fails or the session is not valid.
int32_t VornexOAuth::didFinishedSetUserLocalPic(const std::optional<platform::Image>& picture,
                                                const std::optional<std::string>& fileName) {
  if (!picture) return -1;
  auto png = picture->pngData();
  if (!png || png->empty()) return -1;
  Bytes data = std::move(*png);
  // A PNG of up to 102400 bytes is sent as it is; from 102401 bytes on, the picture is encoded
  // again as JPEG at quality 0.5.
  if (data.size() > kMaxHeadPicturePng) {
    auto jpeg = picture->jpegData(0.5);
    if (!jpeg || jpeg->empty()) return -1;
    data = std::move(*jpeg);
  }
  Params p;
  p.set("picture", std::move(data));
  p.set("filename", fileName && !fileName->empty() ? *fileName : std::string("jyPic"));
  return callApi(*row(9), std::move(p)).value_or(-1);
}

}  // namespace openplatform
