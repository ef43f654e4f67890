/*
 * Runs a login exchange over either a TCP socket or one HTTP POST, and gives the delegate the same
 * socket-like events for both: connected, bytes for a tagged read, or an error. On HTTP the steps
 * are emulated: connectToHost only prepares a request, writeData sends it, the response head is
 * announced as the connect, and the body gathers in rspData_ until reads take it. A read the
 * buffer cannot yet fill waits in rspReadArray_ and is looked at when the response ends, so it
 * must be asked for before then. Answers from a stand-alone HTTP channel go through the same
 * buffer and read list. The calls and events that work on this state run on one work queue, mostly
 * through onQueue.
 */
#include "login/sdk/SocketNetworkAdapter.h"

#include <cctype>
#include <chrono>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/sdk/RemortServerList.h"
#include "login/sdk/SorvTransportSettings.h"

namespace sorvel {
namespace {

// Goes through a double-based duration, so a time-out such as 2.5 is not cut to whole seconds
// before the cast to the clock's own unit.
platform::Clock::Duration seconds(double s) {
  return std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(s));
}

// The time-out of an exchange when the caller gives none: the server list's own.
constexpr double kFallbackTimeout = 20;

}  // namespace

// Port 80 is the HTTP default and is left out; port 8080 gives ":8080" between host and path. The
// host is pasted in unescaped, so connectToHost checks it with SorvPlainHost first.
std::string SorvLoginUrl(const std::string& host, uint16_t httpPort) {
  std::string url = "http://" + host;
  if (httpPort != 80) url += ":" + std::to_string(httpPort);
  return url + SocketNetworkAdapter::kLoginPath;
}

// The host becomes part of a URL's text, so characters that would change how the URL is split,
// such as '/', '@', '?' or ':', are refused. This also refuses IPv6 literals and a host with its
// port attached.
bool SorvPlainHost(const std::string& host) {
  if (!SorvHostFits(host)) return false;
  // Read as unsigned char because std::isalnum is undefined for negative values other than EOF,
  // which bytes above 127 would give where char is signed.
  for (unsigned char c : host) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// A factory rather than a plain constructor, since the socket's callbacks need a weak pointer to
// the adapter and that exists only once a shared_ptr owns it. The socket starts on the private
// queue; setSocketDispatchQueue moves it later.
std::shared_ptr<SocketNetworkAdapter> SocketNetworkAdapter::initWithDelegate(
    std::weak_ptr<SocketNetworkAdapterProtocol> delegate, std::shared_ptr<RemortServerList> serverList) {
  // Paired with FreeSorvelPlatformInfo in the destructor; keep the two in step.
  InitSorvelPlatformInfo();
  // useTcp() uses the list without a null check, so a missing one is replaced here.
  if (!serverList) serverList = RemortServerList::shared();
  auto adapter = std::make_shared<SocketNetworkAdapter>(Private{}, std::move(delegate), std::move(serverList));
  // The socket's callbacks come back through a delegate that holds the adapter weakly.
  std::weak_ptr<SocketNetworkAdapter> weak = adapter;
  auto sd = std::make_shared<platform::TcpSocketDelegate>();
  sd->didConnect = [weak](const std::string& host, uint16_t port) {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate()) d->onSocket(*self, host, port);
  };
  sd->didRead = [weak](std::vector<uint8_t> data, long tag) {
    auto self = weak.lock();
    if (!self) return;
    // The tag was handed to the socket as an int32_t, so narrowing it back loses nothing.
    if (auto d = self->delegate()) d->onSocket(*self, std::move(data), static_cast<int32_t>(tag));
  };
  sd->didDisconnect = [weak](std::optional<platform::TcpSocketError> error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) {
      SORV_LOG(3, "socket disconnected: %s %d %s", error->domain.c_str(), error->code, error->localizedDescription.c_str());
    } else {
      SORV_LOG(3, "socket disconnected");
    }
    auto d = self->delegate();
    if (!d) return;
    // A close with an error and a close without one reach the delegate as different calls. The
    // HTTP path has no counterpart to the second: an exchange that ends well just serves its read.
    if (error) {
      d->onSocket(*self, SorvNetworkError::from(*error));
    } else {
      d->onSocketDidDisconnect(*self);
    }
  };
  adapter->socketDelegate_ = sd;
  adapter->tcpSocket_ = std::make_unique<platform::TcpSocket>(sd, adapter->privateQueue_);
  return adapter;
}

