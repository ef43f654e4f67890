// The callbacks from the main login object, delivered to the receiver of each request.
#include "login/sdk/SorvSdk_v2.h"

#include <algorithm>
#include <mutex>

#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/SorvSdk_v2Detail.h"
#include "platform/dispatch/Dispatch.h"

namespace sorvel {

using namespace sdk_v2_detail;

namespace {

using M = SorvCallbackProtocol_v2::Method;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Delivery

void SorvSdk_v2::deliver(const std::shared_ptr<SorvelCustomDataForV2>& ctx, Delivery call) {
  // The caller's queue was stored in the context when the request started. A request made from no
  // queue has none, so its callback runs on the run queue.
  auto queue = ctx->fromQueue();
  if (!queue) queue = queue_;
  // The block holds strong references to this object and the context, so both outlive the wait in
  // the queue even if the application drops the interface meanwhile. shared_from_this() needs an
  // object owned by a shared_ptr, which the factories ensure through make_shared.
  queue->async([self = shared_from_this(), ctx, call = std::move(call)] {
    // The receiver is looked up when the block runs, not when it is queued. One set in between
    // gets the call, and one that has gone away is skipped, while the settle below still follows.
    // The local shared_ptr keeps the receiver alive during the call.
    if (auto receiver = ctx->loginDelegate()) call(*receiver, *self);
    // What the reply stored goes to the disk only once the receiver has heard it and what it
    // queued in answer has run (the page's answer goes out on the main queue): the settle follows
    // behind them on this queue, then on the run queue. So nothing is flushed before the page
    // hears a sign-in, and whoever hears the callback, lets its queue run and then syncs with the
    // run queue finds the commit done.
    if (auto here = platform::DispatchQueue::currentShared()) {
      here->async([] { settleStoresSoon(); });
    } else {
      // With no current queue to line up behind, the settle is asked for directly after the
      // callback.
      settleStoresSoon();
    }
  });
}

// Tries the forms in list order, so callers put the most detailed one first and at most one is
// delivered. True means the call was queued, not that the receiver has heard it. False means there
// was no receiver or no matching form, and nothing was queued.
bool SorvSdk_v2::deliverFirst(const std::shared_ptr<SorvelCustomDataForV2>& ctx,
                              std::initializer_list<std::pair<M, Delivery>> forms) {
  auto receiver = ctx->loginDelegate();
  if (!receiver) return false;
  for (const auto& [method, call] : forms) {
    // The initializer list lives only for the caller's full expression, so deliver() takes the
    // chosen call by value and the queued block owns its own copy.
    if (receiver->answers(method)) {
      deliver(ctx, call);
      return true;
    }
  }
  return false;
}

// Ends a process with success. The password signature is left unnamed because no receiver form
// carries it. A tag without a context drops the callback before any state changes, and a failed
// app-group write is only logged, so the receiver still hears the sign-in.
void SorvSdk_v2::loginSuccessSig(std::vector<std::shared_ptr<MemSig>> sigs, std::shared_ptr<SorvUserInfo> info,
                                 std::optional<SorvBytes>, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  SORV_LOG(4, "%s", ctx->description().c_str());
  // The bookkeeping first: a receiver may start the next login from its callback.
  dwFailedCount_ = 0;
  // Kept with the sign-in's other writes: it reaches the suite with the commit after the callback.
  if (!sorvelPlatformInfo->writeExtensionShareSig()) SORV_LOG(1, "app-group copy write failed");
  // Cleared before anything is queued: the receiver's queue may run the callback at once, and a
  // tagless start made there would be refused with 6 if the default process still counted as in
  // flight.
  ctx->isInProcoess_v2 = 0;
  auto receiver = ctx->loginDelegate();
  // A receiver that answers both forms hears only the one with the tag. The older form gets the
  // same tickets and user info but cannot tell which process they belong to.
  if (receiver && receiver->answers(M::loginSuccessSig_v2_tag)) {
    SORV_LOG(3, "loginSuccessSig_v2 return and call, tag:%ld", static_cast<long>(tag));
    deliver(ctx,
            [sigs, info, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) { r.loginSuccessSig_v2(s, sigs, info, tag); });
  } else if (receiver && receiver->answers(M::loginSuccessSig_v2)) {
    SORV_LOG(3, "loginSuccessSig_v2 return and call(Old)");
    deliver(ctx, [sigs, info](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) { r.loginSuccessSig_v2(s, sigs, info); });
  } else {
    // Reached with no live receiver or with one that answers neither form. The process has still
    // ended: the failed count is 0 and the in-flight mark is gone.
    SORV_LOG(3, "loginSuccessSig_v2 return not call");
  }
}

void SorvSdk_v2::loginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  // The account is filled in before the delivery is queued, as the receiver gets this same shared
  // object. A null errInfo is allowed: it is passed on as null and logged as code 0 with the text
  // "(null)".
  if (errInfo) errInfo->setSErrorUserAccount(ctx->loginUserAccount());
  // The count belongs to the interface object, not to one process: failures on tags 1 and 2 make
  // it 2, and a success on either sets it back to 0.
  ++dwFailedCount_;
  ctx->isInProcoess_v2 = 0;
  auto receiver = ctx->loginDelegate();
  if (receiver && receiver->answers(M::loginFailed_v2_tag)) {
    SORV_LOG(1, "loginFailed_v2_1, rst=%d, code=%d, msg=%s, tag=%ld", result, errCode(errInfo),
             errText(errInfo).c_str(), static_cast<long>(tag));
    deliver(ctx, [result, errInfo, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
      r.loginFailed_v2(s, result, errInfo, tag);
    });
  } else if (receiver && receiver->answers(M::loginFailed_v2)) {
    SORV_LOG(1, "loginFailed_v2_2, rst=%d, code=%d, msg=%s", result, errCode(errInfo), errText(errInfo).c_str());
    deliver(ctx,
            [result, errInfo](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) { r.loginFailed_v2(s, result, errInfo); });
  }
}

void SorvSdk_v2::showPicture(SorvBytes picture, SorvWordingDict wording, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  // Three generations of the callback, richest first: tag and wording, wording only, picture only.
  // The in-flight mark is left alone because the login is not over; it goes on with
  // checkPictureAndLogin_v2 or refreshPictureData_v2.
  deliverFirst(
      ctx,
      {
          {M::showPicture_v2_tag,
           [picture, wording, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
             r.showPicture_v2(s, picture, wording, tag);
           }},
          {M::showPicture_v2_wording,
           [picture, wording](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) { r.showPicture_v2(s, picture, wording); }},
          {M::showPicture_v2, [picture](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) { r.showPicture_v2(s, picture); }},
      });
}

void SorvSdk_v2::showWebVerify(std::string url, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  // There is only a tag form, with no older one to fall back on. A receiver without it hears
  // nothing, and the log line is the only trace.
  if (!deliverFirst(ctx, {{M::showWebVerify_tag,
                           [url, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) { r.showWebVerify(s, url, tag); }}}))
    SORV_LOG(3, "need showWebVerify.");
}

void SorvSdk_v2::inputSmsCode(std::shared_ptr<SorvMbPhoneInfo> phone, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  // As in the SMS callbacks below, the first log line means the call was queued and the "need"
  // line that the receiver does not answer this form. The process stays in flight, waiting for the
  // code.
  if (deliverFirst(ctx, {{M::inputSmsCode_v2_tag, [phone, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                            r.inputSmsCode_v2(s, phone, tag);
                          }}}))
    SORV_LOG(3, "inputSmsCode_v2, tag:%ld.", static_cast<long>(tag));
  else SORV_LOG(3, "need inputSmsCode_v2.");
}

void SorvSdk_v2::inputSmsCodeError(std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  // A wrong code is not a failed login here: neither the failed count nor the in-flight mark
  // changes, so the process can take another code.
  if (deliverFirst(ctx, {{M::inputSmsCodeError_v2_tag, [errInfo, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                            r.inputSmsCodeError_v2(s, errInfo, tag);
                          }}}))
    SORV_LOG(3, "inputSmsCodeError_v2, tag:%ld.", static_cast<long>(tag));
  else SORV_LOG(3, "need inputSmsCodeError_v2.");
}

void SorvSdk_v2::inputSmsCodeBySmsVerifyLogin(uint16_t msgCount, uint16_t timeout, std::string msg, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  if (deliverFirst(ctx, {{M::inputSmsCodeBySmsVerifyLogin_V2_tag,
                          [msgCount, timeout, msg, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                            r.inputSmsCodeBySmsVerifyLogin_V2(s, msgCount, timeout, msg, tag);
                          }}}))
    SORV_LOG(3, "inputSmsCode_v2, tag:%ld.", static_cast<long>(tag));
  else SORV_LOG(3, "need inputSmsCodeBySmsVerifyLogin_v2.");
}

void SorvSdk_v2::inputSmsCodeErrorBySmsVerifyLogin(std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  if (deliverFirst(ctx, {{M::inputSmsCodeErrorBySmsVerifyLogin_V2_tag,
                          [errInfo, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                            r.inputSmsCodeErrorBySmsVerifyLogin_V2(s, errInfo, tag);
                          }}}))
    SORV_LOG(3, "inputSmsCodeError_v2, tag:%ld.", static_cast<long>(tag));
  else SORV_LOG(3, "need inputSmsCodeErrorBySmsVerifyLogin_v2.");
}

void SorvSdk_v2::SmsCodeSuccessBySmsVerifyLogin(int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  // An accepted code is an intermediate step, so the bookkeeping of a finished login is left to
  // the success or failure callback that ends the process.
  if (deliverFirst(ctx, {{M::SmsCodeSuccessBySmsVerifyLogin_V2_tag, [tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
                            r.SmsCodeSuccessBySmsVerifyLogin_V2(s, tag);
                          }}}))
    SORV_LOG(3, "SmsCodeSuccessBySmsVerifyLogin_V2, tag:%ld.", static_cast<long>(tag));
  else SORV_LOG(3, "need SmsCodeSuccessBySmsVerifyLogin_V2.");
}

void SorvSdk_v2::SmsVerifyLoginFailed(int32_t result, std::shared_ptr<SorvErrInfo> errInfo, int32_t tag) {
  auto ctx = context(tag);
  if (!ctx) return;
  // Shares the counter with loginFailed, so failures of both kinds add up until a loginSuccessSig
  // clears them. As there, the in-flight mark is cleared before the delivery is queued.
  ++dwFailedCount_;
  ctx->isInProcoess_v2 = 0;
  auto receiver = ctx->loginDelegate();
  if (receiver && receiver->answers(M::SmsVerifyLoginFailed_v2_tag)) {
    SORV_LOG(1, "SmsVerifyLoginFailed_v2, rst=%d, code=%d, msg=%s, tag=%ld", result, errCode(errInfo),
             errText(errInfo).c_str(), static_cast<long>(tag));
    deliver(ctx, [result, errInfo, tag](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
      r.SmsVerifyLoginFailed_v2(s, result, errInfo, tag);
    });
  } else if (receiver && receiver->answers(M::SmsVerifyLoginFailed_v2)) {
    SORV_LOG(1, "SmsVerifyLoginFailed_v2, rst=%d, code=%d, msg=%s", result, errCode(errInfo), errText(errInfo).c_str());
    deliver(ctx, [result, errInfo](SorvCallbackProtocol_v2& r, SorvSdk_v2& s) {
      r.SmsVerifyLoginFailed_v2(s, result, errInfo);
    });
  }
}

}  // namespace sorvel
