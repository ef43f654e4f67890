/*
 * Wires a login engine to fakes so that one test thread can play both client and server. The
 * engine's requests pile up in the adapter's writes, where the decoders open them with the
 * fixture's keys. Answers are built as encrypted frames and fed to the adapter, which hands them
 * to the engine in the lengths it asked for. What the engine concludes ends up in the recording
 * delegate, and its server changes in the fake server list. The transport services and platform
 * information are process-wide, so the fixture installs them before each engine and resets them
 * afterwards.
 */
#pragma once
// Socket-free pieces for the engine's tests: a capturing network adapter that serves replies on
// demand, a scriptable server list, a delegate that records every callback, and the test side's own
// reading of request frames and making of reply frames (on the independent codec of
// tests/support/login, never on the library).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvProtocol.h"
#include "login/transport/SorvTransportServices.h"
#include "tests/support/TempHome.h"
#include "tests/support/login/RecordCodec.h"
#include "tests/support/login/TestCipher.h"
#include "tests/support/login/TlvList.h"

namespace sorvel::test {

using Bytes = std::vector<uint8_t>;

// Counts up from 0x11, so no two bytes are equal and a shifted or reordered key cannot pass. SetUp
// installs the same key in the engine, which is what lets the decoders open its type 1 bodies.
inline kuile::test::TeaKey shareKeyForTests() {
  kuile::test::TeaKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x11 + i);
  return k;
}
inline Bytes clientPubKeyForTests() { return Bytes(25, 0x5A); }

// Nothing happens here by itself: bytes arrive through feed() and errors through fail(), and both
// call the delegate before they return.
class FakeAdapter : public SocketNetworkAdapter {
 public:
  struct Write {
    Bytes frame;
    std::string service;
  };
  void setSocketDispatchQueue(std::shared_ptr<platform::DispatchQueue> q) override { queue = std::move(q); }
  bool isConnected() override { return connected; }
  // The outcome is known at once and follows connectOk. The attempt is counted and its target
  // recorded even when refused, and the error argument is left untouched.
  bool connectToHost(const std::string& h, uint16_t p, double t, SorvNetworkError*) override {
    ++connects;
    host = h;
    port = p;
    timeout = t;
    connected = connectOk;
    return connectOk;
  }
  // Frames are recorded even while disconnected. A missing "cmd" parameter gives an empty service
  // name.
  void writeData(Bytes data, double, const std::optional<SorvParamDict>& param, int32_t) override {
    writes.push_back({std::move(data), param && param->count("cmd") ? param->at("cmd") : std::string()});
  }
  // Bytes fed before the engine asked for them are delivered right here, inside the call.
  void readDataToLength(uint32_t length, double, int32_t tag) override {
    reads.emplace_back(length, tag);
    serve();
  }
  // Clears both sides, so leftover bytes or reads from one connection cannot leak into the next.
  void disconnect() override {
    connected = false;
    ++disconnects;
    buffer.clear();
    reads.clear();
  }

  // Bytes from the server: pending reads are served in order while the buffer holds enough.
  void feed(const Bytes& bytes) {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    serve();
  }
  // The state changes before the callback, so the engine already sees a closed connection while
  // handling the error. Buffered bytes stay until disconnect().
  void fail(int code, const std::string& text = "socket error") {
    connected = false;
    reads.clear();
    if (auto d = delegate.lock()) d->onSocket(*this, SorvNetworkError{"", code, text});
  }
  void serve() {
    // The callback below usually asks for its next read, which calls serve() again. The nested
    // call returns here and the outer loop picks the new read up. With 20 bytes buffered and a
    // 3-byte read pending, a callback that asks for 17 more gets them on the next turn, without
    // recursion.
    if (serving) return;
    serving = true;
    while (!reads.empty() && buffer.size() >= reads.front().first) {
      // Length and tag are copied and the read is removed before the callback runs, because the
      // callback may queue more reads or call disconnect(), which empties both containers.
      auto [length, tag] = reads.front();
      reads.pop_front();
      Bytes chunk(buffer.begin(), buffer.begin() + length);
      buffer.erase(buffer.begin(), buffer.begin() + length);
      if (auto d = delegate.lock()) d->onSocket(*this, std::move(chunk), tag);
    }
    serving = false;
  }

