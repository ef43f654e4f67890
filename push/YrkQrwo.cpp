/*
 * Runs single-use exchanges with the push service, each over its own TCP connection with events on
 * the main queue. YrkKzo puts a head before each request body and checks each reply's result code.
 * connect opens the socket and starts the time limit; the caller then sends at once, without
 * waiting for the connection. Replies pass from didRead, which assembles a frame, to didReadReply,
 * which calls back and finishes. Registration needs one request; the other exchanges send a common
 * first message, then their own once its reply is in.
 */
#include "push/YrkQrwo.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/crypto/SecureRandom.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "push/YrkHelper.h"
#include "push/YrkLog.h"
#include "push/YrkPushSettings.h"
#include "push/YrkSqlite.h"
#include "push/YrkState.h"
#include "push/kzo/YrkQrwoMessages.h"

namespace yrk {

namespace {

std::mutex gRandomMutex;
std::function<uint32_t()>& randomSource() {
  static std::function<uint32_t()> source;
  return source;
}

// A test source is called with the lock held, so it must not call setRandomSourceForTesting
// itself. Otherwise one random byte is reduced: 256 = 51 * 5 + 1, so 0 comes up 52 times in 256
// and the others 51.
uint32_t randomZeroToFour() {
  {
    std::lock_guard guard(gRandomMutex);
    if (randomSource()) return randomSource()() % 5;
  }
  uint8_t byte = 0;
  platform::secureRandomBytes(std::span<uint8_t>(&byte, 1));
  return byte % 5;
}

// Bytes 6-9 of a head: the frame's length, big-endian.
uint32_t frameLength(std::span<const uint8_t> head) {
  // Each byte is widened before its shift, so a high first byte cannot run into a sign bit.
  // Example: 00 00 01 02 gives 258. The head must hold at least ten bytes.
  return (uint32_t{head[6]} << 24) | (uint32_t{head[7]} << 16) | (uint32_t{head[8]} << 8) | uint32_t{head[9]};
}

}  // namespace

// Builds a 17-byte head and appends the body: two fixed bytes, the random number, the length and
// seven more bytes. The length counts the head too, so a 100-byte body gives 117.
std::vector<uint8_t> YrkKzo::toFullKzoData(std::span<const uint8_t> body, uint8_t cmd) {
  const uint32_t length = static_cast<uint32_t>((kHeadLength + body.size()) % 65536);
  const uint32_t random = randomZeroToFour();
  std::vector<uint8_t> frame;
  frame.reserve(kHeadLength + body.size());
  frame.push_back(0x50);
  frame.push_back(0x0A);
  // The two numbers use opposite byte orders: a random 3 is written low byte first as 03 00 00 00,
  // a length of 117 high byte first as 00 00 00 75.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(random >> (8 * i)));
  for (int i = 3; i >= 0; --i) frame.push_back(static_cast<uint8_t>(length >> (8 * i)));
  // These are bytes 10 to 16. The command sits at 15, cut to seven bits; byte 16, zero here, is
  // where a reply has its result code.
  frame.insert(frame.end(), {0, 0, 0, 0, 1, static_cast<uint8_t>(cmd & 0x7F), 0});
  frame.insert(frame.end(), body.begin(), body.end());
  log("package Size is %d", static_cast<int>(length));
  return frame;
}

std::optional<std::vector<uint8_t>> YrkKzo::fromFullKzoData(std::span<const uint8_t> reply) {
  if (reply.size() < kHeadLength) {
    log("[yrkpush warning!]reply of %zu bytes is shorter than its head", reply.size());
    return std::nullopt;
  }
  const int code = reply[16];
  if (code != 0) {
    log("[yrkpush warning!]rspCode is %d", code);
    return std::nullopt;
  }
  log("[yrkpush success]rspCode is 0");
  // A successful reply with nothing after its head gives an empty vector, not nullopt, so callers
  // can test the optional alone for success.
  return std::vector<uint8_t>(reply.begin() + kHeadLength, reply.end());
}

void YrkKzo::setRandomSourceForTesting(std::function<uint32_t()> source) {
  // The same lock guards the calls to the source, so it is not replaced while running. An empty
  // function brings back the secure random bytes.
  std::lock_guard guard(gRandomMutex);
  randomSource() = std::move(source);
}

// ---- connection ----

namespace {
std::atomic<std::size_t> gLive{0};
}

YrkQrwoConnection::YrkQrwoConnection() { ++gLive; }

YrkQrwoConnection::~YrkQrwoConnection() {
  if (socket_) socket_->setDelegate({});
  --gLive;
}

std::size_t YrkQrwoConnection::liveCount() { return gLive.load(); }

bool YrkQrwoConnection::connect() {
  // An exchange connects once; a second call, or one after it finished, returns false without
  // running a callback.
  if (socket_ || finished_) return false;
  const auto settings = YrkPushSettings::current();
  // The handlers and the timer hold weak pointers, since the object owns the delegate and strong
  // ones would form a cycle. weak_from_this works only if a shared_ptr owns the object, hence the
  // create() functions.
  std::weak_ptr<YrkQrwoConnection> weak = weak_from_this();
  delegate_ = std::make_shared<platform::TcpSocketDelegate>();
  delegate_->didConnect = [weak](const std::string&, uint16_t) {
    if (auto self = weak.lock()) self->didConnect();
  };
  delegate_->didRead = [weak](std::vector<uint8_t> data, long tag) {
    if (auto self = weak.lock()) self->didRead(std::move(data), tag);
  };
  delegate_->didDisconnect = [weak](std::optional<platform::TcpSocketError> error) {
    if (auto self = weak.lock()) self->didDisconnect(error);
  };
  auto socket = std::make_shared<platform::TcpSocket>(delegate_, platform::DispatchQueue::main());
  platform::TcpSocketError error;
  // On an immediate failure the error callback runs before connect returns, so callers set their
  // callbacks first.
  if (!socket->connect(settings.host, settings.port, settings.exchangeTimeoutSeconds, &error)) {
    log("socket get error: %s", error.localizedDescription.c_str());
    socket->setDelegate({});
    delegate_.reset();
    finished_ = true;  // a later send finds no socket and does nothing
    callError();
    return false;
  }
  socket_ = std::move(socket);
  // Callers drop their pointer right after send; this one keeps the exchange alive until finish
  // releases it.
  self_ = shared_from_this();
  if (settings.exchangeTimeoutSeconds > 0) {
    // The timer cannot be withdrawn, so it watches this token: finish resets it, and a timer
    // firing later finds it expired and does nothing. A limit of zero or less sets no timer.
    timerArmed_ = std::make_shared<bool>(true);
    std::weak_ptr<bool> armed = timerArmed_;
    platform::DispatchQueue::main()->after(std::chrono::duration_cast<platform::Clock::Duration>(
                                               std::chrono::duration<double>(settings.exchangeTimeoutSeconds)),
                                           [weak, armed] {
                                             if (armed.expired()) return;
                                             if (auto self = weak.lock()) self->timedOut();
                                           });
  }
  return true;
}

void YrkQrwoConnection::closeSocket() {
  if (!socket_) return;
  // Emptying the member first makes a second close, or a later write or read, do nothing.
  auto socket = std::move(socket_);
  socket->setDelegate({});
  socket->disconnect();
  // Released after the current event, never from inside the socket's own callback.
  platform::DispatchQueue::main()->async([socket] {});
}

void YrkQrwoConnection::writeFrame(std::span<const uint8_t> body, uint8_t cmd, long tag) {
  if (!socket_) return;
  socket_->write(YrkKzo::toFullKzoData(body, cmd), 0, tag);
}

void YrkQrwoConnection::readReply(long tag) {
  // didConnect and YrkQrwoRegister::send both ask for the first reply, in either order; reading_
  // drops the second request so that only one head is awaited.
  if (!socket_ || reading_) return;
  reading_ = true;
  head_.clear();
  socket_->readToLength(YrkKzo::kHeadLength, 0, tag);
}

void YrkQrwoConnection::didConnect() { readReply(0); }

// Called once for the head and again for the rest; an empty head_ marks the first case. A length
// of 117 leads to a read of 100 more bytes, while 17 or less means the head is the whole frame.
void YrkQrwoConnection::didRead(std::vector<uint8_t> data, long tag) {
  if (finished_) return;
  if (head_.empty()) {
    const uint32_t length = frameLength(data);
    if (length > YrkKzo::kHeadLength && socket_) {
      head_ = std::move(data);
      socket_->readToLength(length - YrkKzo::kHeadLength, 0, tag);
      return;
    }
  } else {
    // The head goes back in front, because fromFullKzoData expects a full frame with the code at
    // byte 16.
    data.insert(data.begin(), head_.begin(), head_.end());
    head_.clear();
  }
  // Cleared before the handler runs, because a two-step exchange asks for its second reply from
  // inside it.
  reading_ = false;
  didReadReply(std::move(data), tag);
}

// Our own closes let go of the socket's delegate first, so this is the connection ending before
// the exchange did (refused, reset, closed by the service, a socket time-out): its failure.
void YrkQrwoConnection::didDisconnect(const std::optional<platform::TcpSocketError>& error) {
  if (finished_) return;
  if (error)
    log("[yrkpush]connection ended: %s %d %s", error->domain.c_str(), error->code, error->localizedDescription.c_str());
  else log("[yrkpush]connection ended");
  callError();
  finish();
}

void YrkQrwoConnection::timedOut() {
  if (finished_) return;
  log("[yrkpush]exchange timed out");
  callError();
  finish();
}

void YrkQrwoConnection::finish() {
  if (finished_) return;
  // Set before the socket is closed, so a late read, disconnect or time-out returns early and no
  // second callback follows.
  finished_ = true;
  log("[yrkpush]Finished.");
  timerArmed_.reset();
  closeSocket();
  delegate_.reset();
  auto keep = std::move(self_);  // the object goes when this call returns
}

void YrkQrwoConnection::callSuccess() {
  if (auto& f = successSlot()) f();
}

void YrkQrwoConnection::callError() {
  if (auto& f = errorSlot()) f();
}

// ---- register ----

void YrkQrwoRegister::send(const std::string& token, uint32_t appID, const std::string& appkey,
                           const std::optional<std::string>& account) {
  if (!isConnecting()) return;
  YrkQrwoRegisterReq req;
  req.kzo_accessId = appID;
  req.kzo_account = account;
  req.kzo_token = token;
  // The app key is not sent as such: the request carries the MD5 digest of the token followed by
  // the key.
  req.kzo_accessKey = YrkHelper::md5(token + appkey);
  req.kzo_deviceType = 1;
  req.kzo_deviceId = "";
  req.kzo_appCert = "";
  req.kzo_keyEncrypted = 1;
  req.kzo_updateAutoTag = 2;
  req.kzo_appVersion = YrkHelper::getAppVersion();
  YrkMutableInfo info;
  auto wifi = YrkHelper::fetchSSIDInfo();
  auto lower = [](std::string s) {
    // The cast matters for bytes of 0x80 and above: tolower is undefined for negative values other
    // than EOF.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  info.kzo_ssid = lower(wifi["SSID"]);
  info.kzo_bssid = lower(wifi["BSSID"]);
  info.kzo_mac = YrkHelper::getMacAddress();
  req.kzo_mutableInfo = info;
  YrkDeviceInfo device;
  device.kzo_language = YrkHelper::getLanguage();
  req.kzo_deviceInfo = device;
  platform::Json::Object reserved;
  auto& setting = YrkSetting::getInstance();
  // Each entry is added only if it is set; with neither, an empty map is turned into JSON.
  if (auto ch = setting.Channel()) reserved["ch"] = *ch;
  if (auto gs = setting.GameServer()) reserved["gs"] = *gs;
  req.kzo_reserved = YrkHelper::getJson(platform::Json(std::move(reserved)));
  const auto body = req.toData();
  writeFrame(body, 4, 0);
  readReply(0);
}

void YrkQrwoRegister::didReadReply(std::vector<uint8_t> frame, long) {
  if (YrkKzo::fromFullKzoData(frame)) {
    // Recorded on every success, with or without a success callback.
    YrkRegisterModel model;
    model.Account = Account;
    model.IsRegistered = 1;
    // Saved before the callback, so a callback that registers again already meets the new record.
    YrkSqlite::getInstance().storeRegisterModel(std::move(model));
    callSuccess();
  } else {
    callError();
  }
  finish();
}

// ---- two-step exchanges ----

void YrkQrwoTwoStep::sendFirst(const std::optional<std::string>& token) {
  if (!isConnecting()) return;
  YrkQrwoReconnectReq req;
  req.kzo_token = token;
  req.kzo_deviceType = 1;
  YrkMutableInfo info;
  info.kzo_ssid.reset();
  info.kzo_bssid.reset();
  info.kzo_mac.reset();
  req.kzo_mutableInfo = info;
  writeFrame(req.toData(), 6, 0);
}

void YrkQrwoTwoStep::didReadReply(std::vector<uint8_t> frame, long tag) {
  // The tag given to readReply comes back here and tells the two replies apart.
  if (tag == 0) {
    if (auto body = YrkKzo::fromFullKzoData(frame)) (void)YrkQrwoReconnectRsp::fromData(*body);
    // The second message goes whatever the first reply said.
    sendSecond();
    readReply(1);
    return;
  }
  // Only the second reply decides between success and error.
  if (YrkKzo::fromFullKzoData(frame)) callSuccess();
  else callError();
  finish();
}

void YrkQrwoUnregister::send(const std::string& token) {
  // Kept for the digest in sendSecond, which runs after the first reply, when the store may
  // already hold a newer token.
  token_ = token;
  sendFirst(token);
}

void YrkQrwoUnregister::sendSecond() {
  auto& config = YrkConfig::getInstance();
  YrkQrwoUnregisterReq req;
  req.kzo_deviceType = 1;
  req.kzo_unregInfo.kzo_isUninstall = 1;
  req.kzo_unregInfo.kzo_timestamp = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count());
  req.kzo_unregInfo.kzo_appInfo.kzo_accessId = config.appId();
  req.kzo_unregInfo.kzo_appInfo.kzo_accessKey = YrkHelper::md5(token_ + config.appkey().value_or(""));
  req.kzo_unregInfo.kzo_appInfo.kzo_appCert = "";
  req.kzo_unregInfo.kzo_appInfo.kzo_keyEncrypted = 1;
  writeFrame(req.toData(), 5, 1);
}

void YrkQrwoTokenTag::send(const std::string& tagText, uint8_t tagFlag) {
  // Kept until the first reply is in, when sendSecond uses them.
  tag = tagText;
  flag = tagFlag;
  sendFirst(YrkStore::getInstance().getLocalToken());
}

void YrkQrwoTokenTag::sendSecond() {
  YrkQrwoTokenTagReq req;
  // This message names no token; the stored one went out with the first message.
  req.kzo_accessId = YrkConfig::getInstance().appId();
  req.kzo_tag = tag;
  req.kzo_flag = flag;
  writeFrame(req.toData(), 15, 1);
}

void YrkQrwoPushClick::send(uint32_t reportType) {
  type = reportType;
  sendFirst(YrkStore::getInstance().getLocalToken());
}

void YrkQrwoPushClick::sendSecond() {
  YrkQrwoPushClickReq req;
  YrkQrwoClickClientReport report;
  report.kzo_msgId = 0;
  report.kzo_accessId = YrkConfig::getInstance().appId();
  // bid and ts are the caller's to set before send; only the type is passed to it.
  report.kzo_broadcastId = bid;
  report.kzo_timestamp = ts;
  report.kzo_type = type;
  req.kzo_msgClickList.push_back(report);
  writeFrame(req.toData(), 16, 1);
}

}  // namespace yrk
