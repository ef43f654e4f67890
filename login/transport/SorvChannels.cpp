#include "login/transport/SorvChannels.h"

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <utility>

#include "login/core/SorvLog.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"

namespace sorvel {
namespace {

platform::Clock::Duration seconds(double s) {
  return std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(s));
}

// The time-out of an exchange when the caller gives none.
constexpr double kFallbackTimeout = 20;

bool isIpv6Address(const std::string& host) {
  in6_addr address{};
  return host.find(':') != std::string::npos && ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

std::string SorvLoginUrl(const std::string& host, uint16_t httpPort) {
  std::string url = "http://" + (isIpv6Address(host) ? "[" + host + "]" : host);
  if (httpPort != 80) url += ":" + std::to_string(httpPort);
  return url + kSorvLoginPath;
}

bool SorvPlainHost(const std::string& host) {
  if (!SorvHostFits(host)) return false;
  if (isIpv6Address(host)) return true;
  for (unsigned char c : host) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

std::optional<std::string> SorvServerHostRefusal(const std::string& host) {
  if (host.empty()) return "no host";
  if (!SorvHostFits(host)) {
    return "its host has " + std::to_string(host.size()) + " bytes, and a login server's host field holds at most " +
           std::to_string(ServerHost::kMaxHostBytes);
  }
  if (!SorvPlainHost(host)) return "its host is not a name or address an HTTP sign-in can post to";
  return std::nullopt;
}

// ----- TCP

SorvTcpChannel::SorvTcpChannel(SorvChannelEvents events, std::shared_ptr<platform::DispatchQueue> queue)
    : delegate_(std::make_shared<platform::TcpSocketDelegate>()) {
  delegate_->didConnect = [events](const std::string& host, uint16_t port) { events.connected(host, port); };
  delegate_->didRead = [events](std::vector<uint8_t> data, long tag) {
    events.read(std::move(data), static_cast<int32_t>(tag));
  };
  delegate_->didDisconnect = [events](std::optional<platform::TcpSocketError> error) {
    if (error) {
      SORV_LOG(3, "socket disconnected: %s %d %s", error->domain.c_str(), error->code,
               error->localizedDescription.c_str());
      events.failed(SorvNetworkError::from(*error), SorvFailure::Socket);
    } else {
      SORV_LOG(3, "socket disconnected");
      events.disconnected();
    }
  };
  socket_ = std::make_unique<platform::TcpSocket>(delegate_, std::move(queue));
  // The engine writes and reads on the adapter's queue: with the socket's I/O there too, a packet
  // and its reply cross no thread of their own.
  socket_->setIoOnDelegateQueue(true);
}

SorvTcpChannel::~SorvTcpChannel() = default;

void SorvTcpChannel::setQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  socket_->setDelegateQueue(std::move(queue));
}

bool SorvTcpChannel::isConnected() const { return socket_->isConnected(); }

bool SorvTcpChannel::connect(const std::string& host, uint16_t port, double timeout, SorvNetworkError* error) {
  platform::TcpSocketError e;
  const bool ok = socket_->connect(host, port, timeout, &e);
  if (!ok && error) *error = SorvNetworkError::from(e);
  return ok;
}

void SorvTcpChannel::write(std::vector<uint8_t> data, double timeout, int32_t tag) {
  SORV_LOG(3, "Send bin pkg");
  socket_->write(std::move(data), timeout, tag);
}

void SorvTcpChannel::read(uint32_t length, double timeout, int32_t tag) { socket_->readToLength(length, timeout, tag); }

void SorvTcpChannel::close() {
  if (!socket_->isDisconnected()) socket_->disconnect();
}

// ----- HTTP

std::shared_ptr<SorvHttpChannel> SorvHttpChannel::create(
    SorvChannelEvents events, std::function<std::shared_ptr<platform::DispatchQueue>()> queue) {
  return std::make_shared<SorvHttpChannel>(Private{}, std::move(events), std::move(queue));
}

SorvHttpChannel::SorvHttpChannel(Private, SorvChannelEvents events,
                                 std::function<std::shared_ptr<platform::DispatchQueue>()> queue)
    : events_(std::move(events)), queue_(std::move(queue)) {}

SorvHttpChannel::~SorvHttpChannel() {
  dropTimer();
  if (request_) request_->cancel();
}

void SorvHttpChannel::queueChanged(const std::shared_ptr<platform::DispatchQueue>& from,
                                   const std::shared_ptr<platform::DispatchQueue>& to) {
  if (from != to && timer_ && !timing_) {
    // A timer runs on the queue it was made for: unless it times an exchange, make it again on the new one.
    dropTimer();
    makeTimer();
  }
}

void SorvHttpChannel::makeTimer() {
  timer_ = std::make_unique<platform::TimerSource>(queue_());
  timerResumed_ = false;
  timerDue_.reset();
  timing_ = false;
  std::weak_ptr<SorvHttpChannel> weak = weak_from_this();
  timer_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->timerFired();
  });
}

