/*
 * Runs one request at a time and collects the reply in rspData_, handing it over whole once the
 * load finishes. sendData stores the delegate, cancels the request still held and starts a new
 * one, whose four event handlers get queue_ to run on. The response head empties the buffer, data
 * chunks append to it, and the end or an error calls the delegate.
 */
#include "login/transport/PxrConnect.h"

#include "login/core/SorvLog.h"
#include "login/transport/SorvChannels.h"
#include "login/transport/SorvTransportSettings.h"

namespace sorvel {

std::shared_ptr<PxrConnect> PxrConnect::init(std::shared_ptr<platform::DispatchQueue> queue) {
  return std::make_shared<PxrConnect>(std::move(queue));
}

PxrConnect::PxrConnect(std::shared_ptr<platform::DispatchQueue> queue)
    : queue_(queue ? std::move(queue) : platform::DispatchQueue::main()) {
  rspData_.reserve(1000);
}

PxrConnect::~PxrConnect() {
  if (httpRequest_) httpRequest_->cancel();
}

int PxrConnect::sendData(std::vector<uint8_t> data, double, const std::optional<SorvParamDict>&,
                         std::weak_ptr<PxrConnectProtocol> delegate) {
  pxrDelegate_ = std::move(delegate);
  const SorvTransportSettings settings = SorvTransportSettings::current();
  platform::HttpClientRequest request;
  request.url = SorvLoginUrl(settings.defaultHost.acHostName, settings.httpPort);
  request.body = std::move(data);
  request.maxBodyBytes = 0xFFFF;
  // Copied here because request itself is moved into the client below.
  urlRequest_ = request;
  if (httpRequest_) httpRequest_->cancel();

  const std::string host = settings.defaultHost.acHostName;
  const uint16_t port = settings.httpPort;
  // The handlers capture a weak pointer because httpRequest_ belongs to this object, and a strong
  // one could keep both alive for good. weak_from_this needs a shared_ptr owner, which init
  // supplies.
  std::weak_ptr<PxrConnect> weak = weak_from_this();
  platform::HttpClientEvents events;
  events.didReceiveResponse = [weak, host, port](const platform::UrlResponse&) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared at the response head and not in sendData, so rspData still shows the previous reply
    // until a new one begins.
    self->rspData_.clear();
    auto d = self->pxrDelegate_.lock();
    if (d && d->didConnectToHost) d->didConnectToHost(*self, host, port, std::nullopt);
  };
  events.didReceiveData = [weak](std::vector<uint8_t> chunk) {
    if (auto self = weak.lock()) self->rspData_.insert(self->rspData_.end(), chunk.begin(), chunk.end());
  };
  events.didFinishLoading = [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto d = self->pxrDelegate_.lock();
    if (d && d->didReceiveData) d->didReceiveData(*self, self->rspData_, std::nullopt);
  };
  events.didFailWithError = [weak](const platform::UrlError& error) {
    auto self = weak.lock();
    if (!self) return;
    auto d = self->pxrDelegate_.lock();
    if (d && d->didFailWithError) d->didFailWithError(*self, SorvNetworkError::from(error), std::nullopt);
  };
  httpRequest_ = platform::HttpClient::start(std::move(request), std::move(events), queue_);
  return 0;
}

void PxrConnect::cancel(int32_t tag) { SORV_LOG(3, "pxrconnection cancel tag: %d", tag); }

}  // namespace sorvel