SocketNetworkAdapter::SocketNetworkAdapter(Private, std::weak_ptr<SocketNetworkAdapterProtocol> delegate,
                                           std::shared_ptr<RemortServerList> serverList)
    : privateQueue_(platform::DispatchQueue::create("com.sorvel.adapter")),
      adapterDelegate_(std::move(delegate)),
      serverList_(std::move(serverList)) {
  // Starting capacities, not limits: both vectors grow beyond them.
  rspData_.reserve(1000);
  rspReadArray_.reserve(2);
}

// The weak references held by the callbacks have expired by now, so an event still queued finds no
// adapter and returns.
SocketNetworkAdapter::~SocketNetworkAdapter() {
  dropTimer();
  if (httpRequest_) httpRequest_->cancel();
  httpRequest_.reset();
  tcpSocket_.reset();  // closes without announcing it
  FreeSorvelPlatformInfo();
}

std::shared_ptr<platform::DispatchQueue> SocketNetworkAdapter::workQueue() const {
  return loginQueue_ ? loginQueue_ : privateQueue_;
}

// Returns after the work has run, which is why callers may capture their locals by reference. Work
// already on the queue runs in place, since waiting there for the same queue would block it on
// itself.
void SocketNetworkAdapter::onQueue(const std::function<void()>& work) {
  // The delegate may let the adapter go from inside a call it gets here (a read served at once).
  auto keep = weak_from_this().lock();
  auto queue = workQueue();
  if (queue->isCurrent()) {
    work();
    return;
  }
  // When the queue refuses, callers return their starting values: connectToHost gives false with
  // its error left unset, and isConnected gives false.
  if (queue->sync(work) != platform::SyncResult::Ok) SORV_LOG(1, "adapter queue refused a call");
}

// Asked afresh by each operation and not remembered at connect, so an exchange stays on one path
// only while the list's network type stays the same. Type 0 is TCP, any other value HTTP.
bool SocketNetworkAdapter::useTcp() const { return serverList_->wNetworkType() == 0; }

void SocketNetworkAdapter::setDelegate(std::weak_ptr<SocketNetworkAdapterProtocol> delegate) {
  onQueue([&] { adapterDelegate_ = std::move(delegate); });
}

void SocketNetworkAdapter::setSocketDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  // A null queue is ignored, so this call cannot send the adapter back to its private queue.
  if (!queue) return;
  onQueue([&] {
    tcpSocket_->setDelegateQueue(queue);
    if (queue != loginQueue_ && adapterTimer_ && !timerArmed_) {
      // A prepared timer runs on the queue it was made for: make it again on the new one.
      dropTimer();
      makeTimer();
    }
    loginQueue_ = queue;
    SORV_LOG(3, "setSocketDispatchQueue.");
  });
}

// On HTTP this means that a request is in flight: false after connectToHost alone, true from
// writeData on, and false again once the response has finished, even if unread bytes remain in
// rspData_.
bool SocketNetworkAdapter::isConnected() {
  bool connected = false;
  onQueue([&] { connected = useTcp() ? tcpSocket_->isConnected() : httpRequest_ != nullptr; });
  return connected;
}

// Makes the timer without starting it. timerArmed_ stays false until writeData sets the deadline
// and resumes it, so preparing a request does not start the countdown.
void SocketNetworkAdapter::makeTimer() {
  adapterTimer_ = std::make_unique<platform::TimerSource>(workQueue());
  timerArmed_ = false;
  std::weak_ptr<SocketNetworkAdapter> weak = weak_from_this();
  adapterTimer_->setEventHandler([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Fires at most once: the handler cancels its timer before it fails the exchange.
    self->dropTimer();
    const std::string message = "HTTP Response Timeout";
    SORV_LOG(1, "%s", message.c_str());
    self->failExchange(SorvNetworkError::sdk(kErrResponseTimeout, message));
  });
}

// Also clears timerArmed_, so that the next timer made is resumed by writeData. Does nothing when
// there is no timer.
void SocketNetworkAdapter::dropTimer() {
  if (adapterTimer_) adapterTimer_->cancel();
  adapterTimer_.reset();
  timerArmed_ = false;
}

