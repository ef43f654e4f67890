#pragma once
// The two transports behind SocketNetworkAdapter, side by side: a TCP channel over the platform
// socket, and an HTTP channel that emulates the stream with one POST per packet (the bookkeeping is
// HttpStreamEmulation's). Both run on the adapter's queue and report through the same events; the
// adapter picks one per call and turns the events into its delegate's calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/transport/HttpStreamEmulation.h"
#include "login/transport/SorvNetworkError.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/HttpClient.h"
#include "platform/net/TcpSocket.h"

namespace sorvel {

inline constexpr const char* kSorvLoginPath = "/cgi-bin/sorv_proxy_login";
inline constexpr int kSorvErrResponseTimeout = -288;
inline constexpr int kSorvErrStatusCode = -310;

// "http://<host>[:<port> unless 80]/cgi-bin/sorv_proxy_login", an IPv6 host in brackets.
std::string SorvLoginUrl(const std::string& host, uint16_t httpPort);
// A host that can stand in a URL: letters, digits, '.', '-' and '_', or an IPv6 address (written
// without brackets, as a socket takes it), within its field.
bool SorvPlainHost(const std::string& host);
// Why the transport cannot take `host` as the one login server (setHostType): longer than a host
// field holds, which the server list refuses, or not one the HTTP channel can post to, which it
// refuses when a sign-in moves to HTTP; none when both take it. The app asks this of the server it
// is given before it hands it over.
std::optional<std::string> SorvServerHostRefusal(const std::string& host);

// Where a failure comes from decides what the adapter does with it.
enum class SorvFailure {
  Socket,    // the TCP connection ended with an error: it is closed already
  Exchange,  // the HTTP channel's own POST: "HTTP requestFailed", everything closed
  Channel,   // the stand-alone channel's answers: everything closed, no line of the exchange's
};

struct SorvChannelEvents {
  // TCP connected; over HTTP when a response head arrives (or the stand-alone channel connects).
  std::function<void(const std::string& host, uint16_t port)> connected;
  // A read satisfied with exactly the length asked.
  std::function<void(std::vector<uint8_t> data, int32_t tag)> read;
  std::function<void(const SorvNetworkError& error, SorvFailure from)> failed;
  // The TCP connection ended without error: closed by the channel itself (an end the server makes
  // is a failure, from the socket).
  std::function<void()> disconnected;
};

class SorvTcpChannel {
 public:
  SorvTcpChannel(SorvChannelEvents events, std::shared_ptr<platform::DispatchQueue> queue);
  ~SorvTcpChannel();  // closes without announcing it

  void setQueue(std::shared_ptr<platform::DispatchQueue> queue);
  bool isConnected() const;
  [[nodiscard]] bool connect(const std::string& host, uint16_t port, double timeout, SorvNetworkError* error);
  void write(std::vector<uint8_t> data, double timeout, int32_t tag);
  void read(uint32_t length, double timeout, int32_t tag);
  // A socket still connecting is closed too, so its late connect is not delivered.
  void close();

 private:
  std::shared_ptr<platform::TcpSocketDelegate> delegate_;
  std::unique_ptr<platform::TcpSocket> socket_;
};

class SorvHttpChannel : public std::enable_shared_from_this<SorvHttpChannel> {
 public:
  // `queue` gives the adapter's queue at the moment of asking: exchanges and the timer run there.
  static std::shared_ptr<SorvHttpChannel> create(SorvChannelEvents events,
                                                 std::function<std::shared_ptr<platform::DispatchQueue>()> queue);
  ~SorvHttpChannel();

  // The adapter's queue changed: a prepared timer is made again for it.
  void queueChanged(const std::shared_ptr<platform::DispatchQueue>& from,
                    const std::shared_ptr<platform::DispatchQueue>& to);
  // An exchange is in flight.
  bool isOpen() const { return request_ != nullptr; }
  // Prepares the POST to `host` (nothing is sent). A host that is no plain name or address is refused.
  [[nodiscard]] bool prepare(const std::string& host, SorvNetworkError* error);
  // Posts one packet; its response answers the reads. `readerFollows`: the caller asks for the
  // reply in a later call of its own (it is off the adapter's queue), so a response that ends
  // before that read is held for it instead of failing with -375 at once.
  void send(std::vector<uint8_t> data, double timeout, bool readerFollows = false);
  void read(uint32_t length, int32_t tag);
  // Cancels the exchange (never waits; no event of it comes after) and drops the waiting reads.
  void close();
  // A held response nobody read ends now with -375, before the caller's next exchange.
  void failHeldEnd();

  // The stand-alone channel's answers (PxrConnect), fed through the same emulation.
  void channelConnected(const std::string& host, uint16_t port);
  void channelData(const std::vector<uint8_t>& data);

  std::size_t bufferedBytes() const { return stream_.bufferedBytes(); }
  std::size_t pendingReads() const { return stream_.pendingReads(); }
  bool hasTimer() const { return timer_ != nullptr; }

  struct Private {};
  SorvHttpChannel(Private, SorvChannelEvents events, std::function<std::shared_ptr<platform::DispatchQueue>()> queue);

 private:
  void makeTimer();
  void dropTimer();
  void timeExchange(double timeout);
  void armTimer(std::shared_ptr<platform::Clock> clock, platform::Clock::TimePoint due);
  void timerFired();
  void fail(const SorvNetworkError& error, SorvFailure from);
  void serve(HttpStreamEmulation::Codes codes, SorvFailure from);
  std::shared_ptr<const platform::HttpClientEvents> makeExchangeEvents();
  void onHead(const platform::UrlResponse& head);
  void onData(const std::vector<uint8_t>& data);
  void onFinished();
  void onFailed(const platform::UrlError& error);

  SorvChannelEvents events_;
  std::function<std::shared_ptr<platform::DispatchQueue>()> queue_;
  std::optional<platform::HttpClientRequest> prepared_;
  std::string host_;
  uint16_t httpPort_ = 80;  // the port the prepared POST goes to
  std::shared_ptr<platform::HttpConnection> request_;
  uint64_t exchangeId_ = 0;  // counts the exchanges sent
  std::shared_ptr<const platform::HttpClientEvents> exchangeEvents_;
  // Runs the exchanges on the adapter's queue itself; made again when that queue changes.
  std::unique_ptr<platform::HttpQueueClient> client_;
  HttpStreamEmulation stream_;
  std::unique_ptr<platform::TimerSource> timer_;
  bool timerResumed_ = false;
  bool timing_ = false;  // the timer times the exchange in flight, due at deadline_
  platform::Clock::TimePoint deadline_{};
  // When the timer fires, on which clock; none once it fired or before it was armed.
  std::optional<platform::Clock::TimePoint> timerDue_;
  std::shared_ptr<platform::Clock> timerClock_;
  bool readerFollows_ = false;  // the current exchange's writer reads in a later call
  bool endHeld_ = false;        // its response ended before that read came
};

}  // namespace sorvel