  // Weak, so the adapter does not keep its delegate alive. Once the delegate is gone, served
  // chunks and errors are dropped.
  std::weak_ptr<SocketNetworkAdapterProtocol> delegate;
  std::shared_ptr<platform::DispatchQueue> queue;
  bool connected = false;
  bool connectOk = true;
  bool serving = false;
  int connects = 0, disconnects = 0;
  std::string host;
  uint16_t port = 0;
  double timeout = 0;
  std::vector<Write> writes;
  // Pending reads as length and tag, oldest first.
  std::deque<std::pair<uint32_t, int32_t>> reads;
  Bytes buffer;
};

class FakeServerList : public SorvServerChoice {
 public:
  // With available false the three outputs keep whatever the caller had in them.
  bool getRemortHost(std::string& h, uint16_t& p, uint16_t& t) override {
    ++currentCalls;
    if (!available) return false;
    h = host;
    p = port;
    t = timeout;
    return true;
  }
  // Only the host differs from the current server. The event is logged even when no server is
  // available.
  bool getNextRemortHost(std::string& h, uint16_t& p, uint16_t& t) override {
    ++nextCalls;
    events.push_back("next");
    if (!available) return false;
    h = nextHost;
    p = port;
    t = timeout;
    return true;
  }
  // Logs the request and reports success without changing host or port, so later lookups still
  // give the scripted values.
  bool setNextIP(const std::optional<std::string>& ip, uint16_t, const std::optional<std::string>& nextIp, uint16_t p2,
                 int32_t mode) override {
    events.push_back("setNextIP " + ip.value_or("none") + " " + nextIp.value_or("none") + ":" + std::to_string(p2) +
                     " mode " + std::to_string(mode));
    return true;
  }
  bool setNowIp(const std::optional<std::string>& ip, uint16_t, const std::optional<std::string>& nextIp,
                uint16_t p2) override {
    events.push_back("setNowIp " + ip.value_or("none") + " " + nextIp.value_or("none") + ":" + std::to_string(p2));
    return true;
  }
  bool setHostType(int32_t type, const std::optional<std::string>& h, uint16_t p) override {
    // Accepts at most 31 characters. A missing or longer host is refused before any field changes.
    if (!h || h->size() > 31) return false;
    hostType = type;
    host = *h;
    port = p;
    return true;
  }
  bool switchNetworkType() override {
    networkType = networkType == 0 ? 1 : 0;
    events.push_back("switch");
    ++switches;
    return true;
  }
  int32_t wHostType() const override { return hostType; }
  void setWHostType(int32_t type) override { hostType = type; }
  int32_t wNetworkType() const override { return networkType; }

  bool available = true;
  std::string host = "login.test";
  std::string nextHost = "login2.test";
  uint16_t port = 8000;
  uint16_t timeout = 3;
  int32_t hostType = 2;
  int32_t networkType = 0;
  int currentCalls = 0, nextCalls = 0, switches = 0;
  std::vector<std::string> events;
};

