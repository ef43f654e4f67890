/*
 * Connects the TCP and HTTP channels to a single delegate. Stream calls pass through runOnQueue to
 * the serial queue, where connect, write and read ask useTcp afresh which channel to use. Events
 * travel the other way through the handlers built in initWithDelegate, which look up the adapter
 * and its current delegate at the moment of the event. Failures of either channel, and of the
 * stand-alone one, meet in fail, which settles whether to close before reporting.
 */
#include "login/transport/SocketNetworkAdapter.h"

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/transport/RemortServerList.h"

namespace sorvel {

std::shared_ptr<SocketNetworkAdapter> SocketNetworkAdapter::initWithDelegate(
    std::weak_ptr<SocketNetworkAdapterProtocol> delegate, std::shared_ptr<RemortServerList> serverList) {
  // Paired with FreeSorvelPlatformInfo in the destructor; holdsPlatformInfo_ limits that release
  // to adapters built here.
  InitSorvelPlatformInfo();
  if (!serverList) serverList = RemortServerList::shared();
  // The channels are made after the adapter and not in its constructor, because their handlers
  // need a weak pointer, which exists only once a shared_ptr owns the object.
  auto adapter = std::make_shared<SocketNetworkAdapter>(Private{}, std::move(delegate), std::move(serverList));
  // The channels' events come back through functions that hold the adapter weakly.
  std::weak_ptr<SocketNetworkAdapter> weak = adapter;
  SorvChannelEvents events;
  events.connected = [weak](const std::string& host, uint16_t port) {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate()) d->onSocket(*self, host, port);
  };
  events.read = [weak](std::vector<uint8_t> data, int32_t tag) {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate()) d->onSocket(*self, std::move(data), tag);
  };
  events.failed = [weak](const SorvNetworkError& error, SorvFailure from) {
    if (auto self = weak.lock()) self->fail(error, from);
  };
  events.disconnected = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate()) d->onSocketDidDisconnect(*self);
  };
  adapter->tcp_ = std::make_unique<SorvTcpChannel>(events, adapter->privateQueue_);
  // TCP is given a queue and must be told when it changes, while HTTP gets a function that looks
  // up the current queue, or nullptr once the adapter is gone.
  adapter->http_ = SorvHttpChannel::create(events, [weak] {
    auto self = weak.lock();
    return self ? self->workQueue() : nullptr;
  });
  return adapter;
}

SocketNetworkAdapter::SocketNetworkAdapter(Private, std::weak_ptr<SocketNetworkAdapterProtocol> delegate,
                                           std::shared_ptr<RemortServerList> serverList)
    : privateQueue_(platform::DispatchQueue::create("com.sorvel.adapter")),
      adapterDelegate_(std::move(delegate)),
      serverList_(std::move(serverList)),
      holdsPlatformInfo_(true) {}

SocketNetworkAdapter::SocketNetworkAdapter(std::weak_ptr<SocketNetworkAdapterProtocol> delegate)
    : adapterDelegate_(std::move(delegate)) {}

SocketNetworkAdapter::~SocketNetworkAdapter() {
  http_.reset();  // cancels its exchange
  tcp_.reset();   // closes without announcing it
  if (holdsPlatformInfo_) FreeSorvelPlatformInfo();
}

std::shared_ptr<platform::DispatchQueue> SocketNetworkAdapter::workQueue() const {
  return loginQueue_ ? loginQueue_ : privateQueue_;
}

void SocketNetworkAdapter::runOnQueue(const std::function<void()>& work) {
  // The delegate may let the adapter go from inside a call it gets here (a read served at once).
  auto keep = weak_from_this().lock();
  auto queue = workQueue();
  // A synchronous call onto the serial queue from itself would deadlock, so nested calls run in
  // place.
  if (queue->isCurrent()) {
    work();
    return;
  }
  // If the work did not run, the callers' result variables keep their initial value, so
  // isConnected and connectToHost answer false.
  if (queue->sync(work) != platform::SyncResult::Ok) SORV_LOG(1, "adapter queue refused a call");
}

bool SocketNetworkAdapter::useTcp() const { return serverList_->wNetworkType() == 0; }

void SocketNetworkAdapter::setDelegate(std::weak_ptr<SocketNetworkAdapterProtocol> delegate) {
  // Replaced on the queue because the event handlers read the pointer there.
  onQueue([&] { adapterDelegate_ = std::move(delegate); });
}

void SocketNetworkAdapter::setSocketDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  if (!queue) return;
  onQueue([&] {
    tcp_->setQueue(queue);
    // Taken before loginQueue_ changes, since workQueue would then answer the new queue. On the
    // first call before is privateQueue_; on a later one it is the queue set last.
    const auto before = workQueue();
    loginQueue_ = queue;
    http_->queueChanged(before, queue);
    SORV_LOG(3, "setSocketDispatchQueue.");
  });
}

bool SocketNetworkAdapter::isConnected() {
  bool connected = false;
  onQueue([&] { connected = useTcp() ? tcp_->isConnected() : http_->isOpen(); });
  return connected;
}

