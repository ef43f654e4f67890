#pragma once
// The transfer carrier: one command 0x812 to the login servers and its one reply. It wraps a
// caller's payload with an app id, a role and, when signed in, the account's "ST" ticket, frames it
// like the login command (STX, length, 25-byte head, body, ETX) and enciphers the body under fresh
// random bytes sent in front of it, or in the key-agreement form under the share key (type 1) or,
// while a refusal of the agreement is being answered, under those random bytes (type 3, carrying
// the server's back-signature 0x172). It keeps no retry of its own.
//
// The random key travels in clear in front of the cipher in the plain form and in type 3, so the
// "ST" ticket in such a body can be read by anyone on the path; the wire format fixes this, and
// nothing more secret may be put into that body.
//
// Threads: a send runs on the caller's thread, its adapter calls synchronously on the adapter's own
// queue; replies and failures arrive on that queue. The delegate may send again from inside its
// outcome call (the adapter that delivered it stays alive until its event returns).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "login/core/SorvPkgHead.h"
#include "login/transport/SocketNetworkAdapter.h"

namespace sorvel {

class MemSig;
class RemortServerList;
class SorvTransport;

// The transport's outcome calls.
class SorvTransportDelegate {
 public:
  virtual ~SorvTransportDelegate() = default;
  // Reply code 0: the reply's data (sub-commands 1 and 2 deciphered).
  virtual void tranSelfSuccess(SorvTransport& transport, std::vector<uint8_t> data) = 0;
  // 1 network failure or time-out; 16 an unreadable reply ("rsp pkg error") or a refusal (no
  // message); 180 the server refuses the key agreement (no message).
  virtual void tranSelfFailed(SorvTransport& transport, int32_t result, const std::optional<std::string>& msg) = 0;
};

class SorvTransport : public SocketNetworkAdapterProtocol, public std::enable_shared_from_this<SorvTransport> {
 public:
  using Bytes = std::vector<uint8_t>;

  // Results of a send.
  static constexpr uint8_t kSent = 0;
  static constexpr uint8_t kConnectRefused = 1;
  static constexpr uint8_t kNoServer = 5;
  static constexpr uint8_t kBadData = 17;

  static constexpr int32_t kResultNetwork = 1;
  static constexpr int32_t kResultReplyError = 16;
  static constexpr int32_t kResultEcdhRefused = 180;
  static constexpr const char* kReplyErrorText = "rsp pkg error";

  static constexpr std::size_t kMaxTransferData = 32000;
  static constexpr std::size_t kMaxPlainCallerData = 31996;
  static constexpr std::size_t kMaxEcdhCipher = 10240;
  static constexpr uint16_t kBackSigTag = 0x172;
  static constexpr double kDefaultTimeout = 10.0;

  // `initTranWithClientVer:andPubNo:andClientType:andDelegate:`. The delegate is held weakly;
  // `serverList` is the list to ask for hosts (nullptr: the process-wide one).
  static std::shared_ptr<SorvTransport> initTranWithClientVer(uint16_t clientVer, uint32_t pubNo, uint32_t clientType,
                                                              std::weak_ptr<SorvTransportDelegate> delegate,
                                                              std::shared_ptr<RemortServerList> serverList = nullptr);
  ~SorvTransport() override;
  SorvTransport(const SorvTransport&) = delete;
  SorvTransport& operator=(const SorvTransport&) = delete;

  // Forgets the connection (nothing it still reports reaches the delegate); keys, time-out and the
  // back-signature stay. Always true.
  bool resetTransport();
  // 0 connected or started, 1 the adapter refused, 5 no host. `used` receives the adapter it
  // connected, which an outcome may let go of before the caller writes.
  uint8_t connectToRemortServer(std::shared_ptr<SocketNetworkAdapter>* used = nullptr);
  void disconnect();