// On HTTP nothing is sent here and the time-out is not used: true means only that a request is
// ready, and the delegate hears of a connect when the response head arrives. `error` may be null
// and is written only on failure.
bool SocketNetworkAdapter::connectToHost(const std::string& host, uint16_t port, double timeout,
                                         SorvNetworkError* error) {
  bool ok = false;
  onQueue([&] {
    if (useTcp()) {
      platform::TcpSocketError e;
      ok = tcpSocket_->connect(host, port, timeout, &e);
      if (!ok && error) *error = SorvNetworkError::from(e);
      return;
    }
    if (!SorvPlainHost(host)) {
      SORV_LOG(1, "HTTP connect: host refused (%zu bytes)", host.size());
      if (error) *error = SorvNetworkError::from(platform::UrlError{platform::UrlError::BadUrl, "bad URL", std::nullopt});
      return;
    }
    // The port given is the TCP port of the list entry: HTTP always posts to the HTTP port.
    const uint16_t httpPort = SorvTransportSettings::current().httpPort;
    platform::HttpClientRequest request;
    request.url = SorvLoginUrl(host, httpPort);
    // The client is given the size limit because onHttpData appends chunks without a check of its
    // own.
    request.maxBodyBytes = kMaxResponseBytes;
    urlRequest_ = std::move(request);
    urlHost_ = host;
    // A timer left from an earlier exchange may be running already; a new one keeps its deadline
    // from ending this exchange.
    dropTimer();
    makeTimer();
    ok = true;
  });
  return ok;
}

// The tag matters on TCP only: on HTTP no event reports the write, and the response answers it.
void SocketNetworkAdapter::writeData(std::vector<uint8_t> data, double timeout, const std::optional<SorvParamDict>&,
                                     int32_t tag) {
  onQueue([&] {
    if (useTcp()) {
      SORV_LOG(3, "Send bin pkg");
      tcpSocket_->write(std::move(data), timeout, tag);
      return;
    }
    SORV_LOG(3, "Send HTTP pkg");
    // The timer is gone once an exchange has finished or been disconnected, while urlRequest_
    // stays, so a further write can post to the same host without a new connect.
    if (!adapterTimer_) {
      SORV_LOG(3, "Error Network Status. Init adapterTimer again.");
      makeTimer();
    }
    if (!urlRequest_) {
      failExchange(SorvNetworkError::from(platform::UrlError{platform::UrlError::BadUrl, "no request prepared", std::nullopt}));
      return;
    }
    // A time-out of 15 gives the adapter's timer 15 seconds and the client 30; zero or a negative
    // value gives 20 and 40.
    const double t = timeout > 0 ? timeout : kFallbackTimeout;
    // A copy, so the prepared request stays without a body for a later write.
    platform::HttpClientRequest request = *urlRequest_;
    request.body = std::move(data);
    // Twice the adapter's own time-out, so the adapter's timer ends a silent exchange first.
    request.timeoutSeconds = 2 * t;
    if (httpRequest_) httpRequest_->cancel();  // a stale exchange: its events are dropped
    // What is left of an earlier response (after a failure, say) must never answer this packet.
    rspData_.clear();

    std::weak_ptr<SocketNetworkAdapter> weak = weak_from_this();
    // Each event checks that its connection is still the adapter's exchange.
    auto holder = std::make_shared<std::shared_ptr<platform::HttpConnection>>();
    // The callbacks must exist before start() returns the connection they compare, so they share a
    // slot that is filled afterwards. An event that found the slot still empty would be dropped by
    // the handlers' null test.
    platform::HttpClientEvents events;
    events.didReceiveResponse = [weak, holder](const platform::UrlResponse& head) {
      if (auto self = weak.lock()) self->onHttpHead(*holder, head);
    };
    events.didReceiveData = [weak, holder](std::vector<uint8_t> chunk) {
      if (auto self = weak.lock()) self->onHttpData(*holder, std::move(chunk));
    };
    events.didFinishLoading = [weak, holder] {
      if (auto self = weak.lock()) self->onHttpFinished(*holder);
    };
    events.didFailWithError = [weak, holder](const platform::UrlError& e) {
      if (auto self = weak.lock()) self->onHttpFailed(*holder, e);
    };
    *holder = platform::HttpClient::start(std::move(request), std::move(events), workQueue());
    httpRequest_ = *holder;
    adapterTimer_->setTimer(seconds(t), seconds(t));
    // Only a new timer is resumed. A write that replaces a running exchange finds the timer armed
    // and just moves its deadline.
    if (!timerArmed_) {
      adapterTimer_->resume();
      timerArmed_ = true;
    }
  });
}