bool SocketNetworkAdapter::connectToHost(const std::string& host, uint16_t port, double timeout,
                                         SorvNetworkError* error) {
  bool ok = false;
  onQueue([&] {
    http_->failHeldEnd();  // a reply its caller never read ends before the next exchange
    // HTTP takes neither the port nor the time-out here, so those count for TCP only.
    ok = useTcp() ? tcp_->connect(host, port, timeout, error) : http_->prepare(host, error);
  });
  return ok;
}

void SocketNetworkAdapter::writeData(std::vector<uint8_t> data, double timeout, const std::optional<SorvParamDict>&,
                                     int32_t tag) {
  // A caller off the queue reads the reply in a call of its own, after this one.
  const bool readerFollows = !workQueue()->isCurrent();
  // readerFollows has to be settled before this hop: inside the work the queue is always the
  // current one, and the answer would be false for every caller.
  onQueue([&] {
    if (useTcp()) {
      tcp_->write(std::move(data), timeout, tag);
    } else {
      http_->send(std::move(data), timeout, readerFollows);
    }
  });
}

void SocketNetworkAdapter::readDataToLength(uint32_t length, double timeout, int32_t tag) {
  onQueue([&] {
    if (useTcp()) {
      tcp_->read(length, timeout, tag);
    } else {
      http_->read(length, tag);
    }
  });
}

void SocketNetworkAdapter::disconnect() {
  onQueue([&] {
    SORV_LOG(3, "adapter disconnect");
    // Both channels are closed, not just the one in use, because the network type may have been
    // switched since the connection was opened.
    tcp_->close();
    http_->close();
    SORV_LOG(3, "adapter disconnect end");
  });
}

// Calls made inside find the queue current and run in place. A write among them therefore counts
// as made on the queue, with readerFollows false.
void SocketNetworkAdapter::perform(const std::function<void()>& calls) { onQueue(calls); }

void SocketNetworkAdapter::fail(const SorvNetworkError& error, SorvFailure from) {
  if (from == SorvFailure::Exchange) SORV_LOG(2, "HTTP requestFailed");
  // A socket failure reports an already ended connection, so only the other two kinds close the
  // channels. Closing comes before the delegate call: the other way round, a connection the
  // delegate opened from its callback would be closed at once.
  if (from != SorvFailure::Socket) disconnect();
  if (auto d = delegate()) d->onSocket(*this, error);
}

std::size_t SocketNetworkAdapter::rspDataLength() const { return http_->bufferedBytes(); }
std::size_t SocketNetworkAdapter::pendingReadCount() const { return http_->pendingReads(); }
bool SocketNetworkAdapter::hasAdapterTimer() const { return http_->hasTimer(); }

// ----- Answers to the stand-alone HTTP channel

void SocketNetworkAdapter::pxrconnection(PxrConnect&, const std::string& host, uint16_t port,
                                         const std::optional<SorvParamDict>&) {
  onQueue([&] {
    // A missing login queue is only logged; the work goes on, on privateQueue_.
    if (!loginQueue_) SORV_LOG(1, "pxrconnection ERROR,  NULL == loginQueue");
    SORV_LOG(4, "didConnectToHost:");
    http_->channelConnected(host, port);
  });
}

void SocketNetworkAdapter::pxrconnection(PxrConnect&, const std::vector<uint8_t>& data,
                                         const std::optional<SorvParamDict>&) {
  onQueue([&] {
    if (!loginQueue_) SORV_LOG(1, "pxrconnection ERROR,  NULL == loginQueue");
    http_->channelData(data);
  });
}

void SocketNetworkAdapter::pxrconnection(PxrConnect&, const SorvNetworkError& error,
                                         const std::optional<SorvParamDict>&) {
  onQueue([&] {
    if (!loginQueue_) SORV_LOG(1, "pxrconnection ERROR,  NULL == loginQueue");
    SORV_LOG(2, "pxrconnection requestFailed");
    // Channel makes fail close both channels as for an HTTP exchange, but without that case's
    // trace line.
    fail(error, SorvFailure::Channel);
  });
}

std::shared_ptr<PxrConnectProtocol> SocketNetworkAdapter::pxrDelegate() {
  // Built once and kept, because PxrConnect holds its delegate weakly and the callbacks would
  // vanish when the caller dropped the result. As the adapter owns them, they capture it weakly to
  // avoid a cycle.
  if (pxrDelegate_) return pxrDelegate_;
  std::weak_ptr<SocketNetworkAdapter> weak = weak_from_this();
  auto p = std::make_shared<PxrConnectProtocol>();
  p->didConnectToHost = [weak](PxrConnect& c, const std::string& host, uint16_t port,
                               const std::optional<SorvParamDict>& param) {
    if (auto self = weak.lock()) self->pxrconnection(c, host, port, param);
  };
  p->didReceiveData = [weak](PxrConnect& c, const std::vector<uint8_t>& data,
                             const std::optional<SorvParamDict>& param) {
    if (auto self = weak.lock()) self->pxrconnection(c, data, param);
  };
  p->didFailWithError = [weak](PxrConnect& c, const SorvNetworkError& error,
                               const std::optional<SorvParamDict>& param) {
    if (auto self = weak.lock()) self->pxrconnection(c, error, param);
  };
  pxrDelegate_ = p;
  return p;
}

}  // namespace sorvel