// Every callback as one line, with the error record's fields.
class RecordingDelegate : public SorvProtocolDelegate {
 public:
  void caculateChallenge(UserLoginProcess* p) override { add("challenge", p); }
  void protocolLoginSuccessSig(UserLoginProcess* p) override { add("success", p); }
  void protocolNegotiateSecGUID(UserLoginProcess* p) override { add("secguid", p); }
  void protocolLoginFailed(UserLoginProcess* p, int32_t result, std::shared_ptr<SorvErrInfo> err) override {
    add("failed " + std::to_string(result), p);
    lastErr = std::move(err);
  }
  // Labelled apart from protocolLoginFailed, but both store into lastErr, so it holds the record
  // of whichever came last.
  void protocolLoginError(UserLoginProcess* p, int32_t result, std::shared_ptr<SorvErrInfo> err) override {
    add("smserror " + std::to_string(result), p);
    lastErr = std::move(err);
  }
  void protocolShowPicture(UserLoginProcess* p) override { add("picture", p); }
  void protocolInputSmsCode(UserLoginProcess* p, std::shared_ptr<SorvMbPhoneInfo> phone) override {
    add("sms", p);
    lastPhone = std::move(phone);
  }
  void protocolInputSmsCodeBySmsVerifyLogin(UserLoginProcess* p) override { add("smsverify", p); }
  void protocolSetPwdFlag(UserLoginProcess* p, int8_t flag) override { add("pwdflag " + std::to_string(flag), p); }
  void networkInfo(const SorvNetInfo& info) override { netInfos.push_back(info); }
  bool isLoginProcess() const override { return loginProcess; }
  uint32_t isEcdhBack() const override { return ecdhBack; }
  std::vector<uint8_t> ecdhBackSig() const override { return backSig; }
  // Only the size goes into the event line. The bytes are kept and come back through
  // ecdhBackSig(), so a later step of the engine can read them.
  void setEcdhBackSig(const std::vector<uint8_t>& sig) override {
    events.push_back("backsig " + std::to_string(sig.size()));
    backSig = sig;
  }

  // Pushes one event and one sender together, so equal indexes belong together. setEcdhBackSig()
  // logs an event without a sender, which shifts the pairing for everything after it.
  void add(const std::string& what, UserLoginProcess* p) {
    events.push_back(what);
    senders.push_back(p);
  }

  std::vector<std::string> events;
  std::vector<UserLoginProcess*> senders;
  std::vector<SorvNetInfo> netInfos;
  std::shared_ptr<SorvErrInfo> lastErr;
  std::shared_ptr<SorvMbPhoneInfo> lastPhone;
  bool loginProcess = false;
  uint32_t ecdhBack = 0;
  Bytes backSig;
};

// A request frame as the server reads it.
struct DecodedFrame {
  uint16_t length = 0;
  uint16_t command = 0;
  uint32_t uin = 0;
  uint8_t type = 0;
  kuile::test::TeaKey sKey{};
  Bytes pubKey;
  uint16_t subCmd = 0;
  uint16_t count = 0;
  std::vector<kuile::test::RawTlv> records;

  // Keeps wire order and duplicates, so a test can check both.
  std::vector<uint16_t> tags() const {
    std::vector<uint16_t> t;
    for (const auto& r : records) t.push_back(r.tag);
    return t;
  }
  // Gives the first record with the tag, or null. The pointer leads into records, so the frame
  // must be kept in a variable while it is used.
  const kuile::test::RawTlv* find(uint16_t tag) const {
    for (const auto& r : records)
      if (r.tag == tag) return &r;
    return nullptr;
  }
};

