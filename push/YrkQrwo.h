#pragma once
// The push frame (`YrkKzo`) and the four exchanges with the push service, one TCP connection each:
// register (command 4) and the two-step unregister, tag and click exchanges (command 6, then 5, 15
// or 16 on the same connection).
//
// A caller makes the object, sets its fields and callbacks, calls connect() and at once the send
// operation, and drops it: the object keeps itself alive until its exchange ends. A reply is
// gathered until the length in its head is in. Every exchange ends within the push settings'
// time-out, in exactly one of its callbacks: one that times out, or whose connection ends before
// its last reply (refused, reset or closed by the service), calls its error callback. Callbacks run
// on the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/net/TcpSocket.h"

namespace yrk {

class YrkKzo {
 public:
  static constexpr std::size_t kHeadLength = 17;
  // The frame of a Kzo body under a command ("package Size is %d" logged).
  static std::vector<uint8_t> toFullKzoData(std::span<const uint8_t> body, uint8_t cmd);
  // The body after a head whose result code is 0 (possibly empty); nullopt for another code or a
  // reply shorter than the head.
  static std::optional<std::vector<uint8_t>> fromFullKzoData(std::span<const uint8_t> reply);
  // The 0-4 value of bytes 2-5 comes from here (tests fix it); nullptr restores the default.
  static void setRandomSourceForTesting(std::function<uint32_t()> source);
};

class YrkQrwoConnection : public std::enable_shared_from_this<YrkQrwoConnection> {
 public:
  virtual ~YrkQrwoConnection();
  YrkQrwoConnection(const YrkQrwoConnection&) = delete;
  YrkQrwoConnection& operator=(const YrkQrwoConnection&) = delete;

  // Starts connecting to the push service; false (error callback called) when it cannot start.
  bool connect();
  void closeSocket();
  bool isConnecting() const { return socket_ != nullptr; }
  // Exchange objects alive in the process (each keeps itself alive until its exchange ends).
  static std::size_t liveCount();

 protected:
  YrkQrwoConnection();
  virtual std::function<void()>& successSlot() = 0;
  virtual std::function<void()>& errorSlot() = 0;
  // A whole reply frame read under `tag`.
  virtual void didReadReply(std::vector<uint8_t> frame, long tag) = 0;

  // Writes a framed message; nothing without a socket.
  void writeFrame(std::span<const uint8_t> body, uint8_t cmd, long tag);
  // Starts reading a reply under `tag` unless one is being read.
  void readReply(long tag);
  // Ends the exchange: closes, logs "[yrkpush]Finished." and lets the object go.
  void finish();
  void callSuccess();
  void callError();

 private:
  void didConnect();
  void didRead(std::vector<uint8_t> data, long tag);
  void didDisconnect(const std::optional<platform::TcpSocketError>& error);
  void timedOut();

  std::shared_ptr<platform::TcpSocket> socket_;
  std::shared_ptr<platform::TcpSocketDelegate> delegate_;
  std::shared_ptr<YrkQrwoConnection> self_;  // alive while the exchange runs
  std::shared_ptr<bool> timerArmed_;
  bool reading_ = false;
  bool finished_ = false;
  std::vector<uint8_t> head_;  // the head of the reply being read, while its body is read
};

class YrkQrwoRegister : public YrkQrwoConnection {
 public:
  static std::shared_ptr<YrkQrwoRegister> create() { return std::shared_ptr<YrkQrwoRegister>(new YrkQrwoRegister); }
  std::optional<std::string> Account;
  std::function<void()> registersuccessCallback;
  std::function<void()> registerErrorCallback;
  void send(const std::string& token, uint32_t appID, const std::string& appkey,
            const std::optional<std::string>& account);

 protected:
  std::function<void()>& successSlot() override { return registersuccessCallback; }
  std::function<void()>& errorSlot() override { return registerErrorCallback; }
  void didReadReply(std::vector<uint8_t> frame, long tag) override;

 private:
  YrkQrwoRegister() = default;
};

// The reconnect message first (tag 0), the exchange's own message second (tag 1).
class YrkQrwoTwoStep : public YrkQrwoConnection {
 public:
  virtual void sendSecond() = 0;

 protected:
  void sendFirst(const std::optional<std::string>& token);
  void didReadReply(std::vector<uint8_t> frame, long tag) override;
};

class YrkQrwoUnregister : public YrkQrwoTwoStep {
 public:
  static std::shared_ptr<YrkQrwoUnregister> create() {
    return std::shared_ptr<YrkQrwoUnregister>(new YrkQrwoUnregister);
  }
  std::function<void()> unRegistersuccessCallback;
  std::function<void()> unRegisterErrorCallback;
  void send(const std::string& token);
  void sendSecond() override;

 protected:
  std::function<void()>& successSlot() override { return unRegistersuccessCallback; }
  std::function<void()>& errorSlot() override { return unRegisterErrorCallback; }

 private:
  YrkQrwoUnregister() = default;
  std::string token_;
};

class YrkQrwoTokenTag : public YrkQrwoTwoStep {
 public:
  static constexpr uint8_t kSet = 1;
  static constexpr uint8_t kDelete = 2;
  static std::shared_ptr<YrkQrwoTokenTag> create() { return std::shared_ptr<YrkQrwoTokenTag>(new YrkQrwoTokenTag); }
  std::string tag;
  uint8_t flag = 0;
  std::function<void()> tagsuccessCallback;
  std::function<void()> tagErrorCallback;
  void send(const std::string& tagText, uint8_t tagFlag);
  void sendSecond() override;

 protected:
  std::function<void()>& successSlot() override { return tagsuccessCallback; }
  std::function<void()>& errorSlot() override { return tagErrorCallback; }

 private:
  YrkQrwoTokenTag() = default;
};

class YrkQrwoPushClick : public YrkQrwoTwoStep {
 public:
  static std::shared_ptr<YrkQrwoPushClick> create() { return std::shared_ptr<YrkQrwoPushClick>(new YrkQrwoPushClick); }
  uint32_t bid = 0;
  uint32_t ts = 0;
  uint32_t type = 0;
  std::function<void()> clicksuccessCallback;
  std::function<void()> clickErrorCallback;
  void send(uint32_t reportType);
  void sendSecond() override;

 protected:
  std::function<void()>& successSlot() override { return clicksuccessCallback; }
  std::function<void()>& errorSlot() override { return clickErrorCallback; }

 private:
  YrkQrwoPushClick() = default;
};

}  // namespace yrk
