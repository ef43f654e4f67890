// Quick login between apps: the provider's starts and answers, and the requester's forms.
#include "login/sdk/SorvSdk_v2.h"

#include <algorithm>
#include <mutex>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvQuickLogin.h"
#include "login/sdk/SorvSdk_v2Detail.h"

namespace sorvel {

using namespace sdk_v2_detail;

namespace {

using M = SorvCallbackProtocol_v2::Method;

}  // namespace

// Provider side, success: packs uin, app id, data and device guid into a blob, seals it with the
// requester's key and sends the resulting URL to the receiver. An unknown tag ends silently, since
// there is no context to answer through.
void SorvSdk_v2::quickLoginSuccess(uint64_t uin, uint32_t appid, SorvBytes data, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  // Held by value, so the lookups below do not depend on the context's dictionary staying
  // unchanged. A missing key reads as an empty string.
  const auto dict = ctx->quickLoginDict();
  auto value = [&](const char* key) {
    auto it = dict.find(key);
    return it == dict.end() ? std::string() : it->second;
  };
  const std::string quicktype = value("quicktype");
  // Only the exact texts "1" and "2" are accepted. A quicktype of "3", or none, gives 0; sealing
  // is then skipped and the request ends as a failure with result 17.
  const uint32_t type = quicktype == "1" ? 1 : quicktype == "2" ? 2 : 0;
  const auto blob = SorvQuickLogin::answerBlob(uin, appid, data, sorvelPlatformInfo->guid());
  const auto sealed = type != 0 ? SorvQuickLogin::seal(blob, type, value("key")) : std::nullopt;
  // Cleared before the branch, so the context is out of flight whether the answer is sealed or
  // not.
  ctx->isInProcoess_v2 = 0;
  if (!sealed) {
    // Never a success with nothing in it: the requester could not use it and the provider would
    // believe it had answered.
    SORV_LOG(1, "quick login answer not sealed (quicktype %s)", quicktype.c_str());
    deliverFirst(ctx, {{M::quickLoginFailed_v2_tag, [tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                          r.quickLoginFailed_v2(s, 17, nullptr, tag);
                        }}});
    return;
  }
  deliverQuickLoginEnd(ctx, SorvQuickLogin::successUrl(value("scheme"), type, *sealed), tag);
}

// Posts the finished URL to the main queue. The block holds shared pointers to this object and to
// the context, so both outlive the wait.
void SorvSdk_v2::deliverQuickLoginEnd(const std::shared_ptr<SorvelCustomDataForV2>& ctx, std::string url, int32_t tag) {
  auto receiver = ctx->loginDelegate();
  // Tested before posting, so no block is queued for a receiver that does not take this callback.
  if (!receiver || !receiver->answers(M::quickLoginEnd_v2_tag)) return;
  auto self = shared_from_this();
  platform::MainQueue::queue()->async([self, ctx, url = std::move(url), tag] {
    // Asked for again because the receiver may be gone or replaced by the time the main queue gets
    // here.
    if (auto r = ctx->loginDelegate()) r->quickLoginEnd_v2(*self, url, tag);
  });
}

// Common frame of the two provider starts. It runs start on the queue, reports the tag it chose
// and prepares that tag's context for the callbacks.
int32_t SorvSdk_v2::providerStart(const Receiver& receiver, int32_t* tag,
                                  const std::function<int32_t(const Receiver&, int32_t*)>& start) {
  auto from = platform::DispatchQueue::currentShared();
  return runOnQueue([&] {
    // Stays negative when start takes no process, and is thereby the test for whether there is a
    // context to fill.
    int32_t chosen = -1;
    // The start call gets the default receiver when the caller gave none, while chooseReceiver
    // below is handed the caller's own argument and makes its choice from that.
    const Receiver chosenReceiver = receiver ? receiver : defaultDeleaget();
    const int32_t code = start(chosenReceiver, &chosen);
    if (chosen < 0) return code;  // no process was taken
    // Written only once a process is taken; otherwise the caller's variable keeps its old value. A
    // null tag is allowed.
    if (tag) *tag = chosen;
    if (auto ctx = context(chosen)) {
      // A start can take a process and still fail; the context is then marked idle, so a nonzero
      // code does not leave it busy.
      ctx->isInProcoess_v2 = code == 0 ? 1 : 0;
      ctx->setFromQueue(from);
      chooseReceiver(*ctx, receiver);
    }
    return code;
  });
}

// The provider was opened by a requester's URL; quickLoginActiveStart_v2 is the form where the
// caller names the target app and scheme itself.
int32_t SorvSdk_v2::quickLoginStart_v2(const std::string& url, const std::string& account,
                                       const std::optional<std::string>& sourceApplication, const Receiver& receiver,
                                       int32_t* tag) {
  return providerStart(receiver, tag, [&](const Receiver& r, int32_t* chosen) {
    return sdk_->quickLoginStart(url, account, sourceApplication, r, chosen);
  });
}

int32_t SorvSdk_v2::quickLoginActiveStart_v2(const std::string& account, uint32_t selfAppid, uint32_t selfSubAppid,
                                             uint32_t dstAppid, uint32_t dstSubAppid,
                                             const std::string& dstSourceApplication, const std::string& dstScheme,
                                             const Receiver& receiver, int32_t* tag) {
  return providerStart(receiver, tag, [&](const Receiver& r, int32_t* chosen) {
    return sdk_->quickLoginActiveStart(account, selfAppid, selfSubAppid, dstAppid, dstSubAppid, dstSourceApplication,
                                       dstScheme, r, chosen);
  });
}

// Turns a requester's URL into a cancel answer. A process is taken briefly to parse and hold the
// scheme, the cancel URL is posted through deliverQuickLoginEnd, and the process is given back
// before returning. It therefore sets neither the caller's queue nor a receiver on the context.
int32_t SorvSdk_v2::quickLoginCancelled_v2(const std::string& url, const Receiver& receiver, int32_t* tag) {
  return runOnQueue([&] {
    int32_t chosen = -1;
    const Receiver chosenReceiver = receiver ? receiver : defaultDeleaget();
    const int32_t code = sdk_->quickLoginCancelled(url, chosenReceiver, &chosen);
    if (chosen < 0) return code;
    if (tag) *tag = chosen;
    auto ctx = context(chosen);
    if (!ctx) return code;
    const auto dict = ctx->quickLoginDict();
    auto it = dict.find("scheme");
    // The URL is built while the scheme is at hand, before the process is reset. Without a scheme
    // entry an empty string goes in.
    deliverQuickLoginEnd(ctx, SorvQuickLogin::cancelUrl(it == dict.end() ? std::string() : it->second), chosen);
    ctx->isInProcoess_v2 = 0;
    // The process only carried the scheme: it goes back to the pool.
    if (auto process = sdk_->userLoginProcessManager().userLoginProcessByTag(chosen)) sdk_->resetProcess(*process);
    return code;
  });
}

bool SorvSdk_v2::canQuickLogin_v2(const std::string& scheme) {
  // runOnQueue carries an int32_t, so the bool travels as 1 or 0. Comparing with 1 makes any other
  // code, such as one for a block that did not run, count as false. quickLogin_v2 does the same.
  return runOnQueue([&] { return sdk_->canQuickLogin(scheme) ? 1 : 0; }) == 1;
}

// Uses queue_->sync directly because the result is a list and not a code. An empty optional means
// no list; a present but empty vector means a list without users.
std::optional<std::vector<std::shared_ptr<SorvUserInfo>>> SorvSdk_v2::readUserListFromPasteboard_v2() {
  std::optional<std::vector<std::shared_ptr<SorvUserInfo>>> list;
  if (queue_->sync([&] { list = sdk_->readUserListFromPasteboard(); }) != platform::SyncResult::Ok)
    SORV_LOG(1, "request not run");
  return list;
}

int32_t SorvSdk_v2::deleteUserFromPasteboard_v2(const std::string& account) {
  return runOnQueue([&] { return SorvSdk::deleteUserFromPasteboard(account); });
}

bool SorvSdk_v2::quickLogin_v2(uint32_t appid, uint32_t subAppid, const std::string& scheme, int32_t useApp) {
  return runOnQueue([&] { return sdk_->quickLogin(appid, subAppid, scheme, useApp) ? 1 : 0; }) == 1;
}

// Needs no state of this object, so it runs on the caller's thread without the queue, as does the
// method after it.
std::map<std::string, std::string> SorvSdk_v2::getQuickLoginAdUrl(const std::string& account,
                                                                  const std::string& bundleId) {
  return SorvQuickLogin::getQuickLoginAdUrl(account, bundleId);
}

int32_t SorvSdk_v2::getQuickLoginBuffInfo_Ruvav_v2(const std::string& base64, SorvUserInfo& info) {
  return SorvQuickLogin::getQuickLoginBuffInfo(base64, info);
}

int32_t SorvSdk_v2::quickLoginResult_v2(const std::string& url, int32_t* outAction, uint64_t* outUin) {
  // The out pointers are used inside the block and must stay valid until this call returns with
  // its code.
  return runOnQueue([&] { return sdk_->quickLoginResult(url, outAction, outUin); });
}

// Provider side, failure. A null errInfo only skips the first log line; the receiver is still
// told, with the result code.
void SorvSdk_v2::quickLoginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  if (errInfo)
    SORV_LOG(1, "quickLoginFailed result=%d, errCode=%u, info=%s, tag=%lu", result, errCode(errInfo),
             errText(errInfo).c_str(), static_cast<unsigned long>(tag));
  // Cleared before delivery, so the context is already idle when the callback is handed over.
  ctx->isInProcoess_v2 = 0;
  // The return value tells whether a receiver took the callback, and picks the log line
  // accordingly.
  if (deliverFirst(ctx,
                   {{M::quickLoginFailed_v2_tag, [result, errInfo, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                       r.quickLoginFailed_v2(s, result, errInfo, tag);
                     }}}))
    SORV_LOG(1, "quickLoginFailed_v2, rst=%d, code=%d, msg=%s", result, errCode(errInfo), errText(errInfo).c_str());
  else SORV_LOG(1, "need quickLoginFailed_v2.");
}

}  // namespace sorvel
