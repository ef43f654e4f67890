/*
 * Runs file transfers in two stages and describes the whole family of request classes in one
 * table. The first stage is an API call whose reply carries a ticket; upload and download override
 * apiBaseDidResponse to catch it and open a second exchange with the storage host named there.
 * finish() closes that exchange and hands the outcome to the base class. If the second stage
 * cannot start, the ticket reply itself goes to the base class as the answer. The object's state
 * is tested again before anything is sent, because a caller may cancel in between.
 */
#include "openplatform/DravoRequests.h"

#include <mutex>

#include "openplatform/net/OpenPlatformSettings.h"
#include "openplatform/net/VkpOpenSDKErrorUtil.h"

namespace openplatform {
namespace {

std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}
DravoSettings& settingsSlot() {
  static DravoSettings s;
  return s;
}

constexpr const char* kUserAgent = "Vnq_JyF_IOS";

std::vector<VkpPropertyDeclaration> props(std::initializer_list<const char*> names) {
  std::vector<VkpPropertyDeclaration> out;
  for (const char* n : names) out.push_back({n});
  return out;
}

// The URL of a registered class: its base URL, "/", its path.
std::optional<std::string> classURL(const std::string& className) {
  auto base = VkpAPIRequest::APIBaseURL(className);
  auto path = VkpAPIRequest::APIPath(className);
  if (!base || !path) return std::nullopt;
  return *base + "/" + *path;
}

std::optional<std::string> classMethod(const std::string& className) { return VkpAPIRequest::APIMethod(className); }

// make_shared matters here: weak_from_this in the upload and download classes yields an object
// only when a shared_ptr owns it, and without one the storage callbacks would find nobody to
// report to.
template <class T>
VkpAPIFactory maker() {
  return [](const std::string& className) -> std::shared_ptr<VkpAPIRequest> { return std::make_shared<T>(className); };
}

// The first stage answered "ret" 0.
bool firstStageOk(const APIResponse& r) {
  // The body must be an object whose "ret" reads as integer 0. A reply without "ret" fails the
  // test and does not start the second stage.
  if (r.retCode != 0 || !r.jsonResponse || !r.jsonResponse->isObject()) return false;
  auto ret = jsonInteger(r.jsonResponse->find("ret"));
  return ret && *ret == 0;
}

// Ticket fields may come as text or as whole numbers: 8080 and "8080" both give "8080". Other
// types count as missing.
std::optional<std::string> textOf(const platform::Json* v) {
  if (!v) return std::nullopt;
  if (auto* s = v->asString()) return *s;
  if (auto i = jsonInteger(v)) return std::to_string(*i);
  return std::nullopt;
}

// A server-given host ("name" or "name:port"): nothing that would change the path, the user part
// or the header block.
bool safeHost(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // A colon passes, because startDownload checks host and port joined as one text.
    if (c <= ' ' || c >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  return true;
}
// A path segment or header value from the server.
bool safeToken(const std::string& text, std::string_view forbidden) {
  // The unsigned type lets bytes from 0x80 up, as in UTF-8 text, pass; as signed chars they would
  // be negative and refused as control characters. An empty text passes too, so callers test for
  // that themselves.
  for (unsigned char c : text) {
    if (c < ' ' || c == 0x7F || forbidden.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

void setHeaders(platform::HttpClientRequest& r, std::initializer_list<std::pair<const char*, std::string>> headers) {
  for (const auto& [k, v] : headers) r.headers.emplace_back(k, v);
}

// retCode becomes 0 whatever the code, so an error told by the storage server still counts as a
// completed call. transportFailure sets 1 instead.
APIResponse outcome(int32_t code, const std::any& userData) {
  APIResponse r = VkpOpenSDKErrorUtil::apiResponseFromErrorCode(code);
  r.retCode = 0;
  r.userData = userData;
  return r;
}

APIResponse transportFailure(const RequestError& error, const std::any& userData) {
  APIResponse r = VkpOpenSDKErrorUtil::apiResponse(VkpOpenSDKErrorUtil::openSDKErrorFromOSError(error))
                      .value_or(VkpOpenSDKErrorUtil::apiResponseFromErrorCode(1));
  r.retCode = 1;
  r.userData = userData;
  return r;
}

}  // namespace

// Returns a copy, so a caller keeps one consistent set while another thread replaces the settings.
DravoSettings DravoSettings::current() {
  std::lock_guard lock(settingsMutex());
  return settingsSlot();
}
void DravoSettings::set(DravoSettings settings) {
  std::lock_guard lock(settingsMutex());
  settingsSlot() = std::move(settings);
}
void DravoSettings::resetForTesting() { set({}); }

// Each row gives a class name, its parent's name, its own parameters and a factory. Only the first
// row has a base URL function, and it reads the settings when called, so a later change of host is
// seen. The video and music rows name a photo class as parent and list no parameters. Every parent
// except VkpAPIRequest has its own row further up.
std::vector<std::pair<VkpAPIClassDescription, VkpAPIFactory>> dravoClasses() {
  const auto fileId = props({"param_file_id"});
  const auto list = props({"param_offset", "param_number"});
  const auto key = props({"param_key"});
  return {
      {{"Dravo_BaseRequest",
        "VkpAPIRequest",
        {},
        [] { return std::optional<std::string>(Dravo_BaseRequest::APIBaseURL()); }},
       maker<Dravo_BaseRequest>()},
      {{"Dravo_upload_photo_GET", "Dravo_BaseRequest",
        props({"param_sha", "param_md5", "param_size", "param_name", "param_upload_type"}), nullptr},
       maker<Dravo_upload_photo_GET>()},
      {{"Dravo_download_photo_GET", "Dravo_BaseRequest", fileId, nullptr}, maker<Dravo_download_photo_GET>()},
      {{"Dravo_get_photo_list_GET", "Dravo_BaseRequest", list, nullptr}, maker<Dravo_get_photo_list_GET>()},
      {{"Dravo_delete_photo_GET", "Dravo_BaseRequest", fileId, nullptr}, maker<Dravo_delete_photo_GET>()},
      {{"Dravo_get_photo_thumb_GET", "Dravo_download_photo_GET", props({"param_thumb"}), nullptr},
       maker<Dravo_get_photo_thumb_GET>()},
      {{"Dravo_upload_video_GET", "Dravo_upload_photo_GET", {}, nullptr}, maker<Dravo_upload_video_GET>()},
      {{"Dravo_upload_music_GET", "Dravo_upload_photo_GET", {}, nullptr}, maker<Dravo_upload_music_GET>()},
      {{"Dravo_download_video_GET", "Dravo_download_photo_GET", {}, nullptr}, maker<Dravo_download_video_GET>()},
      {{"Dravo_download_music_GET", "Dravo_download_photo_GET", {}, nullptr}, maker<Dravo_download_music_GET>()},
      {{"Dravo_get_video_list_GET", "Dravo_get_photo_list_GET", {}, nullptr}, maker<Dravo_get_video_list_GET>()},
      {{"Dravo_get_music_list_GET", "Dravo_get_photo_list_GET", {}, nullptr}, maker<Dravo_get_music_list_GET>()},
      {{"Dravo_delete_video_GET", "Dravo_delete_photo_GET", {}, nullptr}, maker<Dravo_delete_video_GET>()},
      {{"Dravo_delete_music_GET", "Dravo_delete_photo_GET", {}, nullptr}, maker<Dravo_delete_music_GET>()},
      {{"Dravo_check_record_GET", "Dravo_BaseRequest", key, nullptr}, maker<Dravo_check_record_GET>()},
      {{"Dravo_delete_record_GET", "Dravo_check_record_GET", {}, nullptr}, maker<Dravo_delete_record_GET>()},
      {{"Dravo_get_record_GET", "Dravo_check_record_GET", {}, nullptr}, maker<Dravo_get_record_GET>()},
      {{"Dravo_create_record_POST", "Dravo_BaseRequest", props({"param_key", "param_value"}), nullptr},
       maker<Dravo_create_record_POST>()},
      {{"Dravo_modify_record_POST", "Dravo_create_record_POST", {}, nullptr}, maker<Dravo_modify_record_POST>()},
      {{"Dravo_query_all_record_GET", "Dravo_BaseRequest", {}, nullptr}, maker<Dravo_query_all_record_GET>()},
  };
}

// A host set in DravoSettings wins over the mobile API host of the general settings.
std::string Dravo_BaseRequest::APIBaseURL() {
  const auto host = DravoSettings::current().graphApiHost;
  return (host ? *host : OpenPlatformSettings::current().mobileApiHost) + "/dravo";
}

Dravo_BaseRequest::Dravo_BaseRequest(const std::string& className)
    : VkpAPIRequest(classURL(className), classMethod(className), className) {}

// ---- upload ----

Dravo_upload_photo_GET::~Dravo_upload_photo_GET() { dropExchange(); }

void Dravo_upload_photo_GET::dropExchange() {
  // The delegate is taken off before cancelling, so that a callback raised by cancel cannot come
  // back to this object. With no exchange this does nothing, which lets the destructor, sendChunk
  // and finish call it at any time.
  if (!autoRequest_) return;
  autoRequest_->setDelegate({});
  autoRequest_->cancel();
  autoRequest_.reset();
}

void Dravo_upload_photo_GET::apiBaseDidResponse(APIBase* apiBase, const APIResponse& response) {
  // Callbacks made further down may release the last outside reference; keep holds the object
  // until this method returns.
  auto keep = weak_from_this().lock();
  if (firstStageOk(response) && state() == Loading) {
    if (!uploadInfo_) {
      if (const platform::Json* data = response.jsonResponse->find(kDravoTicketData); data && data->isObject()) {
        uploadInfo_ = *data;
      }
    }
    // The plan decides the offset and length of each piece: sendChunk reads them and
    // onStorageReply moves the plan on.
    plan_ = dravo::UploadPlan::forFile(paramUploadData_.size());
    if (plan_ && sendChunk()) {
      responseProcess(response);  // the ticket reply, chained under the final one
      return;
    }
    // Nothing went to the storage server: the ticket reply is the answer. It is chained already.
    VkpAPIRequest::apiBaseDidResponse(apiBase, response);
    return;
  }
  VkpAPIRequest::apiBaseDidResponse(apiBase, response);
}

bool Dravo_upload_photo_GET::sendChunk() {
  // Sends the piece the plan points at, first after the ticket reply and then after each storage
  // reply that asks for more. False means nothing was sent, and the caller decides what to answer.
  if (!plan_ || !uploadInfo_ || paramUploadData_.empty()) return false;
  const auto csumText = textOf(uploadInfo_->find(kDravoUploadCsum));
  const auto fileId = textOf(uploadInfo_->find(kDravoUploadFileId));
  const auto host = textOf(uploadInfo_->find(kDravoUploadHost));
  if (!csumText || !fileId || !host || !uploadInfo_->find(kDravoUploadPort) || !safeHost(*host)) return false;
  const ParamValue* shaValue = param("param_sha");
  const std::string* shaText = shaValue ? shaValue->text() : nullptr;
  auto sha = shaText ? Vkp_NSDataFromHex16String(*shaText) : std::nullopt;
  auto csum = Vkp_NSDataFromHex16String(*csumText);
  // The digest has to be supplied as hex text in "param_sha" and decode to exactly kDigestSize
  // bytes; it is not computed from the data here.
  if (!sha || sha->size() != dravo::kDigestSize || !csum) return false;
  // A view into paramUploadData_, not a copy. Offset 4 and length 3 in a 10-byte file give bytes 4
  // to 6, while the frame is still told the full size of 10.
  const auto chunk = std::span<const uint8_t>(paramUploadData_).subspan(plan_->offset(), plan_->length());
  auto frame = dravo::buildUploadFrame(*csum, *sha, paramUploadData_.size(), plan_->offset(), chunk);
  if (!frame) return false;

  platform::HttpClientRequest request;
  request.url = DravoSettings::current().storageScheme + "://" + *host + "/ftn_handler";
  request.method = "POST";
  setHeaders(request, {{"User-Agent", kUserAgent}, {"Connection", "Keep-Alive"}, {"Pragma", "no-cache"}});
  request.body = std::move(*frame);
  request.maxBodyBytes = 1u << 20;
  request.timeoutSeconds = OpenPlatformSettings::current().requestTimeoutSeconds;
  // The client's hook can turn the request down, or cancel this object while it runs. The second
  // case is why the state is read again right after it.
  if (auto cb = callback.lock(); cb && cb->cgiUploadRequestShouldBeginUploadingStorageRequest) {
    if (!cb->cgiUploadRequestShouldBeginUploadingStorageRequest(*this, request)) return false;
  }
  if (state() != Loading) return false;
  dropExchange();
  // One delegate serves all pieces. Its callbacks hold the object weakly: the object owns the
  // delegate, so a strong reference would form a cycle and keep both alive.
  if (!storageDelegate_) {
    storageDelegate_ = std::make_shared<VornexRequestDelegate>();
    std::weak_ptr<VkpAPIRequest> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<Dravo_upload_photo_GET>(weak.lock()); };
    storageDelegate_->didLoadRawResponse = [self](VornexRequest&, const Bytes& data) {
      if (auto me = self()) me->onStorageReply(data);
    };
    storageDelegate_->didFailWithError = [self](VornexRequest&, const RequestError& error) {
      if (auto me = self()) me->finish(transportFailure(error, me->paramUserData()));
    };
  }
  // The URL is read here, before the next line moves the request away.
  autoRequest_ = VornexRequest::getRequestWithParams(std::nullopt, "POST", storageDelegate_, request.url);
  autoRequest_->connectWithRequest(std::move(request));
  return true;
}

void Dravo_upload_photo_GET::onStorageReply(const Bytes& data) {
  if (!plan_) return;
  // onReply has to run before sendChunk, which takes the new offset and length from the plan.
  const auto step = plan_->onReply(dravo::parseStorageReply(data));
  switch (step.next) {
    case dravo::UploadPlan::Next::SendChunk:
      // A cancelled object stops here: no further chunk, no reply.
      if (!sendChunk() && state() == Loading) finish(outcome(7, paramUserData()));
      return;
    case dravo::UploadPlan::Next::Succeeded: finish(outcome(0, paramUserData())); return;
    case dravo::UploadPlan::Next::Failed: {
      APIResponse r = outcome(step.errorCode, paramUserData());
      // The server's own code travels as {"ret": code}; without one, finish puts in an empty
      // object if the response has no body.
      if (step.serverCode)
        r.jsonResponse = platform::Json(platform::Json::Object{{"ret", platform::Json(double(*step.serverCode))}});
      finish(std::move(r));
      return;
    }
  }
}

// The exchange is closed before the base class hears the outcome, since its callbacks may release
// the object. The qualified call goes past this class's own override, which handles first-stage
// replies.
void Dravo_upload_photo_GET::finish(APIResponse response) {
  auto keep = weak_from_this().lock();
  dropExchange();
  // An object, so the ticket reply is chained under it.
  if (!response.jsonResponse) response.jsonResponse = platform::Json(platform::Json::Object{});
  VkpAPIRequest::apiBaseDidResponse(nullptr, response);
}

// ---- download ----

Dravo_download_photo_GET::~Dravo_download_photo_GET() { dropExchange(); }

void Dravo_download_photo_GET::dropExchange() {
  if (!autoRequest_) return;
  autoRequest_->setDelegate({});
  autoRequest_->cancel();
  autoRequest_.reset();
}

void Dravo_download_photo_GET::apiBaseDidResponse(APIBase* apiBase, const APIResponse& response) {
  auto keep = weak_from_this().lock();
  // Unlike in the upload, the ticket is used at once and not stored, since a download needs just
  // one storage request.
  if (firstStageOk(response) && state() == Loading) {
    const platform::Json* ticket = response.jsonResponse->find(kDravoTicketData);
    if (ticket && ticket->isObject() && startDownload(*ticket)) {
      responseProcess(response);
      return;
    }
    VkpAPIRequest::apiBaseDidResponse(apiBase, response);
    return;
  }
  VkpAPIRequest::apiBaseDidResponse(apiBase, response);
}

bool Dravo_download_photo_GET::startDownload(const platform::Json& ticket) {
  const auto enc = textOf(ticket.find(kDravoDownloadEncryptUrl));
  const auto cookieName = textOf(ticket.find(kDravoDownloadCookieName));
  const auto cookieValue = textOf(ticket.find(kDravoDownloadCookieValue));
  const auto host = textOf(ticket.find(kDravoDownloadHost));
  const auto port = textOf(ticket.find(kDravoDownloadPort));
  if (!enc || enc->empty() || !cookieName || cookieName->empty() || !cookieValue || cookieValue->empty() || !host ||
      host->empty() || !port)
    return false;
  // Host and port are tested joined because both go into the URL as they are: a port of "80/x" is
  // refused for its slash. The encrypted part must stay a single path segment. The cookie name may
  // not hold "=", ";" or a space, while a cookie value such as "a=b" passes.
  if (!safeHost(*host + ":" + *port) || !safeToken(*enc, "/?#\\ ") || !safeToken(*cookieName, "=; ") ||
      !safeToken(*cookieValue, ";"))
    return false;
  platform::HttpClientRequest request;
  request.url = DravoSettings::current().storageScheme + "://" + *host + ":" + *port + "/ftn_handler/" + *enc + "/";
  request.method = "POST";
  // The Accept-Encoding header below invites a compressed reply, which has to be decoded before
  // its bytes are taken as the file.
  request.decodeContent = true;
  setHeaders(request, {{"User-Agent", kUserAgent},
                       {"Connection", "Keep-Alive"},
                       {"Pragma", "no-cache"},
                       {"Accept-Encoding", "gzip,deflate"},
                       {"Cookie", *cookieName + "=" + *cookieValue}});
  request.maxBodyBytes = VornexRequest::kMaxReplyBytes;
  request.timeoutSeconds = OpenPlatformSettings::current().requestTimeoutSeconds;
  if (auto cb = callback.lock(); cb && cb->cgiDownloadRequestShouldBeginDownloadingStorageRequest) {
    if (!cb->cgiDownloadRequestShouldBeginDownloadingStorageRequest(*this, request)) return false;
  }
  if (state() != Loading) return false;
  dropExchange();
  if (!storageDelegate_) {
    storageDelegate_ = std::make_shared<VornexRequestDelegate>();
    std::weak_ptr<VkpAPIRequest> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<Dravo_download_photo_GET>(weak.lock()); };
    // The head's status is stored because onDownloadReply gets only the body and needs the status
    // to tell a file from an error page.
    storageDelegate_->didReceiveResponse = [self](VornexRequest&, const platform::UrlResponse& head) {
      if (auto me = self()) me->status_ = head.statusCode;
    };
    storageDelegate_->didLoadRawResponse = [self](VornexRequest&, const Bytes& data) {
      if (auto me = self()) me->onDownloadReply(data);
    };
    storageDelegate_->didFailWithError = [self](VornexRequest&, const RequestError& error) {
      if (auto me = self()) me->finish(transportFailure(error, me->paramUserData()));
    };
  }
  // Cleared so that a status left from an earlier exchange cannot decide this one.
  status_.reset();
  autoRequest_ = VornexRequest::getRequestWithParams(std::nullopt, "POST", storageDelegate_, request.url);
  autoRequest_->connectWithRequest(std::move(request));
  return true;
}

void Dravo_download_photo_GET::onDownloadReply(const Bytes& data) {
  using platform::Json;
  // A reply without a stored status counts as a failure with status 0; a 404 is reported as
  // {"status": 404}.
  if (!status_ || *status_ < 200 || *status_ > 299) {
    // An error page is not the file.
    APIResponse r = outcome(1, paramUserData());
    r.jsonResponse = Json(Json::Object{{"status", Json(double(status_.value_or(0)))}});
    finish(std::move(r));
    return;
  }
  // A 2xx reply can still carry a storage error in its body, so the content is checked before it
  // is passed on as the file.
  if (auto code = dravo::downloadErrorCode(data)) {
    APIResponse r = outcome(1, paramUserData());
    r.jsonResponse = Json(Json::Object{{"ret", Json(double(*code))}});
    finish(std::move(r));
    return;
  }
  // std::string keeps zero bytes, so binary content comes through whole. "ret" is the text "0"
  // here but a number in the error reply above.
  APIResponse r = outcome(0, paramUserData());
  // The file's bytes as a byte string.
  r.jsonResponse =
      Json(Json::Object{{"ret", Json(std::string("0"))}, {"data", Json(std::string(data.begin(), data.end()))}});
  finish(std::move(r));
}

// Follows the same order as the upload: hold the object, close the exchange, then report through
// the base class. A response without a body gets an empty object first.
void Dravo_download_photo_GET::finish(APIResponse response) {
  auto keep = weak_from_this().lock();
  dropExchange();
  if (!response.jsonResponse) response.jsonResponse = platform::Json(platform::Json::Object{});
  VkpAPIRequest::apiBaseDidResponse(nullptr, response);
}

}  // namespace openplatform