// Type 1 bodies under the test share key, type 2 under the frame's own key. Fails the test on a frame
// the server could not read.
inline std::optional<DecodedFrame> decodeRequestFrame(const Bytes& frame) {
  kuile::test::RecordReader r(frame);
  DecodedFrame out;
  // Reads yield an empty optional when the bytes run out, and that also differs from 0x02, so an
  // empty frame is refused here.
  if (r.u8() != 0x02) return std::nullopt;
  auto length = r.u16();
  // The length field counts the whole frame, both marker bytes included.
  if (!length || *length != frame.size() || frame.back() != 0x03) return std::nullopt;
  out.length = *length;
  // Client head: version, command, sequence, uin, ext version, command version, retry, type, pubno, instance.
  auto version = r.u16();
  auto command = r.u16();
  r.u16();
  auto uin = r.u32();
  // The 3 bytes are ext version, command version and retry; the 12 are type, pubno and instance.
  // Together with the marker, length and earlier fields this makes 28 bytes, so the key block
  // starts at offset 28.
  if (!version || !command || !uin || !r.bytes(3) || !r.bytes(12)) return std::nullopt;
  out.command = *command;
  out.uin = *uin;
  if (r.u8() != 1) return std::nullopt;
  auto type = r.u8();
  auto sKey = r.bytes(16);
  if (!type || !sKey || r.u8() != 1 || r.u8() != 2) return std::nullopt;
  out.type = *type;
  std::copy(sKey->begin(), sKey->end(), out.sKey.begin());
  auto p = r.u16();
  if (!p) return std::nullopt;
  auto pub = r.bytes(*p);
  if (!pub) return std::nullopt;
  out.pubKey = *pub;
  // One byte is held back because the closing 0x03 is not part of the cipher.
  auto cipher = r.bytes(r.left() - 1);
  if (!cipher) return std::nullopt;
  auto plain = kuile::test::teaChainDecrypt(*cipher, out.type == 2 ? out.sKey : shareKeyForTests());
  if (!plain) return std::nullopt;
  kuile::test::RecordReader body(*plain);
  auto sub = body.u16();
  auto count = body.u16();
  if (!sub || !count) return std::nullopt;
  out.subCmd = *sub;
  // Kept as sent and not compared here with the number of records parsed.
  out.count = *count;
  auto rest = body.bytes(body.left());
  auto records = kuile::test::readTlvList(*rest);
  if (!records) return std::nullopt;
  out.records = *records;
  return out;
}

// The frame alone, for frames built from a raw body.
struct RawFrame {
  uint16_t length = 0;
  uint8_t type = 0;
  Bytes pubKey;
  Bytes plain;
};
inline std::optional<RawFrame> decodeRequestFrameRaw(const Bytes& frame) {
  // 51 is the 50 fixed bytes before the public key plus the closing marker. The indexes below
  // match the field order read by decodeRequestFrame: type at 29, key at 30 to 45, public key
  // length at 48 and 49.
  if (frame.size() < 51 || frame[0] != 0x02 || frame.back() != 0x03) return std::nullopt;
  RawFrame out;
  out.length = static_cast<uint16_t>((frame[1] << 8) | frame[2]);
  out.type = frame[29];
  kuile::test::TeaKey sKey;
  std::copy(frame.begin() + 30, frame.begin() + 46, sKey.begin());
  const size_t p = (size_t{frame[48]} << 8) | frame[49];
  // Checked before slicing: a 25-byte public key needs a frame of at least 76 bytes.
  if (50 + p + 1 > frame.size()) return std::nullopt;
  out.pubKey.assign(frame.begin() + 50, frame.begin() + 50 + p);
  Bytes cipher(frame.begin() + 50 + p, frame.end() - 1);
  auto plain = kuile::test::teaChainDecrypt(cipher, out.type == 2 ? sKey : shareKeyForTests());
  if (!plain) return std::nullopt;
  out.plain = *plain;
  return out;
}

