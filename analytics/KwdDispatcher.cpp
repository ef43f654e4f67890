/*
 * Posts batches of event texts and times TCP connections to ordered targets. sendEvent and send
 * queue work on door_; there batchText, framePayload and the cipher build the body inside
 * nsRequest, the caller's completion gets the outcome, and deliverReply then passes on a JSON
 * reply. nsRequest and speedTest themselves block the calling thread. speedTest returns nothing:
 * its results go into KwdConfig, where the caller picks them up. ending_ is atomic so that another
 * thread can stop a post under way.
 */
#include "analytics/KwdDispatcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "analytics/KwdConfig.h"
#include "analytics/KwdHelper.h"
#include "analytics/KwdLog.h"
#include "platform/device/NetworkInterfaces.h"
#include "platform/net/HostLookup.h"
#include "platform/net/HttpClient.h"
#include "platform/net/SpeedTestTargets.h"
#include "platform/net/Url.h"
#include "platform/sync/SingletonSlot.h"

namespace {

platform::SingletonSlot<KwdDispatcher> gDispatcher;

bool containsRc4(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("rc4") != std::string::npos;
}

// Connects within `limit`; true when the connection is made.
bool connectWithin(int fd, const sockaddr_in& address, std::chrono::milliseconds limit) {
  const int flags = fcntl(fd, F_GETFL, 0);
  // Non-blocking mode makes connect return at once, so that poll can bound the wait. The
  // descriptor stays in this mode.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // EINPROGRESS means the connection is still being made; another error is final.
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  // poll also wakes up for a refused connection, so being writable proves nothing yet; SO_ERROR
  // holds the real outcome, 0 for success.
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

std::chrono::milliseconds secondsSetting(double seconds) {
  // 2.5 gives 2500 ms, -1 gives 0 and 99999 is cut to 3600000 ms, which still fits the int that
  // poll takes.
  return std::chrono::milliseconds(static_cast<int64_t>(std::clamp(seconds, 0.0, 3600.0) * 1000));
}

}  // namespace

KwdDispatcher& KwdDispatcher::getInstance() { return gDispatcher.get(); }

void KwdDispatcher::resetForTesting() { gDispatcher.reset(); }

// build_ is a reference, so a descriptor passed in must outlive the dispatcher.
KwdDispatcher::KwdDispatcher(const KwdBuild& build) : build_(build), door_(build.dispatcherQueue) {}

// Posts already queued run first, while the handler they may call is still here (dropping the queue
// would not wait for them), and the door is shut before that wait, so no batch handed in meanwhile
// lands behind it.
KwdDispatcher::~KwdDispatcher() { door_.closeAndDrain(); }

// The arguments go on through C varargs, so callers pass plain values such as numbers and c_str()
// pointers, not std::string objects. A temporary string behind such a pointer lives until the call
// is over.
template <class... Args>
void KwdDispatcher::say(void (*sink)(const char*, ...), const char* format, Args... args) const {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (build_.logs) sink(format, args...);
#pragma GCC diagnostic pop
}

void KwdDispatcher::setReplyHandler(ReplyHandler handler) {
  std::lock_guard guard(handlerMutex_);
  replyHandler_ = std::move(handler);
}

std::string KwdDispatcher::batchText(const std::vector<std::string>& texts) {
  // Two brackets plus each text with a comma, one byte more than needed when there are texts: two
  // texts of 2 bytes reserve 8 and fill 7, as in "[{},{}]". An empty list gives "[]".
  size_t size = 2;
  for (const auto& t : texts) size += t.size() + 1;
  std::string batch;
  batch.reserve(size);
  batch += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) batch += ',';
    batch += texts[i];
  }
  batch += ']';
  return batch;
}

