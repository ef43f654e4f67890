#include "analytics/Kwd4YdzDispatcher.h"

#include <algorithm>

#include "analytics/Kwd4YdzConfig.h"
#include "analytics/KwdBuild.h"
#include "analytics/KwdConfig.h"
#include "analytics/KwdDispatcher.h"
#include "analytics/KwdHelper.h"
#include "platform/net/HttpClient.h"

namespace {

std::mutex gDispatcherMutex;
std::unique_ptr<Kwd4YdzDispatcher>& dispatcherSlot() {
  static auto* slot = new std::unique_ptr<Kwd4YdzDispatcher>();
  return *slot;
}

bool containsRc4(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("rc4") != std::string::npos;
}

}  // namespace

Kwd4YdzDispatcher& Kwd4YdzDispatcher::getInstance() {
  std::lock_guard guard(gDispatcherMutex);
  auto& slot = dispatcherSlot();
  if (!slot) slot = std::make_unique<Kwd4YdzDispatcher>();
  return *slot;
}

void Kwd4YdzDispatcher::resetForTesting() {
  std::unique_ptr<Kwd4YdzDispatcher> old;
  {
    std::lock_guard guard(gDispatcherMutex);
    old.swap(dispatcherSlot());
  }
}

Kwd4YdzDispatcher::Kwd4YdzDispatcher() : queue_(platform::DispatchQueue::create(kKwd4YdzBuild.dispatcherQueue)) {}

void Kwd4YdzDispatcher::setReplyHandler(ReplyHandler handler) {
  std::lock_guard guard(handlerMutex_);
  replyHandler_ = std::move(handler);
}

bool Kwd4YdzDispatcher::nsRequest(const std::string& batch, std::optional<std::vector<uint8_t>>* reply) {
  const Kwd4YdzConfig& config = Kwd4YdzConfig::getInstance();
  std::string encoding;
  auto payload = KwdDispatcher::framePayload(batch, &encoding);
  const std::string key = config.rc4Key();
  if (!payload || !KwdHelper::ChiperRC4(*payload, key)) return false;
  platform::HttpClientRequest request;
  request.url = config.reportUrl();
  request.method = "POST";
  request.timeoutSeconds = config.uploadTimeoutSeconds();
  request.headers = {{"Connection", "keep-alive"}, {"Content-Type", "json"}, {"Content-Encoding", encoding}};
  request.body = std::move(*payload);
  // A reply is a small configuration object: the full build's cap holds here too.
  request.maxBodyBytes = KwdConfig::getInstance().maxGunzipBytes();
  auto result = platform::HttpClient::sendSynchronous(request);
  if (reply) reply->reset();
  if (KwdDispatcher::deliveredPastReplyCap(result)) return true;
  if (result.error || !result.response || result.response->statusCode != 200) return false;
  if (result.data.empty()) return true;
  if (auto ce = platform::findHeader(result.response->headers, "Content-Encoding"); ce && containsRc4(*ce)) {
    KwdHelper::ChiperRC4(result.data, key);
  }
  if (reply) *reply = std::move(result.data);
  return true;
}

void Kwd4YdzDispatcher::send(std::vector<std::string> texts, std::function<void(bool)> callback) {
  if (texts.empty()) return;
  queue_->async([this, texts = std::move(texts), callback = std::move(callback)] {
    std::optional<std::vector<uint8_t>> reply;
    const bool delivered = nsRequest(KwdDispatcher::batchText(texts), &reply);
    if (callback) callback(delivered);
    if (!delivered || !reply) return;
    auto json = platform::Json::tryParse(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
    if (!json || !json->isObject()) return;
    ReplyHandler handler;
    {
      std::lock_guard guard(handlerMutex_);
      handler = replyHandler_;
    }
    if (handler) handler(*json);
  });
}