// On HTTP the time-out given here is not used; the timer set by writeData covers the whole
// exchange. If enough bytes are buffered, the delegate is called before this returns.
void SocketNetworkAdapter::readDataToLength(uint32_t length, double timeout, int32_t tag) {
  onQueue([&] {
    if (useTcp()) {
      tcpSocket_->readToLength(length, timeout, tag);
      return;
    }
    SORV_LOG(4, "tag: %ld want len: %d", static_cast<long>(tag), static_cast<int>(length));
    if (rspData_.size() >= length) {
      // The bytes leave the buffer before the delegate is called, because it may ask for its next
      // read from inside that call and must then see only the rest.
      std::vector<uint8_t> out(rspData_.begin(), rspData_.begin() + length);
      rspData_.erase(rspData_.begin(), rspData_.begin() + length);
      SORV_LOG(3, "Return data len=%d, leftDatalen=%d", static_cast<int>(length), static_cast<int>(rspData_.size()));
      if (auto d = delegate()) d->onSocket(*this, std::move(out), tag);
      return;
    }
    rspReadArray_.emplace_back(tag, length);
  });
}

// Closes both transports whatever the current network type, and drops waiting reads without
// answering them. rspData_ is kept here; the next HTTP write or response head clears it.
void SocketNetworkAdapter::disconnect() {
  onQueue([&] {
    dropTimer();
    SORV_LOG(3, "adapter disconnect");
    // A socket still connecting is closed too, so its late connect is not delivered.
    if (!tcpSocket_->isDisconnected()) tcpSocket_->disconnect();
    if (httpRequest_) {
      httpRequest_->cancel();  // never waits; no event of it runs after this
      httpRequest_.reset();
    }
    SORV_LOG(3, "adapter disconnect end");
    rspReadArray_.clear();
  });
}

// Groups several calls into one piece of work on the queue; the onQueue inside each of them then
// runs in place.
void SocketNetworkAdapter::perform(const std::function<void()>& calls) { onQueue(calls); }

// Disconnects before telling the delegate, so that a new connect made from inside the error
// callback is not torn down by the clean-up of the old exchange.
void SocketNetworkAdapter::failExchange(const SorvNetworkError& error) {
  SORV_LOG(2, "HTTP requestFailed");
  disconnect();
  if (auto d = delegate()) d->onSocket(*this, error);
}

void SocketNetworkAdapter::onHttpHead(const std::shared_ptr<platform::HttpConnection>& c,
                                      const platform::UrlResponse& head) {
  // Events of a replaced or cancelled connection end here, as they do in the other three HTTP
  // handlers.
  if (!c || c != httpRequest_) return;
  rspData_.clear();
  // The connect is announced before the status is judged, so a 404 reaches the delegate as a
  // connect followed by an error with kErrStatusCode.
  if (auto d = delegate()) d->onSocket(*this, urlHost_, SorvTransportSettings::current().httpPort);
  if (c != httpRequest_) return;  // the delegate ended the exchange
  if (head.statusCode < 200 || head.statusCode > 299) {
    const std::string message = SorvFormat("HTTP Response Status Code : %d Error", head.statusCode);
    SORV_LOG(1, "%s", message.c_str());
    failExchange(SorvNetworkError::sdk(kErrStatusCode, message));
  }
}

// Only gathers: a waiting read is not served here even when its length has been reached, but when
// the response finishes.
void SocketNetworkAdapter::onHttpData(const std::shared_ptr<platform::HttpConnection>& c, std::vector<uint8_t> data) {
  if (!c || c != httpRequest_) return;
  rspData_.insert(rspData_.end(), data.begin(), data.end());
}

// Returns the error instead of reporting it, because its two callers use different codes and fail
// in different ways. For a body of 10 bytes and a waiting read of 4, it delivers 4 and leaves 6; a
// read of 6 made inside that callback is then served by readDataToLength. When the body is too
// short the read stays listed until the caller's disconnect clears it.
std::optional<SorvNetworkError> SocketNetworkAdapter::serveFirstRead(int noReadCode, int shortCode) {
  if (rspReadArray_.empty()) {
    const std::string message = SorvFormat("status error. rspDatalen=%d, but rspReadArray=nil", static_cast<int>(rspData_.size()));
    SORV_LOG(1, "%s", message.c_str());
    return SorvNetworkError::sdk(noReadCode, message);
  }
  // Copies the entry, so tag and length stay valid after it is erased below.
  const auto [tag, length] = rspReadArray_.front();
  if (rspData_.size() < length) {
    const std::string message = SorvFormat("Do not have enough data, datalen=%d, readLen=%d",
                                           static_cast<int>(rspData_.size()), static_cast<int>(length));
    SORV_LOG(1, "%s", message.c_str());
    return SorvNetworkError::sdk(shortCode, message);
  }
  rspReadArray_.erase(rspReadArray_.begin());
  std::vector<uint8_t> out(rspData_.begin(), rspData_.begin() + length);
  rspData_.erase(rspData_.begin(), rspData_.begin() + length);
  // Only this read is served here; the caller's later reads are served from the rest at once.
  if (auto d = delegate()) d->onSocket(*this, std::move(out), tag);
  return std::nullopt;
}

