/*
 * Wraps a caller's data in a transfer request, sends it through a socket adapter and hands the
 * deciphered reply to a delegate. Sending nests three layers: transferData makes the inner data,
 * transferBody puts the ticket and sizes before it, and frameLocked enciphers that and adds the
 * head. The reply arrives in two reads, tag 1 for its head and tag 2 for the rest, which readRest
 * turns into an outcome. Keys, back signature and adapter are shared under mutex_, which is
 * released before the delegate is called. The keys belong to the latest send, so a new send
 * replaces what an outstanding reply would need.
 */
#include "login/protocol/SorvTransport.h"

#include <algorithm>
#include <string>

#include "login/core/MemSig.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvProtocolCore.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"

namespace sorvel {

namespace {

using Bytes = SorvTransport::Bytes;

void put8(Bytes& out, uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
// Big-endian, high byte first: 0x0102 becomes 01 02. Bits above the low 16 are dropped, so callers
// check sizes beforehand.
void put16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// Shifts by 24, 16, 8 and 0, which gives big-endian order on the wire whatever the host's order
// is.
void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void putBytes(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// A null ticket or one without a sig gives an empty span. The result points into the ticket, which
// must outlive it.
std::span<const uint8_t> sigBytes(const MemSig* s) {
  if (!s || !s->sig) return {};
  return *s->sig;
}

// The ticket's key as 16 bytes: its first 16, zero-filled when shorter.
std::array<uint8_t, 16> keyOf(const MemSig& s) {
  // The braces zero the array, which is what fills the tail when the ticket's key is short.
  std::array<uint8_t, 16> key{};
  if (s.sigKey) std::copy_n(s.sigKey->begin(), std::min<std::size_t>(16, s.sigKey->size()), key.begin());
  return key;
}

// Record of types 2 and 3 (every integer u32 big-endian).
std::optional<Bytes> recordForm(uint32_t uin, uint32_t appid, uint32_t role, const MemSig* a2,
                                std::span<const uint8_t> data, uint32_t svrTime) {
  const std::string account = std::to_string(uin);
  const std::span<const uint8_t> a2Bytes = sigBytes(a2);
  const Bytes guid = sorvelPlatformInfo ? sorvelPlatformInfo->guid() : Bytes{};
  const uint32_t dwMyVer = sorvelPlatformInfo ? sorvelPlatformInfo->dwMyVer() : 0;
  // Built on its own first, because its length has to be written in front of it.
  Bytes head;  // fields 4 to 16
  put32(head, 0);
  // Length fields in this record include their own four bytes: account "12345" is announced as 9,
  // and an absent a2 as 4.
  put32(head, static_cast<uint32_t>(account.size() + 4));
  head.insert(head.end(), account.begin(), account.end());
  put32(head, dwMyVer);
  put32(head, appid);
  for (int i = 0; i < 3; ++i) put32(head, 0);
  put32(head, static_cast<uint32_t>(a2Bytes.size() + 4));
  putBytes(head, a2Bytes);
  // Its own four bytes plus the four of role.
  put32(head, 8);
  put32(head, role);
  // Its own four bytes plus the three zero words that follow.
  put32(head, 16);
  for (int i = 0; i < 3; ++i) put32(head, 0);
  put8(head, 1);
  put32(head, 0);
  put32(head, static_cast<uint32_t>(guid.size() + 4));
  putBytes(head, guid);
  // Example: account "12345", no a2, a 16-byte guid and 10 bytes of data give 86 bytes of head, so
  // headLength is 90, recordLength 108 and the whole record 112 with svrTime in front.
  const std::size_t headLength = head.size() + 4;                     // from field 3
  const std::size_t recordLength = headLength + 4 + 4 + data.size();  // from field 2
  if (4 + recordLength > SorvTransport::kMaxTransferData) return std::nullopt;
  Bytes out;
  out.reserve(4 + recordLength);
  put32(out, svrTime);
  put32(out, static_cast<uint32_t>(recordLength));
  put32(out, static_cast<uint32_t>(headLength));
  putBytes(out, head);
  put32(out, static_cast<uint32_t>(data.size() + 4));
  putBytes(out, data);
  return out;
}

}  // namespace

// The object has to be owned by a shared_ptr, since the event handlers call shared_from_this and
// the adapter is given weak_from_this; make_shared here sees to that.
std::shared_ptr<SorvTransport> SorvTransport::initTranWithClientVer(uint16_t clientVer, uint32_t pubNo,
                                                                    uint32_t clientType,
                                                                    std::weak_ptr<SorvTransportDelegate> delegate,
                                                                    std::shared_ptr<RemortServerList> serverList) {
  InitSorvelPlatformInfo();
  return std::make_shared<SorvTransport>(Private{}, clientVer, pubNo, clientType, std::move(delegate),
                                         std::move(serverList));
}

SorvTransport::SorvTransport(Private, uint16_t clientVer, uint32_t pubNo, uint32_t clientType,
                             std::weak_ptr<SorvTransportDelegate> delegate,
                             std::shared_ptr<RemortServerList> serverList)
    : transportDelegate_(std::move(delegate)),
      serverList_(std::move(serverList)),
      pkgHead_(SorvPkgHead::initWithVer(clientVer, pubNo, clientType)) {}

// Detaches and closes an adapter that may outlive this object, so its later events have no
// delegate to reach.
SorvTransport::~SorvTransport() { resetTransport(); }

bool SorvTransport::resetTransport() {
  std::shared_ptr<SocketNetworkAdapter> adapter;
  {
    std::lock_guard lock(mutex_);
    pkgHead_.resetHead();
    // Taken out under the lock but closed after it is released, so that a handler run by the close
    // can take mutex_ itself.
    adapter = std::move(socketAdapter_);
    socketAdapter_.reset();
  }
  if (adapter) {
    // Let go first: whatever the adapter still reports is then not ours.
    adapter->setDelegate({});
    if (adapter->isConnected()) adapter->disconnect();
  }
  cReplyCode_ = 0;
  return true;
}

bool SorvTransport::isEcdhEnable() const {
  std::lock_guard lock(mutex_);
  return isEcdhEnable_;
}

// Returns a copy, so the caller holds no reference to bytes that a later refusal may replace.
Bytes SorvTransport::ecdhBackSig() const {
  std::lock_guard lock(mutex_);
  return ecdhBackSig_;
}

double SorvTransport::timeOut() const {
  std::lock_guard lock(mutex_);
  return timeOut_;
}

// Returns kSent when the adapter is connected already or accepts the connect call. The adapter
// goes to used before that is known, so the caller has it even on failure.
uint8_t SorvTransport::connectToRemortServer(std::shared_ptr<SocketNetworkAdapter>* used) {
  std::shared_ptr<SocketNetworkAdapter> adapter;
  {
    std::lock_guard lock(mutex_);
    // Made on first use and again after resetTransport has let the old one go.
    if (!socketAdapter_) socketAdapter_ = SocketNetworkAdapter::initWithDelegate(weak_from_this(), serverList_);
    adapter = socketAdapter_;
  }
  if (used) *used = adapter;
  // An open connection is reused without asking the server list, so timeOut_ keeps its earlier
  // value.
  if (adapter->isConnected()) return kSent;
  auto list = serverList_ ? serverList_ : RemortServerList::shared();
  std::string host;
  uint16_t port = 0, timeout = 0;
  if (!list || !list->getRemortHost(host, port, timeout)) {
    SORV_LOG(1, "transfer: no server");
    return kNoServer;
  }
  // Transfers go to their own port whatever the list says (over HTTP the adapter uses its own).
  const uint16_t transferPort = SorvTransportSettings::current().transferPort;
  double seconds;
  {
    std::lock_guard lock(mutex_);
    timeOut_ = timeout;
    seconds = timeOut_;
  }
  SORV_LOG(3, "transfer connect %s:%u (list port %u)", host.c_str(), transferPort, port);
  // Called without the lock, because a connection that fails at once is reported from inside this
  // call and that path takes mutex_.
  return adapter->connectToHost(host, transferPort, seconds, nullptr) ? kSent : kConnectRefused;
}

// Unlike resetTransport, this keeps the adapter, so a disconnect event it raises still counts as
// ours and is reported as a failure.
void SorvTransport::disconnect() {
  std::shared_ptr<SocketNetworkAdapter> adapter;
  {
    std::lock_guard lock(mutex_);
    adapter = socketAdapter_;
  }
  if (adapter && adapter->isConnected()) adapter->disconnect();
}

// Picks one of four forms. Type 3 without a ticket is a plain record with uin 0 and no a2; type 2
// with a ticket is a record enciphered under the ticket's key. Other combinations carry svrTime
// and the bare data, plain without a ticket and enciphered with one. Returns nullopt when the
// result is over its limit.
std::optional<Bytes> SorvTransport::transferData(int32_t tranType, uint32_t uin, uint32_t appid, uint32_t role,
                                                 const MemSig* st, const MemSig* a2, std::span<const uint8_t> data,
                                                 uint32_t svrTime) {
  if (!st && tranType == 3) return recordForm(0, appid, role, nullptr, data, svrTime);
  if (st && tranType == 2) {
    auto record = recordForm(uin, appid, role, a2, data, svrTime);
    if (!record) return std::nullopt;
    Bytes cipher = SorvelRuvoEncrypt(*record, SorvKey(keyOf(*st)));
    // Checked again after enciphering, because the limit applies to the cipher text and not just
    // to the record.
    if (cipher.size() > kMaxTransferData) return std::nullopt;
    return cipher;
  }
  if (!st) {
    // Plain caller data has a limit of its own, separate from the one for enciphered data.
    if (data.size() > kMaxPlainCallerData) return std::nullopt;
    Bytes out;
    out.reserve(4 + data.size());
    put32(out, svrTime);
    putBytes(out, data);
    return out;
  }
  if (data.size() > kMaxTransferData) return std::nullopt;
  Bytes plain;
  plain.reserve(4 + data.size());
  put32(plain, svrTime);
  putBytes(plain, data);
  Bytes cipher = SorvelRuvoEncrypt(plain, SorvKey(keyOf(*st)));
  if (cipher.size() > kMaxTransferData) return std::nullopt;
  return cipher;
}

// Lays out type, data length, appid, role, ticket length, ticket, the optional back signature and
// finally the data. The data's length comes early while its bytes come last, so a reader must keep
// it until the end.
std::optional<Bytes> SorvTransport::transferBody(int32_t tranType, uint32_t appid, uint32_t role, const MemSig* st,
                                                 const std::optional<Bytes>& backSig,
                                                 std::span<const uint8_t> tranData) {
  const std::span<const uint8_t> ticket = sigBytes(st);
  // Both lengths go into 16-bit fields, and a larger value would be cut off silently by put16.
  if (tranData.size() > 0xFFFF || ticket.size() > 0xFFFF) return std::nullopt;
  // The block's length is a single byte and includes 6 bytes of count, tag and length, so a back
  // signature may have at most 249 bytes.
  if (backSig && backSig->size() + 6 > 0xFF) return std::nullopt;
  Bytes body;
  body.reserve(1 + 2 + 8 + 2 + ticket.size() + 1 + (backSig ? backSig->size() + 6 : 0) + tranData.size());
  put8(body, static_cast<uint32_t>(tranType));
  put16(body, static_cast<uint32_t>(tranData.size()));
  put32(body, appid);
  put32(body, role);
  put16(body, static_cast<uint32_t>(ticket.size()));
  putBytes(body, ticket);
  if (backSig) {
    // Example: a 20-byte back signature is announced as 26, followed by count 1, the tag, length
    // 20 and the bytes.
    put8(body, static_cast<uint32_t>(backSig->size() + 6));
    put16(body, 1);
    put16(body, kBackSigTag);
    put16(body, static_cast<uint32_t>(backSig->size()));
    putBytes(body, *backSig);
  } else {
    // A zero length says that no back signature block follows.
    put8(body, 0);
  }
  putBytes(body, tranData);
  return body;
}

// The caller must hold mutex_, as this writes sKey_, pkgHead_ and sentUnderShareKey_. The span
// sKey must have at least 16 bytes. Returns nullopt when the agreed keys are missing or the frame
// doesn't fit.
std::optional<SorvTransport::Bytes> SorvTransport::frameLocked(const Bytes& body, std::span<const uint8_t> sKey,
                                                               uint32_t uin, bool ecdh, bool typeOne) {
  Bytes frame;
  std::copy_n(sKey.begin(), 16, sKey_.begin());
  pkgHead_.setPkgCmd(kSorvCmdTransfer);
  pkgHead_.setPkgUin(uin);
  pkgHead_.setCmdVer(ecdh ? 6 : 0);
  Bytes cipher;
  Bytes publicKey;
  // Type one enciphers under the agreed share key and sends the client's public key along; the
  // other forms encipher under sKey_ and leave the public key empty.
  if (typeOne) {
    const auto shareKey = sorvelPlatformInfo ? sorvelPlatformInfo->ecdhShareKey() : std::nullopt;
    const auto clientKey = sorvelPlatformInfo ? sorvelPlatformInfo->ecdhCliPubKey() : std::nullopt;
    if (!shareKey || shareKey->size() < 16 || !clientKey || clientKey->empty() || clientKey->size() > 0xFFFF) {
      SORV_LOG(0, "transfer: no agreed share key");
      return std::nullopt;
    }
    cipher = SorvelRuvoEncrypt(body, SorvKey(shareKey->data(), 16));
    publicKey = *clientKey;
  } else {
    cipher = SorvelRuvoEncrypt(body, SorvKey(sKey_));
  }
  if (cipher.size() > (ecdh ? kMaxEcdhCipher : kMaxTransferData)) {
    SORV_LOG(1, "transfer cipher does not fit: %zu bytes", cipher.size());
    return std::nullopt;
  }
  // Must match the writes below. With ecdh there are 22 fixed bytes before the public key, so a
  // 100-byte cipher and no public key make 122; without ecdh the 16-byte key and the same cipher
  // make 116.
  const std::size_t bodyLength = ecdh ? 1 + 1 + 16 + 2 + 2 + publicKey.size() + cipher.size() : 16 + cipher.size();
  // Start byte, two-byte total, client head, body and end byte. The total includes itself and must
  // fit 16 bits.
  const std::size_t total = 1 + 2 + SorvPkgHead::kClientHeadSize + bodyLength + 1;
  if (total > 0xFFFF) return std::nullopt;
  frame.reserve(total);
  put8(frame, 0x02);
  put16(frame, static_cast<uint32_t>(total));
  pkgHead_.encode(frame);
  if (ecdh) {
    put8(frame, 1);
    put8(frame, typeOne ? 1 : 3);
    putBytes(frame, sKey_);
    put16(frame, 0x0102);
    put16(frame, static_cast<uint32_t>(publicKey.size()));
    putBytes(frame, publicKey);
  } else {
    putBytes(frame, sKey_);
  }
  putBytes(frame, cipher);
  put8(frame, 0x03);
  // Remembered for readRest, which accepts a reply under the frame key to such a request only if
  // it is a refusal.
  sentUnderShareKey_ = typeOne;
  return frame;
}

// kSent means the transfer was handed on or its failure already reported; the outcome itself comes
// through the delegate. kBadData and kNoServer are returned without a call to the delegate from
// here.
uint8_t SorvTransport::sendToSorvelTran(uint32_t uin, uint32_t appid, uint32_t role, int32_t tranType,
                                        const std::shared_ptr<MemSig>& st, const std::shared_ptr<MemSig>& a2,
                                        std::span<const uint8_t> data, uint32_t svrTime, uint8_t isEcdh) {
  const bool ecdh = isEcdh == 1;
  bool typeOne = false;
  std::optional<Bytes> backSig;
  {
    std::lock_guard lock(mutex_);
    // A reply's sub-command data may only be read under the key of this send's own ticket.
    A1_Key_.fill(0);
    hasA1Key_ = false;
    if (st) {
      A1_Key_ = keyOf(*st);
      hasA1Key_ = true;
    }
    // Decided once and passed on to frameLocked, so body and frame agree even if the flag changes
    // in between. With isEcdhEnable_ false, an ecdh send goes out under sKey_ and carries the back
    // signature instead.
    typeOne = ecdh && isEcdhEnable_;
    if (ecdh && !isEcdhEnable_) backSig = ecdhBackSig_;
  }
  auto tranData = transferData(tranType, uin, appid, role, st.get(), a2.get(), data, svrTime);
  if (!tranData) {
    SORV_LOG(1, "transfer data does not fit: %zu bytes", data.size());
    return kBadData;
  }
  auto body = transferBody(tranType, appid, role, st.get(), backSig, *tranData);
  if (!body) {
    SORV_LOG(1, "transfer body does not fit");
    return kBadData;
  }
  auto sKey = SorvRandStr(16);
  if (!sKey) return kBadData;

  std::optional<Bytes> frame;
  {
    std::lock_guard lock(mutex_);
    frame = frameLocked(*body, *sKey, uin, ecdh, typeOne);
  }
  if (!frame) return kBadData;

  std::shared_ptr<SocketNetworkAdapter> adapter;
  // The frame is complete before connecting, so data that doesn't fit opens no connection.
  if (connectToRemortServer(&adapter) != kSent) return kNoServer;
  double seconds;
  {
    std::lock_guard lock(mutex_);
    // A connection refused at once has already been reported, and its outcome let the adapter go:
    // this transfer is over, and what it would write goes nowhere.
    if (socketAdapter_ != adapter) return kSent;
    // Read after connecting, because connectToRemortServer may just have taken a new timeout from
    // the server list.
    seconds = timeOut_;
  }
  SORV_LOG(3, "transfer send: role %u appid %u type %d ecdh %d, %zu bytes", role, appid, tranType,
           typeOne ? 1 : (ecdh ? 3 : 0), frame->size());
  cReplyCode_ = 0;
  adapter->perform([&] {
    adapter->writeData(std::move(*frame), seconds, SorvParamDict{{"cmd", "sorvel.trans_emp"}}, 1);
    // Tag 1 starts the reply chain: onSocket reads the head and then asks for the rest with tag 2.
    adapter->readDataToLength(kSorvReplyHeadSize, seconds, 1);
  });
  return kSent;
}

// Filters out events from an adapter this transport has let go. The returned reference also keeps
// the current one alive through the handler.
std::shared_ptr<SocketNetworkAdapter> SorvTransport::currentAdapter(const SocketNetworkAdapter& sock) const {
  std::lock_guard lock(mutex_);
  if (socketAdapter_.get() != &sock) return nullptr;
  return socketAdapter_;
}

void SorvTransport::onSocket(SocketNetworkAdapter& sock, std::vector<uint8_t> data, int32_t tag) {
  // The outcome may reset this transport (and drop the adapter) from inside this event.
  auto self = shared_from_this();
  auto adapter = currentAdapter(sock);
  if (!adapter) return;
  if (tag == 1) {
    std::optional<uint32_t> rest;
    double seconds;
    {
      std::lock_guard lock(mutex_);
      // The head tells how many bytes are still to come; an unreadable one ends the transfer as a
      // reply error.
      rest = SorvReadReplyHead(data, pkgHead_);
      seconds = timeOut_;
    }
    if (!rest) return recvPkgError();
    adapter->readDataToLength(*rest, seconds, 2);
  } else if (tag == 2) {
    readRest(data);
  }
}

void SorvTransport::readRest(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> sKey{};
  std::array<uint8_t, 16> a1{};
  bool hasA1 = false, underShareKeySent = false;
  {
    // Copied together under one lock, so the keys and flags belong to the same send and
    // deciphering can run unlocked.
    std::lock_guard lock(mutex_);
    sKey = sKey_;
    a1 = A1_Key_;
    hasA1 = hasA1Key_;
    underShareKeySent = sentUnderShareKey_;
  }
  const SorvReplyBody reply =
      SorvDecipherReply(data, sorvelPlatformInfo ? sorvelPlatformInfo->ecdhShareKey() : std::nullopt, sKey);
  if (!reply.body) {
    SORV_LOG(0, "transfer reply does not decipher");
    return recvPkgError();
  }
  const auto head = readReplyHead(reply.body->plain);
  if (!head) return recvPkgError();
  const uint8_t code = head->code;
  const uint8_t subCmd = head->subCmd;
  const std::span<const uint8_t> in = head->rest;
  // The key of a share-key request travelled in clear: a reply under it proves nothing but a refusal.
  if (underShareKeySent && reply.body->underFrameKey && code != kResultEcdhRefused) {
    SORV_LOG(0, "transfer reply code %u under the request's own key refused", code);
    return recvPkgError();
  }
  cReplyCode_ = code;
  SORV_LOG(3, "transfer reply code %u subcmd %u, %zu bytes", code, subCmd, in.size());

  if (code == kResultEcdhRefused) {
    Refusal refusal = readRefusal(in);
    // A refusal whose records don't parse is reported as an ordinary reply error, and the stored
    // back signature stays as it was.
    if (!refusal.read) return recvPkgError();
    {
      std::lock_guard lock(mutex_);
      if (refusal.backSig) ecdhBackSig_ = std::move(*refusal.backSig);
      // Off just for the length of the report below: a delegate that sends again from inside its
      // failure call gets the sKey_ form with the back signature. Once the call returns, the flag
      // is on again and later sends use the share key.
      isEcdhEnable_ = false;
    }
    reportFailure(kResultEcdhRefused, std::nullopt);
    std::lock_guard lock(mutex_);
    isEcdhEnable_ = true;
    return;
  }

  Bytes payload(in.begin(), in.end());
  // Data of these two sub-commands is enciphered once more under the key of the ticket sent; other
  // sub-commands are passed on as they are.
  if (subCmd == 1 || subCmd == 2) {
    if (!hasA1) {
      SORV_LOG(0, "transfer reply data under a ticket key, but no ticket was sent");
      return recvPkgError();
    }
    auto plain = SorvelRuvoDecrypt(payload, SorvKey(a1));
    if (!plain) return recvPkgError();
    payload = std::move(*plain);
  }
  {
    std::lock_guard lock(mutex_);
    isEcdhEnable_ = true;
  }
  if (code == 0) {
    // Holds this object through the call, in case the delegate drops its last reference to it.
    auto self = shared_from_this();
    if (auto d = transportDelegate_.lock()) d->tranSelfSuccess(*this, std::move(payload));
    return;
  }
  // Other codes share one result value and no text; the server's own code remains in cReplyCode_.
  reportFailure(kResultReplyError, std::nullopt);
}

// Reads code, sub-command, two skipped bytes and a length byte, then steps over that many reserved
// bytes. Example: with length byte 2 and 10 bytes after it, rest is the last 8. The result points
// into plain, which must outlive it.
std::optional<SorvTransport::ReplyHead> SorvTransport::readReplyHead(std::span<const uint8_t> plain) {
  if (plain.size() < 5) return std::nullopt;
  ReplyHead head;
  head.code = plain[0];
  head.subCmd = plain[1];
  const uint8_t reservedLength = plain[4];
  plain = plain.subspan(5);
  if (reservedLength > plain.size()) return std::nullopt;
  head.rest = plain.subspan(reservedLength);
  return head;
}

// Walks a 16-bit count and that many records of tag, length and value. The field read turns true
// only after the whole count has parsed, so test it before using backSig, which may be filled even
// when a later record is cut short.
SorvTransport::Refusal SorvTransport::readRefusal(std::span<const uint8_t> in) {
  Refusal out;
  if (in.size() < 2) return out;
  const auto count = static_cast<uint16_t>(in[0] << 8 | in[1]);
  in = in.subspan(2);
  for (uint16_t i = 0; i < count; ++i) {
    if (in.size() < 4) return out;
    const auto tlvTag = static_cast<uint16_t>(in[0] << 8 | in[1]);
    const auto len = static_cast<uint16_t>(in[2] << 8 | in[3]);
    in = in.subspan(4);
    if (len > in.size()) return out;
    // Records with other tags are skipped, and if the tag repeats the last one stays.
    if (tlvTag == kBackSigTag) out.backSig = Bytes(in.begin(), in.begin() + len);
    in = in.subspan(len);
  }
  out.read = true;
  return out;
}

// The one failure path that passes a text to the delegate; the others give a result code alone.
void SorvTransport::recvPkgError() { reportFailure(kResultReplyError, std::string(kReplyErrorText)); }

// Call it without holding mutex_, because the delegate may send or reset from inside and both take
// that lock. If the delegate is gone, the outcome is dropped.
void SorvTransport::reportFailure(int32_t result, const std::optional<std::string>& msg) {
  auto self = shared_from_this();
  if (auto d = transportDelegate_.lock()) d->tranSelfFailed(*this, result, msg);
}

void SorvTransport::onSocket(SocketNetworkAdapter& sock, const SorvNetworkError& error) {
  auto self = shared_from_this();
  auto adapter = currentAdapter(sock);
  // Errors from an adapter already let go concern an earlier transfer and are ignored.
  if (!adapter) return;
  SORV_LOG(1, "transfer network error %d: %s", error.code, error.localizedDescription.c_str());
  reportFailure(kResultNetwork, std::nullopt);
}

void SorvTransport::onSocketDidDisconnect(SocketNetworkAdapter& sock) {
  auto self = shared_from_this();
  auto adapter = currentAdapter(sock);
  SORV_LOG(3, "transfer disconnected");
  // The server's end of the connection comes as an error (above); this is a disconnect of the adapter
  // while this transfer still holds it, and the transfer waiting on it would otherwise wait for ever
  // (the transfer's own resets let the adapter go first).
  if (adapter) reportFailure(kResultNetwork, std::nullopt);
}

// Logs only: sendToSorvelTran has already issued the write and the first read, so nothing waits
// for this event.
void SorvTransport::onSocket(SocketNetworkAdapter&, const std::string& host, uint16_t port) {
  SORV_LOG(3, "transfer connected to %s:%u", host.c_str(), port);
}

}  // namespace sorvel
