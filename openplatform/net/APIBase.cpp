/*
 * Runs one API call from its parameters to a single APIResponse for the selector. Both open
 * methods end in start, which completes the parameters, drops the events of the previous exchange
 * and connects a new VornexRequest. The outcome comes back through the slots of requestDelegate_
 * to didLoad or didFail, which build the response with the call's number and user value and hand
 * it to deliver. Code outside may destroy the call during such a callback, so the steps after one
 * work on stack copies and the shared alive_ flag.
 */
#include "openplatform/net/APIBase.h"

#include <atomic>

#include "openplatform/net/ReplyText.h"
#include "openplatform/net/VkpApiTool.h"
#include "openplatform/net/VkpOpenSDKErrorUtil.h"

namespace openplatform {
namespace {

std::atomic<int32_t> gApiBaseSeq{1000};

constexpr const char* kBadReplyMessage = "服务器返回内容不正确";
constexpr int64_t kIncrementalAuthRet = 100030;

}  // namespace

// fetch_add returns the value before the addition, so adding one gives this caller a number of its
// own even when several threads ask at once.
int32_t APIBase::getApiBaseSeq() { return gApiBaseSeq.fetch_add(1) + 1; }

APIBase::APIBase(const std::shared_ptr<APIBaseTarget>& target, Selector selector, std::string httpMethod,
                 std::any userData)
    : APIBase(target, std::move(selector), std::move(httpMethod), std::shared_ptr<APIBaseDelegate>(),
              std::move(userData)) {}

// hasTarget_ is kept apart from target_ because a weak pointer that was never set and one that has
// expired both lock to null. The first still delivers, the second must not.
APIBase::APIBase(const std::shared_ptr<APIBaseTarget>& target, Selector selector, std::string httpMethod,
                 const std::shared_ptr<APIBaseDelegate>& delegate, std::any userData)
    : httpMethod_(std::move(httpMethod)),
      target_(target),
      hasTarget_(target != nullptr),
      selector_(std::move(selector)),
      seq_(getApiBaseSeq()),
      delegate_(delegate),
      userData_(std::move(userData)) {
  // The slots capture a bare this, so none may run after destruction. The destructor therefore
  // takes the delegate off the request before the members go.
  requestDelegate_ = std::make_shared<VornexRequestDelegate>();
  requestDelegate_->didLoad = [this](VornexRequest& r, const std::optional<platform::Json>& o, const Bytes& d) {
    didLoad(r, o, d);
  };
  requestDelegate_->didFailWithError = [this](VornexRequest& r, const RequestError& e) { didFail(r, e); };
  requestDelegate_->didSendBodyData = [this](VornexRequest&, int32_t a, int32_t b, int32_t c) {
    // The locked pointer keeps the delegate alive while its slot runs; a delegate that is gone or
    // has no slot is skipped.
    if (auto d = delegate_.lock(); d && d->apiBaseDidSendBodyData) d->apiBaseDidSendBodyData(*this, a, b, c);
  };
  requestDelegate_->didWriteData = [this](VornexRequest&, int64_t a, int64_t b, int64_t c) {
    if (auto d = delegate_.lock(); d && d->apiBaseDidWriteData) d->apiBaseDidWriteData(*this, a, b, c);
  };
}

// The flag is cleared first, so a didLoad still on the stack sees the end through its own copy of
// the pointer. Releasing request_ alone would not stop events, because the caller of start may
// hold the same request; taking off the delegate does.
APIBase::~APIBase() {
  *alive_ = false;
  if (request_) request_->setDelegate({});
  request_.reset();
  if (cgiRequest_) cgiRequest_->forgetRequest();
  cgiRequest_.reset();
}

std::shared_ptr<VornexRequest> APIBase::openUrl(const std::string& url, const std::optional<std::string>& token,
                                                const std::optional<std::string>& openid,
                                                const std::optional<std::string>& appid, Params params) {
  return start(url, appid, std::move(params), token, openid, "access_token", "openid");
}

std::shared_ptr<VornexRequest> APIBase::openUrlBySkey(const std::string& url, const std::optional<std::string>& skey,
                                                      const std::optional<std::string>& uin,
                                                      const std::optional<std::string>& appid, Params params) {
  if (cgiRequest_) {
    // The member is emptied before reset() runs, so a call back into this object finds no request
    // object, while the local pointer keeps it alive until reset() returns.
    auto detached = std::move(cgiRequest_);
    cgiRequest_.reset();
    detached->reset();
  }
  return start(url, appid, std::move(params), skey, uin, "skey", "uin");
}

std::shared_ptr<VornexRequest> APIBase::start(const std::string& url, const std::optional<std::string>& appid,
                                              Params params, const std::optional<std::string>& credentialA,
                                              const std::optional<std::string>& credentialB, const char* keyA,
                                              const char* keyB) {
  // The caller's "userData" never goes on the wire; it comes back in the reply record.
  if (const ParamValue* ud = params.find("userData")) {
    // A "userData" parameter replaces the value given to the constructor; without one, that value
    // stays. It is read before the removal because ud points into params.
    userData_ = ud->toAny();
    params.remove("userData");
  }
  params.merge(VkpApiTool::SDKInfo());
  params.set("format", "json");
  // A missing value leaves its parameter out altogether, while an empty string is still set.
  if (appid) params.set("oauth_consumer_key", *appid);
  if (credentialA) params.set(keyA, *credentialA);
  if (credentialB) params.set(keyB, *credentialB);
  // The previous exchange is let go, not cancelled: its events no longer reach this call.
  if (request_) request_->setDelegate({});
  request_ = VornexRequest::getRequestWithParams(params, httpMethod_, requestDelegate_, url);
  // The local copy holds the request through connect() and supplies the return value, even if a
  // callback replaces request_ or destroys this object meanwhile.
  auto request = request_;
  request->connect();
  return request;
}

void APIBase::cancel() {
  // The request stays in request_ with its delegate attached, so whatever it still reports reaches
  // this call.
  if (request_) request_->cancel();
  if (cgiRequest_) {
    auto detached = std::move(cgiRequest_);
    cgiRequest_.reset();
    detached->reset();
  }
}

std::optional<std::string> APIBase::permissionFromUrl(std::string_view url) {
  auto trimmable = [](char c) { return c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!url.empty() && trimmable(url.front())) url.remove_prefix(1);
  while (!url.empty() && trimmable(url.back())) url.remove_suffix(1);
  // For "host/user/get_info/" the trimming leaves "host/user/get_info" and the result is
  // "get_info". A query is not cut off: "user/get_info?a=1" gives "get_info?a=1".
  const auto slash = url.rfind('/');
  if (url.empty() || slash == std::string_view::npos || slash + 1 >= url.size()) return std::nullopt;
  return std::string(url.substr(slash + 1));
}

// True means that a selector was there and ran, whatever it did with the response. Callers must
// not touch members afterwards unless alive_ says they may.
bool APIBase::deliver(const APIResponse& response) {
  if (!selector_) return false;
  // The selector may end this object's life; keep what is needed on the stack.
  Selector selector = selector_;
  selector(response);
  return true;
}

void APIBase::didLoad(VornexRequest& request, const std::optional<platform::Json>& object, const Bytes& data) {
  // The lock also keeps the target alive until this method returns, through the permission
  // question and the selector.
  std::shared_ptr<APIBaseTarget> target = target_.lock();
  if (hasTarget_ && !target) return;
  APIResponse r;
  r.seq = seq_;
  r.userData = userData_;
  r.message = replyText(data);
  // Only a non-empty object counts as a reply: "{}" and "[1]" both give retCode 1, with their text
  // still in message.
  if (object && object->isObject() && !object->asObject()->empty()) {
    r.retCode = 0;
    r.jsonResponse = *object;
  } else {
    r.retCode = 1;
    r.errorMsg = std::string(kBadReplyMessage);
  }
  // Taken to the stack because both the target's answer and the selector may destroy this object,
  // and the last line still needs the number.
  const int32_t seq = seq_;
  auto alive = alive_;
  bool offer = true;
  if (target && target->isAuthorisationSession()) {
    const auto permission = permissionFromUrl(request.url());
    // A "ret" sent as text is no number for jsonInteger, so it never starts the permission
    // question.
    const auto ret = r.jsonResponse ? jsonInteger(r.jsonResponse->find("ret")) : std::nullopt;
    if (permission && ret && *ret == kIncrementalAuthRet) offer = target->vornexNeedPerformIncrAuth({*permission});
  }
  // The order matters: alive is read after the target was asked and before deliver touches
  // selector_. The session is told below when the target declined, this object is gone or there is
  // no selector.
  if (offer && *alive && deliver(r)) return;
  if (target && target->isAuthorisationSession()) target->deleteAPIRequestBySeq(std::to_string(seq));
}

void APIBase::didFail(VornexRequest&, const RequestError& error) {
  std::shared_ptr<APIBaseTarget> target = target_.lock();
  if (hasTarget_ && !target) return;
  // message and jsonResponse stay empty here, since a failed exchange brings no reply text.
  APIResponse r;
  r.retCode = 1;
  r.errorMsg = error.localizedDescription;
  r.seq = seq_;
  r.userData = userData_;
  deliver(r);
}

std::optional<std::string> URLTools::GetURLWithParam(const std::optional<std::string>& base, const Params& params) {
  return VkpApiTool::GetURLWithParam(base, params);
}

}  // namespace openplatform