// Exchanges follow one another faster than a clock entry is made and taken back, so the timer is
// not moved with each: it stays armed past the end of an exchange, and when it fires for a deadline
// that has moved on (a later exchange's, or none), it is armed again for that one, or left alone.
void SorvHttpChannel::timeExchange(double timeout) {
  auto clock = platform::currentClock();
  deadline_ = clock->now() + seconds(timeout);
  timing_ = true;
  if (timerDue_ && timerClock_ == clock && *timerDue_ <= deadline_) return;
  armTimer(std::move(clock), deadline_);
}

void SorvHttpChannel::armTimer(std::shared_ptr<platform::Clock> clock, platform::Clock::TimePoint due) {
  timer_->setTimer(due - clock->now());
  timerDue_ = due;
  timerClock_ = std::move(clock);
  if (!timerResumed_) {
    timer_->resume();
    timerResumed_ = true;
  }
}

void SorvHttpChannel::timerFired() {
  timerDue_.reset();
  if (!timing_) return;
  auto clock = platform::currentClock();
  if (clock == timerClock_ && clock->now() < deadline_) {
    armTimer(std::move(clock), deadline_);
    return;
  }
  // Fires at most once: the handler cancels its timer before it fails the exchange.
  dropTimer();
  const std::string message = "HTTP Response Timeout";
  SORV_LOG(1, "%s", message.c_str());
  fail(SorvNetworkError::sdk(kSorvErrResponseTimeout, message), SorvFailure::Exchange);
}

void SorvHttpChannel::dropTimer() {
  if (timer_) timer_->cancel();
  timer_.reset();
  timerResumed_ = false;
  timerDue_.reset();
  timerClock_.reset();
  timing_ = false;
}

bool SorvHttpChannel::prepare(const std::string& host, SorvNetworkError* error) {
  if (!SorvPlainHost(host)) {
    SORV_LOG(1, "HTTP connect: host refused (%zu bytes)", host.size());
    if (error) *error = SorvNetworkError::from(platform::UrlError{platform::UrlError::BadUrl, "bad URL", std::nullopt});
    return false;
  }
  // The port given is the TCP port of the list entry: HTTP always posts to the HTTP port.
  const uint16_t port = SorvTransportSettings::currentHttpPort();
  // The engine prepares before every packet, mostly for the server of the packet before.
  if (!prepared_ || host != host_ || port != httpPort_) {
    platform::HttpClientRequest request;
    request.url = SorvLoginUrl(host, port);
    request.maxBodyBytes = HttpStreamEmulation::kMaxResponseBytes;
    // One POST per packet: where the server keeps its connections, the next packet needs no connect.
    request.reuseConnection = true;
    prepared_ = std::move(request);
    host_ = host;
    httpPort_ = port;
  }
  // A timer that times no exchange serves as it is.
  if (!timer_ || timing_) {
    dropTimer();
    makeTimer();
  }
  return true;
}

void SorvHttpChannel::send(std::vector<uint8_t> data, double timeout, bool readerFollows) {
  SORV_LOG(3, "Send HTTP pkg");
  failHeldEnd();
  if (!timer_) {
    SORV_LOG(3, "Error Network Status. Init adapterTimer again.");
    makeTimer();
  }
  if (!prepared_) {
    fail(SorvNetworkError::from(platform::UrlError{platform::UrlError::BadUrl, "no request prepared", std::nullopt}),
         SorvFailure::Exchange);
    return;
  }
  const double t = timeout > 0 ? timeout : kFallbackTimeout;
  platform::HttpClientRequest request = *prepared_;
  request.body = std::move(data);
  // Twice the adapter's own time-out, so the adapter's timer ends a silent exchange first.
  request.timeoutSeconds = 2 * t;
  if (request_) request_->cancel();  // a stale exchange: its events are dropped
  stream_.beginExchange();
  readerFollows_ = readerFollows;

  ++exchangeId_;
  if (!exchangeEvents_) exchangeEvents_ = makeExchangeEvents();
  // The POST runs on the adapter's queue: its reply wakes that queue only, and the engine's next
  // packet leaves from there without a hand-off.
  auto queue = queue_();
  if (!client_ || client_->queue() != queue) client_ = std::make_unique<platform::HttpQueueClient>(std::move(queue));
  request_ = client_->start(std::move(request), exchangeEvents_);
  timeExchange(t);
}

void SorvHttpChannel::read(uint32_t length, int32_t tag) {
  SORV_LOG(4, "tag: %ld want len: %d", static_cast<long>(tag), static_cast<int>(length));
  const bool held = length > 0 && std::exchange(endHeld_, false);
  if (auto served = stream_.read(length, tag)) {
    SORV_LOG(3, "Return data len=%d, leftDatalen=%d", static_cast<int>(length),
             static_cast<int>(stream_.bufferedBytes()));
    events_.read(std::move(served->data), served->tag);
    return;
  }
  // The reader of a response that has ended already, and it is too short: -390. So is a later read
  // of a response that has ended (the rest of a reply whose body was cut short): nothing more comes
  // for it.
  if (held) {
    serve(HttpStreamEmulation::Codes::Adapter, SorvFailure::Exchange);
  } else if (const auto codes = stream_.endedWith()) {
    serve(*codes, *codes == HttpStreamEmulation::Codes::Adapter ? SorvFailure::Exchange : SorvFailure::Channel);
  }
}

