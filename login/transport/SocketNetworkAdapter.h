#pragma once
// The one network endpoint of the login protocol engine and of the transfer transport: connect,
// write one packet, read exactly N bytes under a tag, disconnect. It is the front of two channels
// (SorvChannels.h): TCP over a socket, or HTTP, which emulates the stream with one POST per packet
// to "/cgi-bin/sorv_proxy_login": the packet is the request body and the response body is handed
// out in the lengths of the pending reads (HttpStreamEmulation). Which of the two is decided at
// every call by the server list's network type (0 TCP, else HTTP).
//
// Threads: the adapter's state lives on one serial queue: the owner's (setSocketDispatchQueue), or,
// until one is set, a private queue of its own; the socket, the HTTP events and the response timer
// all run there, and so do the delegate's calls. Calls made on that queue run in place; calls from
// another thread run synchronously on it, one by one, so an event may come between two of them.
// Over HTTP a write from another thread therefore expects its read in a later call: a reply that
// is arriving or has ended by then is served to that read (a reply that ends with no read pending
// fails with -375 only when the write was made on the queue, or, for a write from another thread,
// at that caller's next connect or write if it never read). perform() runs a sequence in one go.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "login/transport/HttpStreamEmulation.h"
#include "login/transport/PxrConnect.h"
#include "login/transport/SorvChannels.h"
#include "login/transport/SorvNetworkError.h"
#include "platform/dispatch/Dispatch.h"

namespace sorvel {

class RemortServerList;
class SocketNetworkAdapter;

// The adapter's delegate; every method is required. The first argument is the adapter.
class SocketNetworkAdapterProtocol {
 public:
  virtual ~SocketNetworkAdapterProtocol() = default;
  // `onSocket:didReadData:withTag:`: a read is satisfied with exactly the length asked.
  virtual void onSocket(SocketNetworkAdapter& sock, std::vector<uint8_t> data, int32_t tag) = 0;
  // `onSocket:didDisconnectWithError:`: the TCP connection ended with an error, which is every end
  // the server makes (a reset, or a clean close: the socket's kTcpClosedError); every HTTP failure.
  virtual void onSocket(SocketNetworkAdapter& sock, const SorvNetworkError& error) = 0;
  // `onSocketDidDisconnect:`: the TCP connection ended without error: the adapter's own disconnect.
  virtual void onSocketDidDisconnect(SocketNetworkAdapter& sock) = 0;
  // `onSocket:didConnectToHost:port:`: TCP connected; over HTTP when the response head arrives.
  virtual void onSocket(SocketNetworkAdapter& sock, const std::string& host, uint16_t port) = 0;
};

// The stream calls are virtual so that tests can stand a double in for the adapter (see
// SorvTransportServices.h); the library itself makes only this class.
class SocketNetworkAdapter : public std::enable_shared_from_this<SocketNetworkAdapter> {
 public:
  static constexpr const char* kLoginPath = kSorvLoginPath;
  static constexpr int kErrResponseTimeout = kSorvErrResponseTimeout;
  static constexpr int kErrStatusCode = kSorvErrStatusCode;
  static constexpr int kErrNoReadPending = HttpStreamEmulation::kErrNoReadPending;
  static constexpr int kErrShortBody = HttpStreamEmulation::kErrShortBody;
  static constexpr int kErrPxrNoReadPending = HttpStreamEmulation::kErrPxrNoReadPending;
  static constexpr int kErrPxrShortBody = HttpStreamEmulation::kErrPxrShortBody;
  // The protocol's frames are at most this long; a longer response body fails the exchange with
  // the HTTP client's DataLengthExceedsMaximum.
  static constexpr std::size_t kMaxResponseBytes = HttpStreamEmulation::kMaxResponseBytes;

  // `initWithDelegate:`: makes sure the platform information exists; the delegate is held weakly.
  // `serverList` is the list whose network type the calls follow (nullptr: the process-wide one).
  static std::shared_ptr<SocketNetworkAdapter> initWithDelegate(std::weak_ptr<SocketNetworkAdapterProtocol> delegate,
                                                                std::shared_ptr<RemortServerList> serverList = nullptr);
  virtual ~SocketNetworkAdapter();
  SocketNetworkAdapter(const SocketNetworkAdapter&) = delete;
  SocketNetworkAdapter& operator=(const SocketNetworkAdapter&) = delete;

