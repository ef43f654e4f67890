#pragma once
// An asynchronous TCP client socket: connect with a time-out, write with a time-out and a tag, read
// exactly N bytes with a time-out and a tag, disconnect. The socket's reads and writes run on one
// queue's thread: a queue of the socket's own, or the delegate's queue (setIoOnDelegateQueue). Its
// delegate's callbacks run on a chosen queue (the main queue unless set otherwise), never from
// inside a call to the socket: they are posted there, except that with the I/O on the delegate's
// queue a read served by bytes just received is handed over by the item that took them in, while
// no event of the socket's waits on the queue. A callback that throws fails as a queue item does:
// logged, and the socket and the queue go on. A write the system takes at once, or a read that bytes
// already received cover, is done on the calling thread, to spare a reply two thread switches (the
// rest of a write taken in part goes out on the socket's thread); the order of events is the same
// either way, and no didRead of bytes received after a write began reaches the delegate ahead of
// that write's didWrite.
//
// Reads and writes may be queued while connecting; each queue is served in order. A time-out or a
// failure closes the socket and ends in one didDisconnect with the error. Only the owner's own
// disconnect() is clean (didDisconnect without error). A connection the peer ends is an error, with
// or without a read or write waiting: a reset is the system's ECONNRESET (also when a send met it
// first, which leaves only the end of the stream to read), and a clean close is kTcpClosedError,
// announced after the bytes received before it have been read, or at once when a read asks for more
// than they are. So whoever waits on the connection hears of its end as a failure; with nothing
// waiting it is the same error, since a read or write asked meanwhile (ignored once the socket is
// closed) may not have reached the socket's thread yet. After connect() or disconnect() is called,
// no event of what came before is delivered, except the didDisconnect that disconnect() itself
// announces.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace platform {

struct TcpSocketError {
  std::string domain;
  int code = 0;
  std::string localizedDescription;
};

// The socket's own failures.
inline constexpr const char* kTcpSocketErrorDomain = "TcpSocketErrorDomain";
// Errors of the system's socket calls, numbered as the phone system numbers them where callers test
// the number (host and network unreachable); other numbers are Linux's.
inline constexpr const char* kTcpPosixErrorDomain = "PosixErrorDomain";
// Name look-up failures (getaddrinfo codes).
inline constexpr const char* kTcpNetdbErrorDomain = "NetdbErrorDomain";

enum TcpSocketErrorCode : int {
  kTcpBadParamError = 1,
  kTcpConnectTimeoutError = 3,
  kTcpReadTimeoutError = 4,
  kTcpWriteTimeoutError = 5,
  kTcpClosedError = 7,  // the peer closed the connection ("Socket closed by remote peer")
};

inline constexpr int kTcpHostUnreachable = 65;     // Linux EHOSTUNREACH (113)
inline constexpr int kTcpNetworkUnreachable = 51;  // Linux ENETUNREACH (101)

// The error a Linux errno value becomes.
TcpSocketError tcpPosixError(int linuxErrno);

// Callbacks; an empty slot is one the delegate does not want. Whether there is a delegate with the
// slot is looked at when the event happens (nothing is queued for it otherwise) and again when it
// is delivered.
struct TcpSocketDelegate {
  // The connected peer's address text and port.
  std::function<void(const std::string& host, uint16_t port)> didConnect;
  std::function<void(std::vector<uint8_t> data, long tag)> didRead;
  std::function<void(long tag)> didWrite;
  // nullopt: closed by disconnect(), and only then; an end the peer made carries its error.
  std::function<void(std::optional<TcpSocketError> error)> didDisconnect;
};

class TcpSocket {
 public:
  // The delegate is held weakly; nullptr for the queue means the main queue.
  explicit TcpSocket(std::weak_ptr<TcpSocketDelegate> delegate = {},
                     std::shared_ptr<DispatchQueue> delegateQueue = nullptr);
  // Closes without announcing it: no callback starts afterwards (one already running finishes).
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  void setDelegate(std::weak_ptr<TcpSocketDelegate> delegate);
  // nullptr is ignored.
  void setDelegateQueue(std::shared_ptr<DispatchQueue> queue);
  std::shared_ptr<DispatchQueue> delegateQueue() const;
  // The socket's reads and writes run on the delegate queue's own thread instead of a thread of
  // the socket's own, when the delegate queue at the first connect is a serial queue (not main):
  // an exchange made from that queue then needs no thread switch at all. Its completions are then
  // items of that queue. Decided at the first connect, for good.
  void setIoOnDelegateQueue(bool on);

  // Starts connecting; false (with `error` filled when given) when already connecting or
  // connected, or for an empty host. A time-out <= 0 means none.
  bool connect(const std::string& host, uint16_t port, double timeoutSeconds, TcpSocketError* error = nullptr);
  // Queues a write; a time-out <= 0 means none. Ignored when neither connecting nor connected.
  void write(std::vector<uint8_t> data, double timeoutSeconds, long tag);
  // Queues a read of exactly `length` bytes (> 0); a time-out <= 0 means none.
  void readToLength(std::size_t length, double timeoutSeconds, long tag);
  // Closes at once; a socket that was connecting or connected announces didDisconnect(nullopt).
  void disconnect();

  bool isConnected() const;
  bool isDisconnected() const;

  // Called on the caller's thread between a read being counted as given to the socket's thread and
  // its hand-over there, where another thread's turn can fall; nullptr for none.
  static void setReadHandOverHookForTesting(void (*hook)(long tag));
  // Where a test can hold one thread while another runs ahead: on the caller's thread right after a
  // send made there returned (before its didWrite is posted), and on the socket's thread right after
  // received bytes joined the inbox (before the reads they serve are handed over) and once those
  // reads are handed over or their events made, for the connection current then (a socket gone
  // before the hook was set never calls it); nullptr for none.
  enum class TestPoint { SentAtOnce, Received, Served };
  static void setTestPointHookForTesting(void (*hook)(TestPoint point));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