// A reply frame: 0x02 | L | 13-byte server head | body under `key` | 0x03.
inline Bytes replyFrame(uint8_t code, const std::vector<Bytes>& records, const kuile::test::TeaKey& key,
                        uint16_t subCmd = 9) {
  kuile::test::RecordWriter body;
  body.u16(subCmd).u8(code).u16(static_cast<uint16_t>(records.size()));
  for (const auto& r : records) body.bytes(r);
  // Fixed filler instead of random bytes, so equal arguments give identical frames.
  std::array<uint8_t, 10> random{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Bytes cipher = kuile::test::teaChainEncrypt(body.data(), key, random);
  kuile::test::RecordWriter frame;
  // 16 is the marker, the 2 length bytes and the 13-byte head; the last 1 is the closing marker. A
  // 32-byte cipher gives 49.
  frame.u8(0x02).u16(static_cast<uint16_t>(16 + cipher.size() + 1));
  frame.u16(8001).u16(0x810).u16(0).u32(0).u16(0).u8(0);
  frame.bytes(cipher).u8(0x03);
  return frame.data();
}

// Records must already be encoded; only their count is put in front.
inline Bytes innerList(const std::vector<Bytes>& records) {
  kuile::test::RecordWriter w;
  w.u16(static_cast<uint16_t>(records.size()));
  for (const auto& r : records) w.bytes(r);
  return w.data();
}

// An engine on a capturing adapter, a scripted server list and a recording delegate, with the key
// agreement's keys set; no queue, so every event runs on the test's thread.
class ProtocolTest : public ::testing::Test {
 public:
  void SetUp() override {
    sorvel_innerlog_ctl = 0;
    sorvel_login_level = 0;
    InitSorvelPlatformInfo();
    const auto share = shareKeyForTests();
    const Bytes pub = clientPubKeyForTests();
    sorvelPlatformInfo->setECDHShareKey(std::span<const uint8_t>(share), std::span<const uint8_t>(pub));
    installTransport();
    engine = SorvProtocol::initWithClientVer(8001, 0x01020304, 1, &delegate);
  }
  // The engine is released first, while the delegate and transport services it was given still
  // exist. The global log settings are then put back to 1 and 2 for tests outside this fixture.
  void TearDown() override {
    engine.reset();
    resetSorvTransportServices();
    ResetSorvelPlatformInfoForTesting();
    sorvel_innerlog_ctl = 1;
    sorvel_login_level = 2;
  }
  void installTransport() {
    SorvTransportServices t;
    // Every adapter made is kept, so a test can still inspect an earlier connection after the
    // engine opens another.
    t.makeAdapter = [this](std::weak_ptr<SocketNetworkAdapterProtocol> d) {
      auto a = std::make_shared<FakeAdapter>();
      a->delegate = d;
      adapters.push_back(a);
      return a;
    };
    t.serverList = [this] { return servers; };
    t.uploadLogWithDay = [this](const std::string& day) { uploadedDays.push_back(day); };
    setSorvTransportServices(t);
  }
  // The newest adapter. At least one must have been made, since back() on an empty vector is
  // undefined.
  FakeAdapter& adapter() { return *adapters.back(); }
  // Empty when nothing was written on the newest adapter, and also when the last write cannot be
  // decoded.
  std::optional<DecodedFrame> lastFrame() {
    if (adapters.empty() || adapters.back()->writes.empty()) return std::nullopt;
    return decodeRequestFrame(adapters.back()->writes.back().frame);
  }
  void add(std::shared_ptr<SorvTlv> tlv) { engine->addBasicTlv(std::move(tlv)); }
  void addBuff(uint16_t tag, Bytes value = {1, 2, 3}) { add(std::make_shared<SorvTlv_Buff>(tag, std::move(value))); }
  // A ticket with a 16-byte key.
  static std::shared_ptr<MemSig> ticket(uint8_t keyByte = 0x42, Bytes sig = {9, 9, 9, 9}) {
    auto s = std::make_shared<MemSig>();
    s->sig = std::move(sig);
    s->sigKey = Bytes(16, keyByte);
    return s;
  }
  static kuile::test::TeaKey teaKey(const std::array<uint8_t, 16>& k) {
    kuile::test::TeaKey t;
    std::copy(k.begin(), k.end(), t.begin());
    return t;
  }

  kuile::test::TempHome home;
  std::shared_ptr<FakeServerList> servers = std::make_shared<FakeServerList>();
  std::vector<std::shared_ptr<FakeAdapter>> adapters;
  std::vector<std::string> uploadedDays;
  RecordingDelegate delegate;
  // Declared last and so destroyed first, before the delegate whose address it was given.
  std::shared_ptr<SorvProtocol> engine;
};

}  // namespace sorvel::test