void SocketNetworkAdapter::onHttpFinished(const std::shared_ptr<platform::HttpConnection>& c) {
  if (!c || c != httpRequest_) return;
  SORV_LOG(3, "HTTP requestFinished");
  // The timer and the connection are let go before the read is served, since the delegate may
  // start a new exchange from inside that call and clearing them later would end it.
  dropTimer();
  httpRequest_.reset();
  if (auto error = serveFirstRead(kErrNoReadPending, kErrShortBody)) failExchange(*error);
}

void SocketNetworkAdapter::onHttpFailed(const std::shared_ptr<platform::HttpConnection>& c,
                                        const platform::UrlError& error) {
  if (!c || c != httpRequest_) return;
  failExchange(SorvNetworkError::from(error));
}

// ----- Answers to the stand-alone HTTP channel

void SocketNetworkAdapter::pxrconnection(PxrConnect&, const std::string& host, uint16_t port,
                                         const std::optional<SorvParamDict>&) {
  onQueue([&] {
    if (!loginQueue_) SORV_LOG(1, "pxrconnection ERROR,  NULL == loginQueue");
    SORV_LOG(4, "didConnectToHost:");
    rspData_.clear();
    if (auto d = delegate()) d->onSocket(*this, host, port);
  });
}

// Each call must complete the first waiting read by itself, together with what is already
// buffered: with a read of 8 waiting and an empty buffer, 5 bytes fail the exchange with
// kErrPxrShortBody instead of waiting for more.
void SocketNetworkAdapter::pxrconnection(PxrConnect&, const std::vector<uint8_t>& data,
                                         const std::optional<SorvParamDict>&) {
  onQueue([&] {
    if (!loginQueue_) SORV_LOG(1, "pxrconnection ERROR,  NULL == loginQueue");
    SORV_LOG(4, "didReceiveData: data.len = %d", static_cast<int>(data.size()));
    std::optional<SorvNetworkError> error;
    // Checked before the bytes are added, so an oversized answer leaves the buffer as it was. A
    // total of exactly kMaxResponseBytes is accepted.
    if (rspData_.size() + data.size() > kMaxResponseBytes) {
      error = SorvNetworkError::from(
          platform::UrlError{platform::UrlError::DataLengthExceedsMaximum, "resource exceeds maximum size", std::nullopt});
    } else {
      rspData_.insert(rspData_.end(), data.begin(), data.end());
      error = serveFirstRead(kErrPxrNoReadPending, kErrPxrShortBody);
    }
    // The channel's failures are not the adapter's own HTTP exchange: no "HTTP requestFailed" line.
    if (!error) return;
    disconnect();
    if (auto d = delegate()) d->onSocket(*this, *error);
  });
}

void SocketNetworkAdapter::pxrconnection(PxrConnect&, const SorvNetworkError& error,
                                         const std::optional<SorvParamDict>&) {
  onQueue([&] {
    if (!loginQueue_) SORV_LOG(1, "pxrconnection ERROR,  NULL == loginQueue");
    SORV_LOG(2, "pxrconnection requestFailed");
    disconnect();
    if (auto d = delegate()) d->onSocket(*this, error);
  });
}

// Made on the first call and shared by later ones. The adapter owns this object, so its callbacks
// hold the adapter weakly; a strong reference would form a cycle and neither would be freed.
std::shared_ptr<PxrConnectProtocol> SocketNetworkAdapter::pxrDelegate() {
  if (pxrDelegate_) return pxrDelegate_;
  std::weak_ptr<SocketNetworkAdapter> weak = weak_from_this();
  auto p = std::make_shared<PxrConnectProtocol>();
  p->didConnectToHost = [weak](PxrConnect& c, const std::string& host, uint16_t port, const std::optional<SorvParamDict>& param) {
    if (auto self = weak.lock()) self->pxrconnection(c, host, port, param);
  };
  p->didReceiveData = [weak](PxrConnect& c, const std::vector<uint8_t>& data, const std::optional<SorvParamDict>& param) {
    if (auto self = weak.lock()) self->pxrconnection(c, data, param);
  };
  p->didFailWithError = [weak](PxrConnect& c, const SorvNetworkError& error, const std::optional<SorvParamDict>& param) {
    if (auto self = weak.lock()) self->pxrconnection(c, error, param);
  };
  pxrDelegate_ = p;
  return p;
}

}  // namespace sorvel
