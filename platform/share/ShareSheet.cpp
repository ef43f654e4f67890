/*
 * Carries out direct shares to a target's handler and keeps the state of the share sheet. A direct
 * share checks the target, then its handler, and has the picture attachment load before the
 * handler runs, so the handler can read the bytes without waiting. An attachment goes once from
 * unfetched to fetched, through a blocking data() or a background load(); a failure counts as
 * fetched too and is not retried. The sheet is one optional record that a press, a cancel or a
 * newer sheet clears before any callback of it runs.
 */
#include "platform/share/ShareSheet.h"

#include "platform/net/Url.h"
#include "platform/net/UrlLoader.h"
#include "platform/net/UrlRequest.h"

namespace platform {
namespace {

std::unique_ptr<ShareService>& slot() {
  static std::unique_ptr<ShareService> s;
  return s;
}

}  // namespace

std::shared_ptr<ShareImageAttachment> ShareImageAttachment::withUrl(std::optional<std::string> url) {
  auto a = std::make_shared<ShareImageAttachment>();
  a->url_ = std::move(url);
  return a;
}

namespace {

// Missing text, text that does not parse and any other scheme all give nullopt, which the callers
// treat as a finished fetch without a picture.
std::optional<UrlRequest> imageRequest(const std::optional<std::string>& text) {
  const std::optional<Url> url = text ? Url::parse(*text) : std::nullopt;
  if (!url || (url->scheme() != "http" && url->scheme() != "https" && url->scheme() != "file")) return std::nullopt;
  return UrlRequest(*url, UrlCachePolicy::UseProtocolCachePolicy, ShareImageAttachment::kTimeoutSeconds);
}

std::optional<std::vector<uint8_t>> pictureOf(UrlLoadResult result) {
  // Exactly 4 MiB (4194304 bytes) still passes; one byte more gives no picture.
  if (result.error || result.data.empty() || result.data.size() > ShareImageAttachment::kMaxBytes) return std::nullopt;
  // No response, or a status of 0, passes, so a load without an HTTP status is judged by its bytes
  // alone; 200 to 299 pass, 304 or 404 do not.
  if (result.response && result.response->statusCode != 0 &&
      (result.response->statusCode < 200 || result.response->statusCode > 299)) {
    return std::nullopt;
  }
  return std::move(result.data);
}

}  // namespace

const std::optional<std::vector<uint8_t>>& ShareImageAttachment::data() {
  if (fetched_) return data_;
  if (loading_) loading_->cancel();  // a background fetch still running: fetched here instead
  loading_.reset();
  fetched_ = true;
  if (auto request = imageRequest(url_)) data_ = pictureOf(UrlLoader::sendSynchronousRequest(*request));
  // Callbacks queued by load() would be lost with the cancelled fetch, so they are posted from
  // here, to run outside this call.
  for (auto& ready : std::exchange(ready_, {})) DispatchQueue::main()->async(std::move(ready));
  return data_;
}

void ShareImageAttachment::load(std::function<void()> ready) {
  std::optional<UrlRequest> request;
  if (!fetched_) request = imageRequest(url_);
  // Already fetched, or no usable URL: `ready` runs before load() returns.
  if (!request) {
    fetched_ = true;
    if (ready) ready();
    return;
  }
  if (ready) ready_.push_back(std::move(ready));
  // A fetch under way serves later callers too: their callbacks wait in the same list.
  if (loading_) return;
  // Weak, because the attachment owns the connection and a strong capture could keep both alive in
  // a cycle.
  std::weak_ptr<ShareImageAttachment> weak = weak_from_this();
  loading_ = UrlLoader::load(std::move(*request), [weak](UrlLoadResult result) {
    auto self = weak.lock();
    // data() may have overtaken this fetch; its outcome stands.
    if (!self || self->fetched_) return;
    self->loading_.reset();
    self->fetched_ = true;
    self->data_ = pictureOf(std::move(result));
    // The state is settled first, so a callback that calls data() or load() gets its answer at
    // once. The list is emptied before the calls, so each callback runs once.
    for (auto& r : std::exchange(self->ready_, {})) r();
  });
}

ShareService& ShareService::shared() {
  if (!slot()) slot() = std::make_unique<ShareService>();
  return *slot();
}

// The new service has no handlers, presenter or sheet, and references taken from shared() earlier
// are dangling afterwards.
void ShareService::resetForTesting() { slot() = std::make_unique<ShareService>(); }

std::string ShareService::nameForType(int type) {
  switch (type) {
    case ShareTypeMicroblog: return "微博";
    case ShareTypeVornexMicroblog: return "Vornex微博";
    case ShareTypeSocialSpace: return "Morvi空间";
    case ShareTypeChatConversation: return "路莫好友";
    case ShareTypeChatTimeline: return "路莫朋友圈";
    case ShareTypeMessenger: return "Jy";
    default: return "";
  }
}

std::vector<int> ShareService::defaultOneKeyShareList() {
  return {ShareTypeMicroblog, ShareTypeVornexMicroblog, ShareTypeSocialSpace};
}

// An empty handler amounts to none: shareContent() then answers "not installed".
void ShareService::setShareHandler(int type, ShareHandler handler) { handlers_[type] = std::move(handler); }

void ShareService::shareContent(int type, const ShareContent& content, bool, ShareResult result) {
  auto report = [type, result](ShareResponseState state, const std::optional<ShareError>& error) {
    if (result) result(type, state, error, true);
  };
  // Checked before the handler, so a target that lacks both reports -22001, not -22003.
  if (!SharePackage::shared().target(type)) {
    report(ShareResponseStateFail, ShareError{kShareErrorNotConnected, "target not connected"});
    return;
  }
  auto it = handlers_.find(type);
  if (it == handlers_.end() || !it->second) {
    report(ShareResponseStateFail, ShareError{kShareErrorNotInstalled, "not installed"});
    return;
  }
  // A handler may answer more than once by mistake; only the first answer counts.
  auto once = std::make_shared<bool>(false);
  // The flag is shared because copies of `done` must count as one: after a Success through one
  // copy, a Fail through another is dropped.
  ShareDone done = [report, once](ShareResponseState state, std::optional<ShareError> error) {
    if (*once) return;
    *once = true;
    report(state, error);
  };
  if (!content.image) return it->second(content, std::move(done));
  // The picture is fetched first, off the main thread, so a slow picture server stalls nothing.
  ++*picturesLoading_;
  // Runs after a failed fetch as well, with the image's data() empty. The captured content keeps
  // the attachment alive until its callback list is emptied, and the counter is captured by
  // itself, so it outlives a replaced service.
  content.image->load([handler = it->second, content, done = std::move(done), loading = picturesLoading_] {
    --*loading;
    handler(content, done);
  });
}

void ShareService::showShareActionSheet(ShareContainer* container, std::vector<ShareSheetItem> items,
                                        std::shared_ptr<ShareContent> content, bool statusBarTips,
                                        ShareAuthOptions authOptions, ShareOptions shareOptions, ShareResult result) {
  // The replaced sheet's result hears Cancel before the new sheet is stored.
  cancelSheet();
  sheet_ = ShareSheet{std::move(items),       std::move(content),      container != nullptr, statusBarTips,
                      std::move(authOptions), std::move(shareOptions), std::move(result)};
  if (presenter_ && presenter_->present) presenter_->present(*sheet_);
}

void ShareService::withdraw() {
  if (presenter_ && presenter_->withdraw) presenter_->withdraw();
}

bool ShareService::pressSheetItem(std::size_t index) {
  if (!sheet_ || index >= sheet_->items.size()) return false;
  // Copied out, since the reset destroys the items; with the sheet already gone, the action may
  // show another one. The sheet's own result is not called on a press.
  std::function<void()> action = sheet_->items[index].action;
  sheet_.reset();
  withdraw();
  if (action) action();
  return true;
}

void ShareService::cancelSheet() {
  if (!sheet_) return;
  ShareResult result = std::move(sheet_->result);
  sheet_.reset();
  withdraw();
  // Type 0 stands for no chosen target.
  if (result) result(0, ShareResponseStateCancel, std::nullopt, true);
}

}  // namespace platform