  // Transfer types 0 (no account) and 1 (account) are the interface's; 2 and 3 the record forms.
  // kSent, kNoServer (no host or the connection refused at once) or kBadData (nothing was written:
  // data too long, a field that does not fit, a key-agreement send with no share key).
  uint8_t sendToSorvelTran(uint32_t uin, uint32_t appid, uint32_t role, int32_t tranType,
                           const std::shared_ptr<MemSig>& st, const std::shared_ptr<MemSig>& a2,
                           std::span<const uint8_t> data, uint32_t svrTime, uint8_t isEcdh);

  // The pieces of a request, for the send and for tests. The transfer data of a type and ticket;
  // none when it does not fit.
  static std::optional<Bytes> transferData(int32_t tranType, uint32_t uin, uint32_t appid, uint32_t role,
                                           const MemSig* st, const MemSig* a2, std::span<const uint8_t> data,
                                           uint32_t svrTime);
  // The transfer body; `backSig` adds the back-signature list. None when a field does not fit.
  static std::optional<Bytes> transferBody(int32_t tranType, uint32_t appid, uint32_t role, const MemSig* st,
                                           const std::optional<Bytes>& backSig, std::span<const uint8_t> tranData);

  // The readers of a deciphered reply. The head: reply code, sub-command, and what follows the
  // reserved bytes; none when the bytes are too short for it.
  struct ReplyHead {
    uint8_t code = 0;
    uint8_t subCmd = 0;
    std::span<const uint8_t> rest;
  };
  static std::optional<ReplyHead> readReplyHead(std::span<const uint8_t> plain);
  // A refusal's record list: the back-signature record's value when there is one; `read` false when
  // the list runs past the bytes.
  struct Refusal {
    bool read = false;
    std::optional<Bytes> backSig;
  };
  static Refusal readRefusal(std::span<const uint8_t> records);

  uint8_t cReplyCode() const { return cReplyCode_.load(); }
  bool isEcdhEnable() const;
  Bytes ecdhBackSig() const;
  double timeOut() const;

  // SocketNetworkAdapterProtocol.
  void onSocket(SocketNetworkAdapter& sock, std::vector<uint8_t> data, int32_t tag) override;
  void onSocket(SocketNetworkAdapter& sock, const SorvNetworkError& error) override;
  void onSocketDidDisconnect(SocketNetworkAdapter& sock) override;
  void onSocket(SocketNetworkAdapter& sock, const std::string& host, uint16_t port) override;

  struct Private {};
  SorvTransport(Private, uint16_t clientVer, uint32_t pubNo, uint32_t clientType,
                std::weak_ptr<SorvTransportDelegate> delegate, std::shared_ptr<RemortServerList> serverList);

 private:
  std::shared_ptr<SocketNetworkAdapter> currentAdapter(const SocketNetworkAdapter& sock) const;
  // The frame of a transfer body under a fresh key `sKey`; none when it cannot be made. Called with
  // mutex_ held.
  std::optional<Bytes> frameLocked(const Bytes& body, std::span<const uint8_t> sKey, uint32_t uin, bool ecdh,
                                   bool typeOne);
  void readRest(std::span<const uint8_t> data);
  void recvPkgError();
  void reportFailure(int32_t result, const std::optional<std::string>& msg);

  std::weak_ptr<SorvTransportDelegate> transportDelegate_;
  std::shared_ptr<RemortServerList> serverList_;
  std::atomic<uint8_t> cReplyCode_{0};

  // Guards the fields below; never held across a call of the adapter or the delegate.
  mutable std::mutex mutex_;
  SorvPkgHead pkgHead_;
  std::shared_ptr<SocketNetworkAdapter> socketAdapter_;
  double timeOut_ = kDefaultTimeout;
  std::array<uint8_t, 16> sKey_{};
  std::array<uint8_t, 16> A1_Key_{};
  bool hasA1Key_ = false;           // this send carried a ticket
  bool sentUnderShareKey_ = false;  // this send was type 1 of the key-agreement form
  bool isEcdhEnable_ = true;
  Bytes ecdhBackSig_;
};

}  // namespace sorvel