void SorvHttpChannel::close() {
  endHeld_ = false;  // the caller ended the exchange itself
  dropTimer();
  if (request_) {
    request_->cancel();  // never waits; no event of it runs after this
    request_.reset();
  }
  stream_.dropReads();
}

void SorvHttpChannel::fail(const SorvNetworkError& error, SorvFailure from) { events_.failed(error, from); }

void SorvHttpChannel::failHeldEnd() {
  if (!std::exchange(endHeld_, false)) return;
  serve(HttpStreamEmulation::Codes::Adapter, SorvFailure::Exchange);
}

void SorvHttpChannel::serve(HttpStreamEmulation::Codes codes, SorvFailure from) {
  auto served = stream_.endOfResponse(codes);
  if (auto* error = std::get_if<SorvNetworkError>(&served)) {
    SORV_LOG(1, "%s", error->localizedDescription.c_str());
    fail(*error, from);
    return;
  }
  if (std::holds_alternative<std::monostate>(served)) {
    SORV_LOG(3, "response already read, leftDatalen=%d", static_cast<int>(stream_.bufferedBytes()));
    return;
  }
  // Only this read is served here; the caller's later reads are served from the rest at once.
  auto& read = std::get<HttpStreamEmulation::Read>(served);
  events_.read(std::move(read.data), read.tag);
}

// One set for every exchange: an exchange is cancelled before the next is sent (or the channel
// closes), and the client starts no event of a cancelled exchange, so whatever reports is the
// exchange in flight.
std::shared_ptr<const platform::HttpClientEvents> SorvHttpChannel::makeExchangeEvents() {
  std::weak_ptr<SorvHttpChannel> weak = weak_from_this();
  auto events = std::make_shared<platform::HttpClientEvents>();
  events->didReceiveResponse = [weak](const platform::UrlResponse& head) {
    if (auto self = weak.lock()) self->onHead(head);
  };
  events->didReceiveData = [weak](std::vector<uint8_t> chunk) {
    if (auto self = weak.lock()) self->onData(chunk);
  };
  events->didFinishLoading = [weak] {
    if (auto self = weak.lock()) self->onFinished();
  };
  events->didFailWithError = [weak](const platform::UrlError& e) {
    if (auto self = weak.lock()) self->onFailed(e);
  };
  return events;
}

void SorvHttpChannel::onHead(const platform::UrlResponse& head) {
  if (!request_) return;
  const uint64_t id = exchangeId_;
  stream_.beginExchange();
  events_.connected(host_, httpPort_);
  if (!request_ || id != exchangeId_) return;  // the delegate ended the exchange
  if (head.statusCode < 200 || head.statusCode > 299) {
    const std::string message = SorvFormat("HTTP Response Status Code : %d Error", head.statusCode);
    SORV_LOG(1, "%s", message.c_str());
    fail(SorvNetworkError::sdk(kSorvErrStatusCode, message), SorvFailure::Exchange);
  }
}

void SorvHttpChannel::onData(const std::vector<uint8_t>& data) {
  if (!request_) return;
  if (auto error = stream_.append(data)) fail(*error, SorvFailure::Exchange);
}

void SorvHttpChannel::onFinished() {
  if (!request_) return;
  SORV_LOG(3, "HTTP requestFinished");
  timing_ = false;
  request_.reset();
  if (readerFollows_ && stream_.pendingReads() == 0 && !stream_.readFromResponse()) {
    // The writer was off the adapter's queue: its read is a call of its own, still to come.
    endHeld_ = true;
    SORV_LOG(3, "HTTP response held for the coming read, rspDatalen=%d", static_cast<int>(stream_.bufferedBytes()));
    return;
  }
  serve(HttpStreamEmulation::Codes::Adapter, SorvFailure::Exchange);
}

void SorvHttpChannel::onFailed(const platform::UrlError& error) {
  if (!request_) return;
  fail(SorvNetworkError::from(error), SorvFailure::Exchange);
}

void SorvHttpChannel::channelConnected(const std::string& host, uint16_t port) {
  stream_.beginExchange();
  events_.connected(host, port);
}

void SorvHttpChannel::channelData(const std::vector<uint8_t>& data) {
  SORV_LOG(4, "didReceiveData: data.len = %d", static_cast<int>(data.size()));
  if (auto error = stream_.append(data)) {
    fail(*error, SorvFailure::Channel);
    return;
  }
  serve(HttpStreamEmulation::Codes::Channel, SorvFailure::Channel);
}

}  // namespace sorvel
