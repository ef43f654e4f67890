/*
 * Runs the bridge's slow work, fetching or uploading a link's preview picture and asking for
 * online status, as tasks that take turns. postOnMainThread queues internalMain, which claims the
 * single slot and calls main, or parks the task in the waiting list. The slot stays taken during
 * the asynchronous request until releaseSlot gives it back and posts the next waiting task. Each
 * way out of a task therefore has to reach releaseSlot, or those behind it do not start. The
 * preview tasks end by sending their message again, marked with the task.
 */
#include "bridges/messenger/JyApiTask.h"

#include <cmath>
#include <deque>

#include "bridges/messenger/JyApiDatastore.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/SystemLog.h"

namespace jyapi {
namespace {

// The task holding the slot, null when it is free. The pointer does not keep the task alive, so
// the destructors release the slot and no dead task's address stays in it.
std::atomic<const JyApiTask*> gPtrLastTask{nullptr};

// Tasks that found the slot taken, in the order they asked (main queue only).
std::deque<std::shared_ptr<JyApiTask>>& waiting() {
  static std::deque<std::shared_ptr<JyApiTask>> w;
  return w;
}

// 1024 * 1024 bytes, inclusive: a picture of exactly this size still passes.
constexpr size_t kMaxPreviewBytes = 1048576;

platform::Clock::Duration seconds(double s) {
  return std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

// ---- base ----

JyApiTask::~JyApiTask() { releaseSlot(); }

// The closure holds the task until its turn comes, so the caller may let go at once.
// shared_from_this needs a shared_ptr that already owns the task, which rules out a call from a
// constructor.
void JyApiTask::postOnMainThread() {
  auto self = shared_from_this();
  platform::MainQueue::queue()->async([self] { self->internalMain(); });
}

void JyApiTask::internalMain() {
  const JyApiTask* expected = nullptr;
  // Tests for a free slot and claims it in one step. A task that fails is parked with a strong
  // hold, since the list may be its only owner.
  if (gPtrLastTask.compare_exchange_strong(expected, this)) {
    main();
  } else {
    waiting().push_back(shared_from_this());
  }
}

// May be called repeatedly and by tasks that never ran: the swap succeeds only for the holder, and
// other calls return before touching the list. This lets both the finishing code and the
// destructors call it.
void JyApiTask::releaseSlot() {
  const JyApiTask* self = this;
  if (!gPtrLastTask.compare_exchange_strong(self, nullptr)) return;
  if (waiting().empty()) return;
  auto next = waiting().front();
  waiting().pop_front();
  // Posted, not run here, so the next main does not start inside the finishing task's callback or
  // destructor. The task still has to claim the slot in internalMain.
  next->postOnMainThread();
}

const JyApiTask* JyApiTask::runningTask() { return gPtrLastTask.load(); }
size_t JyApiTask::waitingCount() { return waiting().size(); }

void JyApiTask::resetForTesting() {
  // A parked task destroyed here calls releaseSlot, which stops at the swap because that task is
  // not the holder, so the list is not changed while it is being cleared.
  waiting().clear();
  gPtrLastTask.store(nullptr);
}

// ---- preview download ----

std::shared_ptr<JyApiTaskDownloadURLObjectPreviewData> JyApiTaskDownloadURLObjectPreviewData::make(
    std::shared_ptr<JyApiMessage> message) {
  auto t = std::shared_ptr<JyApiTaskDownloadURLObjectPreviewData>(new JyApiTaskDownloadURLObjectPreviewData());
  t->urlMsg = std::move(message);
  return t;
}

JyApiTaskDownloadURLObjectPreviewData::~JyApiTaskDownloadURLObjectPreviewData() {
  dropRequest();
  // Delayed calls are registered under this address, so they must be gone before another task can
  // reuse it.
  platform::DelayedCalls::cancelAll(this);
  releaseSlot();
}

void JyApiTaskDownloadURLObjectPreviewData::dropRequest() {
  if (!request) return;
  // The delegate is detached first, so that the cancel cannot call back into the task.
  request->setDelegate({});
  request->cancel();
  request.reset();
}

// Starts a GET and returns at once; reply, failure and timeout all meet in resendShareMessage.
// Without a link or a preview URL the slot is freed and no message is sent.
void JyApiTaskDownloadURLObjectPreviewData::main() {
  auto* link = urlMsg ? dynamic_cast<JyApiURLObject*>(urlMsg->object.get()) : nullptr;
  if (!link || !link->previewImageURL) {
    releaseSlot();
    return;
  }
  dropRequest();
  // The delegate is a member, so a strong capture in it would make the task own itself. What keeps
  // the task alive during the download is the strong self in the delayed call below.
  std::weak_ptr<JyApiTaskDownloadURLObjectPreviewData> weak =
      std::static_pointer_cast<JyApiTaskDownloadURLObjectPreviewData>(shared_from_this());
  delegate_ = std::make_shared<openplatform::VornexRequestDelegate>();
  delegate_->didLoadRawResponse = [weak](openplatform::VornexRequest&, const openplatform::Bytes& bytes) {
    auto self = weak.lock();
    if (!self || !self->urlMsg) return;
    auto* l = dynamic_cast<JyApiURLObject*>(self->urlMsg->object.get());
    // An oversized picture would make the second send refuse the share: it goes without preview.
    if (l && bytes.size() <= kMaxPreviewBytes && platform::isImageData(bytes)) l->previewImageData = bytes;
    self->resendShareMessage();
  };
  delegate_->didFailWithError = [weak](openplatform::VornexRequest&, const openplatform::RequestError&) {
    if (auto self = weak.lock()) self->resendShareMessage();
  };
  request = openplatform::VornexRequest::getRequestWithParams(std::nullopt, "GET", delegate_,
                                                              link->previewImageURL->absoluteString());
  request->connect();
  auto self = shared_from_this();
  platform::DelayedCalls::performAfter(this, seconds(kPreviewTimeoutSeconds), [self] {
    static_cast<JyApiTaskDownloadURLObjectPreviewData&>(*self).onTimeout();
  });
}

// A late picture does not stop the share: the request is dropped and the message goes out with
// whatever preview it already had.
void JyApiTaskDownloadURLObjectPreviewData::onTimeout() {
  dropRequest();
  resendShareMessage();
}

// Sends the message at most once. It is moved out before the send, so a second outcome finds
// urlMsg null and only cleans up.
void JyApiTaskDownloadURLObjectPreviewData::resendShareMessage() {
  auto self = shared_from_this();  // the send below may drop the last other hold
  if (urlMsg && dynamic_cast<JyApiURLObject*>(urlMsg->object.get())) {
    auto m = std::move(urlMsg);
    urlMsg.reset();
    // The mark must be in place when sendMessage gets the message. It is a weak reference, so the
    // message does not own the task.
    m->setAssociatedTask(self);
    JyApi::sendMessage(m);
  }
  urlMsg.reset();
  platform::DelayedCalls::cancelAll(this);
  releaseSlot();
}

// ---- preview upload (nothing makes it; kept for the thumbnail road) ----

std::shared_ptr<JyApiTaskUploadURLObjectPreviewData> JyApiTaskUploadURLObjectPreviewData::make(
    std::shared_ptr<JyApiMessage> message) {
  auto t = std::shared_ptr<JyApiTaskUploadURLObjectPreviewData>(new JyApiTaskUploadURLObjectPreviewData());
  t->urlMsg = std::move(message);
  return t;
}

// Posts a reduced copy of the preview and stores the address from the reply as previewImageURL
// before the message is sent again.
void JyApiTaskUploadURLObjectPreviewData::main() {
  auto* link = urlMsg ? dynamic_cast<JyApiURLObject*>(urlMsg->object.get()) : nullptr;
  if (!link || !link->previewImageData) {
    releaseSlot();
    return;
  }
  auto picture = platform::Image::fromData(*link->previewImageData);
  if (!picture) {
    // Bytes that do not decode as a picture are removed, so the resend does not carry them. The
    // resend is posted to run after main has returned, and its closure holds the task until then.
    link->previewImageData.reset();
    auto self = shared_from_this();
    platform::MainQueue::queue()->async(
        [self] { static_cast<JyApiTaskUploadURLObjectPreviewData&>(*self).resendShareMessage(); });
    return;
  }
  auto thumb = UIImageScaleSizeToFill(picture, 140, 140);
  auto jpeg = thumb ? thumb->jpegData(0.8) : std::nullopt;
  dropRequest();
  std::weak_ptr<JyApiTaskUploadURLObjectPreviewData> weak =
      std::static_pointer_cast<JyApiTaskUploadURLObjectPreviewData>(shared_from_this());
  delegate_ = std::make_shared<openplatform::VornexRequestDelegate>();
  delegate_->didLoad = [weak](openplatform::VornexRequest&, const std::optional<platform::Json>& reply,
                              const openplatform::Bytes&) {
    auto self = weak.lock();
    if (!self) return;
    auto* l = self->urlMsg ? dynamic_cast<JyApiURLObject*>(self->urlMsg->object.get()) : nullptr;
    const auto* o = reply ? reply->asObject() : nullptr;
    // Without a reply object this is a default iterator that must not be compared with end(); the
    // test of o comes earlier in the condition for that reason.
    auto result = o ? o->find("result") : decltype(o->end()){};
    if (l && o && result != o->end() && result->second.asObject()) {
      const auto& r = *result->second.asObject();
      if (auto url = r.find("url"); url != r.end() && url->second.asString())
        l->previewImageURL = platform::Url::parse(*url->second.asString());
    }
    self->resendShareMessage();
  };
  delegate_->didFailWithError = [weak](openplatform::VornexRequest&, const openplatform::RequestError&) {
    if (auto self = weak.lock()) self->resendShareMessage();
  };
  openplatform::Params params;
  // If scaling or encoding gave nothing, the field is posted empty.
  params.set("share_image", jpeg.value_or(openplatform::Bytes{}));
  request = openplatform::VornexRequest::getRequestWithParams(
      params, "POST", delegate_, JyApiSettings::current().uploadHost + "/jyconnectopen/upload_share_image");
  request->connect();
  auto self = shared_from_this();
  platform::DelayedCalls::performAfter(this, seconds(kPreviewTimeoutSeconds), [self] {
    static_cast<JyApiTaskUploadURLObjectPreviewData&>(*self).onTimeout();
  });
}

// ---- online status ----

std::shared_ptr<JyApiTaskGetJyUinOnlineStatues> JyApiTaskGetJyUinOnlineStatues::make(
    std::vector<std::string> uins, std::weak_ptr<JyApiInterfaceDelegate> d) {
  auto t = std::shared_ptr<JyApiTaskGetJyUinOnlineStatues>(new JyApiTaskGetJyUinOnlineStatues());
  t->JyUins = std::move(uins);
  t->delegate = std::move(d);
  return t;
}

JyApiTaskGetJyUinOnlineStatues::~JyApiTaskGetJyUinOnlineStatues() {
  if (connection) connection->cancel();
  releaseSlot();
}

void JyApiTaskGetJyUinOnlineStatues::main() {
  if (connection) connection->cancel();
  connection.reset();
  stringData.reset();
  platform::HttpClientRequest req;
  req.url = JyOpenApiUtility::urlStringWithJyUinsArray(JyUins);
  req.method = "GET";
  req.timeoutSeconds = 60;
  req.maxBodyBytes = kMaxReplyBytes;
  // The callbacks hold the task strongly, so it lives on even if the caller kept no reference.
  // Both endings reset connection, so task and connection do not keep each other alive.
  auto self = std::static_pointer_cast<JyApiTaskGetJyUinOnlineStatues>(shared_from_this());
  platform::HttpClientEvents events;
  events.didReceiveData = [self](std::vector<uint8_t> data) {
    if (!self->stringData) {
      self->stringData.emplace();
      self->stringData->reserve(2048);
    }
    self->stringData->insert(self->stringData->end(), data.begin(), data.end());
  };
  events.didFinishLoading = [self] { self->finished(); };
  // Partial data is discarded and the slot freed; the delegate is not called.
  events.didFailWithError = [self](const platform::UrlError&) {
    self->connection.reset();
    self->stringData.reset();
    self->releaseSlot();
  };
  connection = platform::HttpClient::start(std::move(req), std::move(events), nullptr);
}

void JyApiTaskGetJyUinOnlineStatues::finished() {
  connection.reset();
  // An empty body is no failure: the delegate still gets what dictionaryWithReturnString makes of
  // an empty text and the requested JyUins.
  const std::string text = stringData ? std::string(stringData->begin(), stringData->end()) : std::string();
  platform::systemLog("resultStr:" + text);
  const auto answer = JyOpenApiUtility::dictionaryWithReturnString(text, JyUins);
  if (auto d = delegate.lock(); d && d->isOnlineResponse) d->isOnlineResponse(answer);
  stringData.reset();
  releaseSlot();
}

// ---- scaler ----

std::optional<platform::Image> UIImageScaleSizeToFill(const std::optional<platform::Image>& image, float W, float H) {
  if (!image || image->empty() || W < 0 || H < 0) return std::nullopt;
  const double w = image->width(), h = image->height();
  // A picture that already fits is returned as it is; small ones are not enlarged.
  if (w <= W && h <= H) return image;
  // The shorter side sets the scale, and the longer one may overflow. For 300 by 200 into 140 by
  // 140, r is 140.01 / 200.01, about 0.700015. The added 0.01 lifts 200 * r to about 140.003, so
  // rounding down gives 140 and not 139.
  const float r = static_cast<float>(w < h ? (W + 0.01) / (w + 0.01) : (H + 0.01) / (h + 0.01));
  double newW = std::floor(w), newH = std::floor(h);
  if (r < 1) {
    newW = std::floor(r * std::floor(w));
    newH = std::floor(r * std::floor(h));
  }
  // Limits the canvas to the box: the scaled 210 by 140 becomes 140 by 140.
  const auto cw = static_cast<uint32_t>(std::min<double>(newW, W));
  const auto ch = static_cast<uint32_t>(std::min<double>(newH, H));
  // The picture keeps its full scaled size and is centred, so the overflow is cropped evenly: x
  // starts at (140 - 210) / 2 = -35. With r at 1 or more nothing is scaled: 100 by 300 gives a 100
  // by 140 canvas and a y offset of -80.
  const double dw = r < 1 ? w * r : w, dh = r < 1 ? h * r : h;
  return platform::Image::drawnInContext(cw, ch, *image, (cw - dw) / 2, (ch - dh) / 2, dw, dh);
}

}  // namespace jyapi