// 255 bytes go as they are, 256 are compressed. `encoding` is written only on success and may be
// null.
std::optional<std::vector<uint8_t>> KwdDispatcher::framePayload(const std::string& batch, std::string* encoding) {
  if (batch.size() < kGzipThreshold) {
    if (encoding) *encoding = "rc4";
    return std::vector<uint8_t>(batch.begin(), batch.end());
  }
  std::vector<uint8_t> zipped;
  if (KwdHelper::GZip({reinterpret_cast<const uint8_t*>(batch.data()), batch.size()}, &zipped) != 0)
    return std::nullopt;
  const auto n = static_cast<uint32_t>(batch.size());
  // The length is that of the text before compression, highest byte first: 300 bytes give 00 00 01
  // 2C.
  std::vector<uint8_t> payload{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  payload.insert(payload.end(), zipped.begin(), zipped.end());
  if (encoding) *encoding = "rc4,gzip";
  return payload;
}

bool KwdDispatcher::deliveredPastReplyCap(const platform::HttpClientResult& result) {
  return result.error && result.error->code == platform::UrlError::DataLengthExceedsMaximum && result.response &&
         result.response->statusCode == 200;
}

bool KwdDispatcher::nsRequest(const std::string& batch, std::optional<std::vector<uint8_t>>* reply) {
  // Read once per post, so the request and the deciphering of its reply use the same key even if
  // the settings change meanwhile.
  const KwdUploadSettings settings = build_.uploadSettings();
  // Cleared before the first exit, so that a failed post cannot leave an earlier reply with the
  // caller.
  if (reply) reply->reset();
  if (ending_.load()) {
    say(kwd::log, "Failed to send request for reason:%s", "the app is ending");
    return false;
  }
  say(kwd::debugLog, "Send stat events to access server.");
  std::string encoding;
  auto payload = framePayload(batch, &encoding);
  if (!payload) {
    say(kwd::log, "Failed to gzip data.");
    return false;
  }
  // Enciphers in place and must follow compression, because RC4 output has no redundancy left for
  // gzip to remove.
  if (!KwdHelper::ChiperRC4(*payload, settings.rc4Key)) {
    say(kwd::log, "Failed to send request for reason:%s", "the cipher is not available");
    return false;
  }
  platform::HttpClientRequest request;
  request.url = settings.reportUrl;
  request.method = "POST";
  request.timeoutSeconds = settings.timeoutSeconds;
  request.headers = {{"Connection", "keep-alive"}, {"Content-Type", "json"}, {"Content-Encoding", encoding}};
  request.body = std::move(*payload);
  request.maxBodyBytes = settings.maxReplyBytes;
  // The second argument lets the client look at ending_ while it waits, so endUploads also reaches
  // a post already under way.
  auto result = platform::HttpClient::sendSynchronous(request, [this] { return ending_.load(); });
  // Must come before the general error check, which would report failure for a batch the server
  // has accepted and could get its events sent twice.
  if (deliveredPastReplyCap(result)) {
    say(kwd::log, "Report response exceeds %u bytes: ignored", static_cast<unsigned>(request.maxBodyBytes));
    return true;
  }
  if (result.error) {
    say(kwd::log, "Failed to send request for reason:%s", result.error->localizedDescription.c_str());
    return false;
  }
  if (!result.response || result.response->statusCode != 200) {
    if (!result.data.empty()) say(kwd::log, "[ERROR]%s", std::string(result.data.begin(), result.data.end()).c_str());
    return false;
  }
  // An empty 200 body is a success without a reply: `reply` stays nullopt and deliverReply is not
  // called.
  if (result.data.empty()) return true;
  if (auto ce = platform::findHeader(result.response->headers, "Content-Encoding"); ce && containsRc4(*ce)) {
    // RC4 is symmetric, so the call that enciphers also deciphers. The header test ignores case
    // and finds "rc4" inside a list such as "rc4,gzip".
    KwdHelper::ChiperRC4(result.data, settings.rc4Key);
  }
  say(kwd::debugLog, "Report response content is %s with length:%d",
      std::string(result.data.begin(), result.data.end()).c_str(), static_cast<int>(result.data.size()));
  if (reply) *reply = std::move(result.data);
  return true;
}

void KwdDispatcher::send(std::vector<std::string> texts, std::function<void(bool)> callback) {
  if (texts.empty()) return;
  const bool taken = door_.async([this, texts = std::move(texts), callback = std::move(callback)] {
    std::optional<std::vector<uint8_t>> reply;
    const bool delivered = nsRequest(batchText(texts), &reply);
    if (delivered) say(kwd::debugLog, "Send stat request success");
    // The completion runs on the dispatcher's queue, and before the reply is handled, so the batch
    // is settled by the time a new configuration takes effect.
    if (callback) callback(delivered);
    if (delivered && reply) deliverReply(*reply);
  });
  if (!taken) say(kwd::log, "Failed to send request for reason:%s", "the dispatcher is closing");
}

void KwdDispatcher::deliverReply(const std::vector<uint8_t>& reply) {
  auto json = platform::Json::tryParse(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  if (!json || !json->isObject()) return;
  ReplyHandler handler;
  {
    std::lock_guard guard(handlerMutex_);
    // Copied under the lock and called outside it, so a handler may call setReplyHandler without
    // deadlock. A reply that is not a JSON object has already been dropped.
    handler = replyHandler_;
  }
  if (handler) {
    handler(*json);
  } else if (build_.defaultReply != nullptr) {
    build_.defaultReply(*json);
  }
}

void KwdDispatcher::sendEvent(const std::shared_ptr<KwdEvent>& event, std::function<void(bool)> callback) {
  if (!event) return;
  std::string text = event->toJsonString();
  const size_t length = KwdUtf16Length(text);
  // Type 3 is exempt from the limit. For other types the completion gets true although nothing was
  // sent, so the caller does not keep and retry an event that would be too long each time.
  if (length > KwdConfig::getInstance().maxReportEventLength() && event->getType() != 3) {
    kwd::log("[ERROR]Too large event content length to report:%u", static_cast<unsigned>(length));
    if (callback) callback(true);
    return;
  }
  if (!text.empty()) send({std::move(text)}, std::move(callback));
}

std::string KwdDispatcher::GetCurTime() {
  const auto now = std::chrono::system_clock::now();
  const time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  // strftime has no milliseconds, so they are appended, padded to three digits: 7 ms ends in
  // ":007".
  return kwd::format("%s:%03d", buf, static_cast<int>(ms));
}

std::vector<std::string> KwdDispatcher::splitSpeedString(const std::string& text) {
  return platform::speedTestUrls(text);
}

// Blocks for the lookup and the connect. Each failure sets st to -1 and leaves rip, ts and tm
// unset here; success sets st to 0 and fills them. The port is 80 when the URL names none.
KwdTestSpeed KwdDispatcher::taSocket(const std::string& urlText) {
  KwdTestSpeed record;
  const auto url = platform::Url::parse(urlText);
  record.dm = url ? url->host() : std::string();
  const uint16_t port = url && url->port() ? *url->port() : 80;
  record.pt = port;
  // Calendar time of the start, kept for the record only; the duration comes from t0 and t1.
  const auto start = static_cast<int64_t>(std::time(nullptr));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    kwd::log("Failed to create socket.");
    record.st = -1;
    return record;
  }
  const KwdConfig& config = KwdConfig::getInstance();
  // Measured on the monotonic clock: a change of the calendar time cannot spoil the figure.
  const auto t0 = std::chrono::steady_clock::now();
  // The clock is already running, so the figure covers the name lookup as well as the connect.
  const auto address = platform::lookupIPv4(*record.dm, secondsSetting(config.speedTestLookupSeconds()));
  if (!address) {
    ::close(fd);
    record.st = -1;
    return record;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = *address;
  if (!connectWithin(fd, target, secondsSetting(config.speedTestConnectSeconds()))) {
    ::close(fd);
    kwd::log("errorInfo socket. %s",
             kwd::format(" >> Failed to connect to %s:%u", record.dm->c_str(), static_cast<unsigned>(port)).c_str());
    record.st = -1;
    return record;
  }
  const auto t1 = std::chrono::steady_clock::now();
  record.rip = platform::ipv4Text(*address);
  record.st = 0;
  record.ts = start;
  // Stored in units of 10 ms, rounded down: 237 ms gives 23, and anything under 10 ms gives 0.
  record.tm = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count() / 10;
  ::close(fd);
  return record;
}

// Targets are tried one after another on the calling thread. With the default 8 targets and 10
// seconds each for lookup and connect, a run can take about 160 seconds, so it belongs on a
// background queue.
void KwdDispatcher::speedTest(const std::string& text) {
  KwdConfig& config = KwdConfig::getInstance();
  auto urls = splitSpeedString(text);
  // The order comes from a reply nobody vouches for: bound how many hosts it makes us contact.
  const size_t cap = config.maxSpeedTestTargets();
  if (urls.size() > cap) urls.resize(cap);
  std::string sp = "[";
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) sp += ',';
    sp += taSocket(urls[i]).toJsonString();
  }
  sp += ']';
  // Set even without targets, as "[]", which replaces the results of an earlier run. cn and op
  // keep their old values when the network type or carrier code is unavailable.
  config.setSp(sp);
  if (auto cn = KwdNetworkType()) config.setCn(*cn);
  if (auto op = KwdHelper::getInstance().getEnv()->mccmnc) config.setOp(*op);
}
