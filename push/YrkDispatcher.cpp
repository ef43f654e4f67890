/*
 * Posts framed text to the push service and decodes the framed replies. A typed send is queued on
 * the door, then passes a reachability test and, for "TOKEN", the registered flag and retry count
 * held in YrkStore. The post frames the body, checks the status and unpacks the reply, whose JSON
 * field "st" decides what goes back into the store. The push settings are asked again for each
 * send. Both request methods block the thread that calls them.
 */
#include "push/YrkDispatcher.h"

#include <cstdlib>

#include "platform/net/CurlSupport.h"
#include "platform/net/HttpClient.h"
#include "platform/net/Reachability.h"
#include "platform/net/SpeedTestTargets.h"
#include "push/YrkHelper.h"
#include "push/YrkLog.h"
#include "push/YrkPushSettings.h"
#include "push/YrkState.h"

namespace yrk {

namespace {
// Gives text like "{A = 1, B = 2}". A size of 1 means only the brace is there, so the first pair
// gets no comma; no headers give "{}".
std::string headerText(const platform::HttpHeaders& headers) {
  std::string out = "{";
  for (const auto& [k, v] : headers) out += (out.size() > 1 ? ", " : "") + k + " = " + v;
  return out + "}";
}
}  // namespace

// Built on first use, so the constructor's set-up runs on the thread of the first call.
YrkDispatcher& YrkDispatcher::getInstance() {
  static YrkDispatcher dispatcher;
  return dispatcher;
}

YrkDispatcher::YrkDispatcher() : door_("HttpDispatcher") {
  // The transfer library's one-time set-up keeps per-thread state of the thread that runs it: run it
  // here, on the caller's thread, rather than on the queue's, whose state would be lost at its end.
  platform::curl_support::initCurl();
}

// The sends already queued use the dispatcher: they run first (dropping the queue would not wait),
// and the door is shut before that wait, so no send handed in meanwhile lands behind it.
YrkDispatcher::~YrkDispatcher() { door_.closeAndDrain(); }

std::string YrkDispatcher::endpoint() {
  const auto settings = YrkPushSettings::current();
  return settings.httpScheme + "://" + settings.httpHost + "/";
}

std::optional<std::vector<uint8_t>> YrkDispatcher::frameBody(const std::string& text) {
  std::vector<uint8_t> payload(text.begin(), text.end());
  uint8_t head = 4;
  // 255 bytes go out plain under head 4; 256 bytes are compressed under head 6, which is 4 plus
  // the compression bit 2 that readReply tests. Empty text stays on the plain path and gives the
  // body 4, 0, 0.
  if (payload.size() >= 256) {
    std::vector<uint8_t> zipped;
    if (YrkHelper::GZip(payload, &zipped) != 0) {
      log("Failed to gzip data.");
      return std::nullopt;
    }
    payload = std::move(zipped);
    head = 6;
  }
  // The head carries the low 16 bits of the length (a longer payload is framed as it always was).
  const auto length = static_cast<uint16_t>(payload.size() & 0xFFFF);
  // The length is that of the payload after compression, high byte first: 300 bytes give 0x01,
  // 0x2C.
  std::vector<uint8_t> body{head, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

YrkDispatcher::ReplyStatus YrkDispatcher::readReply(std::span<const uint8_t> reply, std::vector<uint8_t>& out) {
  if (reply.empty()) return ReplyStatus::NoData;
  const uint8_t flags = reply[0];
  // The mask 6 joins data (4) and compressed (2), so either bit announces a payload. This test
  // precedes the size test, so a lone byte without those bits is NoData, not Failed.
  if ((flags & 6) == 0) return ReplyStatus::NoData;
  if (reply.size() < 3) {
    log("Receive invalid response:%d", static_cast<int>(reply.size()));
    return ReplyStatus::Failed;
  }
  // The payload runs from offset 3 to the reply's end. A three-byte reply with flag 4 is therefore
  // Data with an empty payload; with flag 2 it is Failed, since GUnzip refuses empty input.
  std::vector<uint8_t> payload(reply.begin() + 3, reply.end());
  if (flags & 2) {
    log("zip is true");
    std::vector<uint8_t> plain;
    if (YrkHelper::GUnzip(payload, &plain) != 0) {
      log("Failed to gzip data.");
      return ReplyStatus::Failed;
    }
    payload = std::move(plain);
  }
  // The only write to `out`: NoData and Failed leave the caller's vector as it was.
  out = std::move(payload);
  return ReplyStatus::Data;
}

// Sends the body without the three-byte head and only logs the outcome; the caller gets no result.
void YrkDispatcher::requestLite(const std::string& url, const std::string& body) {
  platform::HttpClientRequest request;
  request.url = url;
  request.body.assign(body.begin(), body.end());
  request.headers.emplace_back("Content-Type", "json");
  auto result = platform::HttpClient::sendSynchronous(request);
  if (result.error) log("error is %s", result.error->localizedDescription.c_str());
  log("httpcode is %s", result.response ? headerText(result.response->headers).c_str() : "(null)");
  log("result is %s", std::string(result.data.begin(), result.data.end()).c_str());
}

bool YrkDispatcher::yrkRequest(const std::string& url, const std::string& body, std::optional<std::string>* reply) {
  auto framed = frameBody(body);
  if (!framed) return false;
  const auto settings = YrkPushSettings::current();
  platform::HttpClientRequest request;
  request.url = url;
  request.timeoutSeconds = 10;
  request.headers = {{"Connection", "keep-alive"}, {"Content-Type", "json"}};
  request.body = std::move(*framed);
  // GUnzip applies the same setting to the unpacked payload.
  request.maxBodyBytes = settings.maxGunzipBytes;
  auto result = platform::HttpClient::sendSynchronous(request);
  if (result.error) {
    log("Failed to send request for reason:%s", result.error->localizedDescription.c_str());
    return false;
  }
  if (!result.response || result.response->statusCode != 200) {
    log("Receive invalid response:%d", result.response ? result.response->statusCode : 0);
    if (!result.data.empty()) log("[ERROR]%s", std::string(result.data.begin(), result.data.end()).c_str());
    return false;
  }
  // Reached only after a 200 status. Earlier failures leave the caller's old value in place, so
  // test the return value before reading `reply`.
  if (reply) reply->reset();
  if (result.data.empty()) return true;
  std::vector<uint8_t> data;
  const auto status = readReply(result.data, data);
  if (status == ReplyStatus::Failed) return false;
  log("httpcode is %s", headerText(result.response->headers).c_str());
  if (status == ReplyStatus::NoData) return true;
  const std::string text(data.begin(), data.end());
  log("Report response content is %s with length:%lu", text.c_str(), static_cast<unsigned long>(text.size()));
  // A payload of no bytes still sets `reply`, to an empty string, which differs from the nullopt
  // of a reply without data.
  if (reply) *reply = text;
  return true;
}

void YrkDispatcher::yrkSend(std::string body, std::string sendType) {
  // The lambda takes sendType by move before the door answers, so the log line for a refused send
  // needs its own copy.
  const std::string type = sendType;
  if (!door_.async([this, body = std::move(body), sendType = std::move(sendType)] { sendNow(body, sendType); })) {
    log("dispatcher is closing: %s send dropped", type.c_str());
  }
}

void YrkDispatcher::sendNow(const std::string& body, const std::string& sendType) {
  auto r = platform::Reachability::forInternetConnection();
  // A missing reachability object and unknown flags both count as no network. The send is then
  // dropped, not queued again.
  auto flags = r ? r->flags() : std::nullopt;
  if (!flags || (*flags & platform::kReachabilityFlagsReachable) == 0) {
    log("no active network.");
    return;
  }
  auto& store = YrkStore::getInstance();
  const bool token = sendType == "TOKEN";
  int64_t retry = 0;
  if (token) {
    if (store.ifDeviceTokenRegistered()) {
      log("device token is already registered");
      return;
    }
    retry = store.getDeviceTokenRetryNum();
    log("device token retryNum is %d", static_cast<int>(retry));
    // Counts 0, 1 and 2 still send. If the count is 2 and the service answers with a non-zero
    // "st", 3 is stored and the next token send stops here.
    if (retry > 2) return;
  }
  std::optional<std::string> reply;
  const bool sent = yrkRequest(endpoint(), body, &reply);
  log("response is %s", reply ? reply->c_str() : "(null)");
  // A failed post or a reply without data leaves the retry count unchanged, as does a reply that
  // is not a JSON object.
  if (!sent || !reply) return;
  auto json = YrkHelper::json2Obj(*reply);
  if (!json || !json->asObject()) return;
  // Stays -1 when "st" is absent or neither number nor text, which counts as a refusal for a
  // token. Both 0 and "0" give 0.
  int64_t st = -1;
  auto it = json->asObject()->find("st");
  if (it != json->asObject()->end()) {
    if (const double* n = it->second.asNumber()) st = static_cast<int64_t>(*n);
    else if (const std::string* s = it->second.asString()) st = std::strtoll(s->c_str(), nullptr, 10);
  }
  if (!token) return;
  if (st == 0) store.saveDeviceTokenRegistered();
  else store.saveDeviceTokenRetryNum(retry + 1);
}

std::vector<std::string> YrkDispatcher::splitSpeedString(const std::string& text) {
  return platform::speedTestUrls(text);
}

}  // namespace yrk