  void setDelegate(std::weak_ptr<SocketNetworkAdapterProtocol> delegate);
  // nullptr: nothing happens. Else the socket, the HTTP events and the timer use it from now on.
  virtual void setSocketDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue);
  // TCP: the socket is connected. HTTP: an exchange is in flight.
  virtual bool isConnected();
  // TCP: the socket's connect. HTTP: prepares the exchange and answers true; nothing is sent. A host
  // that is no plain name or address (it could not stand in a URL unchanged) is refused.
  virtual bool connectToHost(const std::string& host, uint16_t port, double timeout, SorvNetworkError* error = nullptr);
  virtual void writeData(std::vector<uint8_t> data, double timeout, const std::optional<SorvParamDict>& param,
                         int32_t tag);
  // HTTP: served at once from the response buffer when it holds enough, else queued; the
  // time-out is not used.
  virtual void readDataToLength(uint32_t length, double timeout, int32_t tag);
  virtual void disconnect();
  // Runs `calls` on the adapter's queue (in place when already there), so no event of the adapter
  // comes between the calls it makes: connect, write and the read of the reply head, say.
  void perform(const std::function<void()>& calls);

  // Answers to the stand-alone HTTP channel.
  void pxrconnection(PxrConnect& connection, const std::string& host, uint16_t port,
                     const std::optional<SorvParamDict>& param);
  void pxrconnection(PxrConnect& connection, const std::vector<uint8_t>& data,
                     const std::optional<SorvParamDict>& param);
  void pxrconnection(PxrConnect& connection, const SorvNetworkError& error, const std::optional<SorvParamDict>& param);
  // The channel callbacks, wired to the three answers above.
  std::shared_ptr<PxrConnectProtocol> pxrDelegate();

  // For inspection (on the adapter's queue, or with it idle).
  std::size_t rspDataLength() const;
  std::size_t pendingReadCount() const;
  bool hasAdapterTimer() const;
  std::shared_ptr<platform::DispatchQueue> loginQueue() const { return loginQueue_; }

  struct Private {};
  SocketNetworkAdapter(Private, std::weak_ptr<SocketNetworkAdapterProtocol> delegate,
                       std::shared_ptr<RemortServerList> serverList);

 protected:
  // For test doubles: no channels, no queue, no platform information; every stream call must be
  // overridden.
  explicit SocketNetworkAdapter(std::weak_ptr<SocketNetworkAdapterProtocol> delegate = {});
  std::shared_ptr<SocketNetworkAdapterProtocol> delegate() const { return adapterDelegate_.lock(); }

 private:
  std::shared_ptr<platform::DispatchQueue> workQueue() const;
  // Runs `work` on the adapter's queue: in place when already there, else synchronously. Takes the
  // callable by reference, so a call made in place allocates nothing.
  template <typename F>
  void onQueue(F&& work) {
    runOnQueue(std::function<void()>(std::ref(work)));
  }
  void runOnQueue(const std::function<void()>& work);
  bool useTcp() const;
  // A channel's failure: everything is closed, then the delegate hears of it.
  void fail(const SorvNetworkError& error, SorvFailure from);

  std::shared_ptr<platform::DispatchQueue> loginQueue_;
  std::shared_ptr<platform::DispatchQueue> privateQueue_;
  std::weak_ptr<SocketNetworkAdapterProtocol> adapterDelegate_;
  std::shared_ptr<RemortServerList> serverList_;
  std::unique_ptr<SorvTcpChannel> tcp_;
  std::shared_ptr<SorvHttpChannel> http_;
  std::shared_ptr<PxrConnectProtocol> pxrDelegate_;
  bool holdsPlatformInfo_ = false;  // made by initWithDelegate, which started the platform information
};

}  // namespace sorvel
