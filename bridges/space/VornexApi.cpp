/*
 * Carries requests and responses between apps as keyed archives left on the general pasteboard,
 * with a URL that tells the receiver which pasteboard type to read. An incoming URL goes from
 * handleOpenURL through parseVornexMessage, which checks it before getReqFromUrl takes the archive
 * and decode rebuilds the object. A reply goes from sendRespMessageToVornexApp through validation,
 * archiving and packVornexRespMessage to opening the URL. VornexReqMgr keeps requests under number
 * keys so they can be answered later, and VornexDataMgr holds the app's identifiers; each is
 * created on first use and locks its own data.
 */
#include "bridges/space/VornexApi.h"

#include <cstring>

#include "openplatform/net/VkpApiTool.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/device/BundleInfo.h"
#include "platform/image/Image.h"
#include "platform/log/SystemLog.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/text/Ascii.h"
#include "platform/text/Hex.h"
#include "platform/text/Utf8.h"
#include "platform/urls/AppUrls.h"

namespace vornexapi {
namespace {

using platform::ArchivedObject;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;

// An absent value writes no key at all, so the archive keeps absent and empty text apart.
void putText(KeyedArchiver& c, const Text& v, std::string_view key) {
  if (v) c.encodeObject(*v, key);
}
void putBytes(KeyedArchiver& c, const OptBytes& v, std::string_view key) {
  if (v) c.encodeObject(*v, key);
}
// Counts UTF-16 units, not UTF-8 bytes: "é" is two bytes but one unit. Absent text counts 0 and so
// passes the upper limits.
size_t units(const Text& t) { return t ? platform::utf16Length(*t) : 0; }
size_t size(const OptBytes& b) { return b ? b->size() : 0; }
bool decodes(const OptBytes& b) { return b && platform::isImageData(*b); }

// Accepts a size stored as either a real or an integer number; a missing or other value reads as
// 0.
float readFloat(KeyedUnarchiver& c, std::string_view key) {
  auto o = c.decodeObject(key);
  if (!o || !o->value()) return 0;
  if (auto r = o->value()->realValue()) return static_cast<float>(*r);
  if (auto i = o->value()->int64Value()) return static_cast<float>(*i);
  return 0;
}

// The classes a message-API archive may create.
const std::vector<std::string>& allowedClasses() {
  static const std::vector<std::string> names{"VornexApiReq",
                                              "VornexApiResp",
                                              "VornexTextMessageObjV1",
                                              "VornexImageMessageObjV1",
                                              "VornexAudioMessageObjV1",
                                              "VornexVideoMessageV1",
                                              "VornexImageAndVideoMessageObjV1"};
  return names;
}

// These names must stay in step with allowedClasses(): decode picks a substitute name from there,
// and this list says which type to create for it. A bare VornexBaseMessageObj is in neither, so no
// archive creates one.
platform::ArchiveClassList classList() {
  platform::ArchiveClassList l;
  l.add<VornexApiReq>("VornexApiReq");
  l.add<VornexApiResp>("VornexApiResp");
  l.add<VornexTextMessageObjV1>("VornexTextMessageObjV1");
  l.add<VornexImageMessageObjV1>("VornexImageMessageObjV1");
  l.add<VornexAudioMessageObjV1>("VornexAudioMessageObjV1");
  l.add<VornexVideoMessageV1>("VornexVideoMessageV1");
  l.add<VornexImageAndVideoMessageObjV1>("VornexImageAndVideoMessageObjV1");
  return l;
}

// An MD5 digest is 16 bytes, hence 32 hex digits; upper-case letters are refused.
bool isHexDigest(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// ---- message objects ----

void VornexBaseMessageObj::encodeWithCoder(KeyedArchiver& c) const {
  // The key strings are the format shared with the other app, so renaming one on this side alone
  // loses that field. Subclasses write these base fields first, then their own.
  c.encodeInt32(nVersion, "nVersion");
  putText(c, sName, "sName");
  if (dictExpandInfo) c.encodeObject(*dictExpandInfo, "dictExpandInfo");
}
bool VornexBaseMessageObj::initWithCoder(KeyedUnarchiver& c) {
  nVersion = c.decodeInt32("nVersion");
  sName = c.decodeString("sName");
  if (auto d = c.decodeObject("dictExpandInfo"); d && d->dictionary()) dictExpandInfo = *d->dictionary();
  return !c.error();
}
bool VornexBaseMessageObj::isVaild() const { return units(sName) <= kMaxItemBytes; }

void VornexTextMessageObjV1::encodeWithCoder(KeyedArchiver& c) const {
  VornexBaseMessageObj::encodeWithCoder(c);
  putText(c, sText, "sText");
}
bool VornexTextMessageObjV1::initWithCoder(KeyedUnarchiver& c) {
  if (!VornexBaseMessageObj::initWithCoder(c)) return false;
  sText = c.decodeString("sText");
  return true;
}
bool VornexTextMessageObjV1::isVaild() const {
  return VornexBaseMessageObj::isVaild() && units(sText) <= kMaxItemBytes;
}

std::shared_ptr<VornexImageMessageObjV1> VornexImageMessageObjV1::withImageData(OptBytes data) {
  auto o = std::make_shared<VornexImageMessageObjV1>();
  o->dataImage = std::move(data);
  return o;
}
std::shared_ptr<VornexImageMessageObjV1> VornexImageMessageObjV1::withImageUrl(Text url) {
  auto o = std::make_shared<VornexImageMessageObjV1>();
  o->sUrl = std::move(url);
  return o;
}
std::shared_ptr<VornexImageMessageObjV1> VornexImageMessageObjV1::withType(int32_t type) {
  auto o = std::make_shared<VornexImageMessageObjV1>();
  o->nType = type;
  return o;
}
void VornexImageMessageObjV1::encodeWithCoder(KeyedArchiver& c) const {
  VornexBaseMessageObj::encodeWithCoder(c);
  putBytes(c, dataImage, "dataImage");
  putText(c, sUrl, "sUrl");
  putBytes(c, dataThumbImage, "dataThumbImage");
  // The key is "description", not the member's name; encode and decode have to use the same one.
  putText(c, sDescription, "description");
  c.encodeDouble(imageWidth, "imageWidth");
  c.encodeDouble(imageHeight, "imageHeight");
  c.encodeInt32(nType, "nType");
}
bool VornexImageMessageObjV1::initWithCoder(KeyedUnarchiver& c) {
  if (!VornexBaseMessageObj::initWithCoder(c)) return false;
  dataImage = c.decodeData("dataImage");
  sUrl = c.decodeString("sUrl");
  dataThumbImage = c.decodeData("dataThumbImage");
  sDescription = c.decodeString("description");
  imageWidth = readFloat(c, "imageWidth");
  imageHeight = readFloat(c, "imageHeight");
  nType = c.decodeInt32("nType");
  return !c.error();
}
bool VornexImageMessageObjV1::isVaild() const {
  if (!VornexBaseMessageObj::isVaild()) return false;
  if (size(dataImage) > kMaxArchiveBytes || units(sUrl) > kMaxItemBytes || size(dataThumbImage) > kMaxItemBytes ||
      units(sDescription) > kMaxItemBytes)
    return false;
  // Type 1 needs a link, and an empty one counts as missing. Type 2 needs bytes that pass as a
  // picture. Other types are bound only by the size limits.
  if (nType == 1 && units(sUrl) == 0) return false;
  if (nType == 2 && !decodes(dataImage)) return false;
  return true;
}

void VornexAudioMessageObjV1::encodeWithCoder(KeyedArchiver& c) const {
  VornexBaseMessageObj::encodeWithCoder(c);
  putText(c, sUrl, "sUrl");
  putText(c, sImagePreviewUrl, "sImagePreviewUrl");
  putBytes(c, dataImagePreview, "dataImagePreview");
  putText(c, sDescription, "description");
}
bool VornexAudioMessageObjV1::initWithCoder(KeyedUnarchiver& c) {
  if (!VornexBaseMessageObj::initWithCoder(c)) return false;
  sUrl = c.decodeString("sUrl");
  sImagePreviewUrl = c.decodeString("sImagePreviewUrl");
  dataImagePreview = c.decodeData("dataImagePreview");
  sDescription = c.decodeString("description");
  return true;
}
// Only upper limits are checked, so an audio message without a link passes.
bool VornexAudioMessageObjV1::isVaild() const {
  return VornexBaseMessageObj::isVaild() && units(sUrl) <= kMaxItemBytes && units(sImagePreviewUrl) <= kMaxItemBytes &&
         size(dataImagePreview) <= kMaxItemBytes && units(sDescription) <= kMaxItemBytes;
}

void VornexVideoMessageV1::encodeWithCoder(KeyedArchiver& c) const {
  VornexBaseMessageObj::encodeWithCoder(c);
  putText(c, sUrl, "sUrl");
  c.encodeInt32(nType, "nType");
  putText(c, sImagePreviewUrl, "sImagePreviewUrl");
  putBytes(c, dataImagePreview, "dataImagePreview");
  putText(c, sDescription, "description");
}
bool VornexVideoMessageV1::initWithCoder(KeyedUnarchiver& c) {
  if (!VornexBaseMessageObj::initWithCoder(c)) return false;
  sUrl = c.decodeString("sUrl");
  nType = c.decodeInt32("nType");
  sImagePreviewUrl = c.decodeString("sImagePreviewUrl");
  dataImagePreview = c.decodeData("dataImagePreview");
  sDescription = c.decodeString("description");
  return !c.error();
}
bool VornexVideoMessageV1::isVaild() const {
  return VornexBaseMessageObj::isVaild() && units(sUrl) <= kMaxItemBytes && units(sImagePreviewUrl) <= kMaxItemBytes &&
         size(dataImagePreview) <= kMaxItemBytes && units(sDescription) <= kMaxItemBytes;
}

std::shared_ptr<VornexImageAndVideoMessageObjV1> VornexImageAndVideoMessageObjV1::withMessage(const OptBytes& data,
                                                                                              const Text& videoUrl) {
  // Both halves are always created because isVaild() needs both, but only one is filled and the
  // picture wins: with decodable data the video link is dropped, and without it the data is
  // dropped and the link kept.
  auto o = std::make_shared<VornexImageAndVideoMessageObjV1>();
  o->image_ = VornexImageMessageObjV1::withImageData(std::nullopt);
  o->video_ = std::make_shared<VornexVideoMessageV1>(std::nullopt, 0);
  if (decodes(data)) o->image_->dataImage = data;
  else o->video_->sUrl = videoUrl;
  return o;
}
// Keeps picture bytes and video link from being set together: a new half that carries content
// clears the other's. Bytes that are no picture leave the link alone, and a null half is accepted
// but makes isVaild() fail.
void VornexImageAndVideoMessageObjV1::setObjImageMessage(std::shared_ptr<VornexImageMessageObjV1> image) {
  image_ = std::move(image);
  if (image_ && decodes(image_->dataImage) && video_) video_->sUrl.reset();
}
void VornexImageAndVideoMessageObjV1::setObjVideoMessage(std::shared_ptr<VornexVideoMessageV1> video) {
  video_ = std::move(video);
  // Only the picture bytes are cleared; the image half's own link and thumbnail stay.
  if (video_ && units(video_->sUrl) > 0 && image_) image_->dataImage.reset();
}
void VornexImageAndVideoMessageObjV1::setDataImage(const OptBytes& data) {
  if (!image_) image_ = VornexImageMessageObjV1::withImageData(std::nullopt);
  image_->dataImage = data;
  // The data is stored even when it is no picture, but only a picture displaces the video link.
  if (decodes(data) && video_) video_->sUrl.reset();
}
void VornexImageAndVideoMessageObjV1::setVideoUrl(const Text& url) {
  if (!video_) video_ = std::make_shared<VornexVideoMessageV1>(std::nullopt, 0);
  video_->sUrl = url;
  if (units(url) > 0 && image_) image_->dataImage.reset();
}
void VornexImageAndVideoMessageObjV1::encodeWithCoder(KeyedArchiver& c) const {
  VornexBaseMessageObj::encodeWithCoder(c);
  if (image_) c.encodeObject(image_, "imageMessage");
  if (video_) c.encodeObject(video_, "videoMessage");
}
bool VornexImageAndVideoMessageObjV1::initWithCoder(KeyedUnarchiver& c) {
  if (!VornexBaseMessageObj::initWithCoder(c)) return false;
  image_ = c.decodeObjectOfClass<VornexImageMessageObjV1>("imageMessage");
  video_ = c.decodeObjectOfClass<VornexVideoMessageV1>("videoMessage");
  return !c.error();
}
bool VornexImageAndVideoMessageObjV1::isVaild() const {
  return VornexBaseMessageObj::isVaild() && image_ && image_->isVaild() && video_ && video_->isVaild();
}

// ---- request and response ----

void VornexApiReq::encodeWithCoder(KeyedArchiver& c) const {
  c.encodeInt32(nMessageType, "nMessageType");
  c.encodeInt32(nPlatform, "nPlatform");
  c.encodeInt32(nSdkVersion, "nSdkVersion");
  c.encodeInt32(nSeq, "nSeq");
  ArchivedObject::Array items;
  for (const auto& m : arrMessage) items.emplace_back(m);
  c.encodeObject(std::move(items), "arrMessage");
  putText(c, sAppID, "sAppID");
  putText(c, sDescription, "description");
}
bool VornexApiReq::initWithCoder(KeyedUnarchiver& c) {
  nMessageType = c.decodeInt32("nMessageType");
  nPlatform = c.decodeInt32("nPlatform");
  nSdkVersion = c.decodeInt32("nSdkVersion");
  nSeq = c.decodeInt32("nSeq");
  // Entries that are not objects are skipped, so decoding puts no null pointer into arrMessage.
  // Their class is not checked here; users of the list cast each item.
  if (auto a = c.decodeObject("arrMessage"); a && a->array())
    for (const auto& e : *a->array())
      if (auto o = e.object()) arrMessage.push_back(o);
  sAppID = c.decodeString("sAppID");
  sDescription = c.decodeString("description");
  return !c.error();
}

// Accepts a base pointer so a decoded object can be passed as it is; null or another class is
// logged and gives null.
std::shared_ptr<VornexApiResp> VornexApiResp::respFromReq(const std::shared_ptr<platform::Archivable>& req) {
  auto r = std::dynamic_pointer_cast<VornexApiReq>(req);
  if (!r) {
    platform::systemLog("VornexApiResp init error: req is not VornexApiReq class or subClass");
    return nullptr;
  }
  auto resp = std::make_shared<VornexApiResp>();
  // The request is shared, not copied. It is archived inside the response, so its messages count
  // towards the response's size, and its nPlatform decides whether the reply can be sent.
  resp->objReq = r;
  return resp;
}
void VornexApiResp::encodeWithCoder(KeyedArchiver& c) const {
  c.encodeInt32(nRetCode, "nRetCode");
  putText(c, sRetMsg, "sRetMsg");
  if (objReq) c.encodeObject(objReq, "objReq");
}
bool VornexApiResp::initWithCoder(KeyedUnarchiver& c) {
  nRetCode = c.decodeInt32("nRetCode");
  sRetMsg = c.decodeString("sRetMsg");
  objReq = c.decodeObjectOfClass<VornexApiReq>("objReq");
  return !c.error();
}

// ---- URL decoder and utilities ----

std::optional<VornexUrlDecoder> VornexUrlDecoder::decoderWithUrl(const std::optional<platform::Url>& url) {
  if (!url) return std::nullopt;
  // Host and path keep their case: the format's literals are mixed-case.
  std::string_view text = url->absoluteString();
  VornexUrlDecoder d;
  const size_t colon = text.find(':');
  d.scheme = url->scheme();
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first because a "?" after "#" belongs to it and does not start a query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::optional<std::string_view> query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    d.host = std::string(rest.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (path.size() > 1) d.path = std::string(path.substr(1));
  if (query) {
    std::string_view qs = *query;
    while (true) {
      const size_t amp = qs.find('&');
      const std::string_view piece = qs.substr(0, amp);
      // Splits at the first "=", so a value may hold more of them. Pieces without one are ignored,
      // a repeated key keeps its last value, and nothing is percent-decoded.
      if (const size_t eq = piece.find('='); eq != std::string_view::npos)
        d.queryItem[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      qs = qs.substr(amp + 1);
    }
  }
  return d;
}

Text VornexApiUtil::md5(const Text& text) {
  if (!text) return std::nullopt;
  // strlen stops at the first NUL, so text after one does not affect the digest.
  const auto digest = platform::md5(std::string_view(text->c_str(), std::strlen(text->c_str())));
  return platform::hexString(std::span<const uint8_t>(digest.data(), digest.size()));
}

std::optional<std::vector<std::string>> VornexApiUtil::scheme(std::string_view urlTypeName) {
  return platform::Bundle::main().schemesForURLType(urlTypeName);
}

Text VornexApiUtil::GetURLWithParam(const Text& url, const std::map<std::string, std::string>& params) {
  openplatform::Params p;
  for (const auto& [key, value] : params) p.set(key, value);
  return openplatform::VkpApiTool::GetURLWithParam(url, p);
}

// ---- pack and parse ----

std::optional<Bytes> VornexMessagePack::dataWithVornexReqMessage(const std::shared_ptr<platform::Archivable>& message) {
  // Takes responses as well as requests; null fits neither cast and is refused.
  if (!std::dynamic_pointer_cast<VornexApiReq>(message) && !std::dynamic_pointer_cast<VornexApiResp>(message))
    return std::nullopt;
  KeyedArchiver a;
  a.encodeObject(message, kArchiveRootKey);
  auto r = a.finishEncoding();
  if (!r) {
    platform::systemLog("exception 序列化对象的时候出错");
    return std::nullopt;
  }
  return std::move(*r);
}

bool VornexMessagePack::messageVaild(const std::shared_ptr<platform::Archivable>& message) {
  const std::vector<std::shared_ptr<platform::Archivable>>* items = nullptr;
  if (auto resp = std::dynamic_pointer_cast<VornexApiResp>(message)) {
    // A response is judged by the messages of the request it answers, since those travel inside
    // it.
    if (resp->objReq) items = &resp->objReq->arrMessage;
  } else if (auto req = std::dynamic_pointer_cast<VornexApiReq>(message)) {
    items = &req->arrMessage;
  }
  if (!items) return true;
  for (const auto& item : *items)
    if (auto m = std::dynamic_pointer_cast<VornexBaseMessageObj>(item); m && !m->isVaild()) return false;
  return true;
}

std::string VornexMessagePack::pasteboardType(const char* missingIdentifierLog) {
  auto id = platform::Bundle::main().identifier;
  // The type is derived from this app's own bundle identifier, which is why packVornexRespMessage
  // has to name it in the URL for the receiver. The fixed fallback name keeps `id` set, so md5
  // below always returns a value to dereference.
  if (!id) {
    platform::systemLog(missingIdentifierLog);
    id = "kVornexApiPastBoard";
  }
  return *VornexApiUtil::md5(id);
}

std::optional<platform::Url> VornexMessagePack::packVornexRespMessage(const Bytes& data, int32_t platformNumber) {
  const std::string type = pasteboardType("vornexApi error: CFBundleIdentifier没填写");
  auto general = platform::Pasteboard::generalPasteboard();
  // The archive goes onto the pasteboard before the URL exists, so it is there when the receiver
  // follows the URL. It also stays there when the platform is not 1 and no URL is returned.
  if (!general->setData(data, type)) return std::nullopt;
  if (platformNumber != 1) return std::nullopt;
  openplatform::Params params;
  params.set(kPastboardName, general->name());
  params.set(kPastboardType, type);
  // The host and path built here are the ones canOpenURL checks on the receiving side.
  const std::string base = std::string(kMorviSupportSDK) + "://" + std::string(kVornexApiReqFromVornexApp) + "/" +
                           std::string(kVornexRespContent);
  auto text = openplatform::VkpApiTool::GetURLWithParam(base, params);
  return text ? platform::Url::parse(*text) : std::nullopt;
}

void VornexMessagePack::packVornexReqMessage(const Bytes& data, const Text&) {
  if (!platform::Pasteboard::generalPasteboard()->setData(
          data, pasteboardType("vornexApi error: CFBundleIdentifier每填写"))) {
    platform::systemLog("VornexApi: request not written to the pasteboard");
  }
}

std::shared_ptr<platform::Archivable> VornexMessageParse::decode(std::span<const uint8_t> archive) {
  KeyedUnarchiver u(archive, classList());
  auto delegate = std::make_shared<platform::KeyedUnarchiverDelegate>();
  // A newer class of the other app decodes as its nearest allowed ancestor, never as anything else.
  delegate->cannotDecodeObjectOfClassName = [](KeyedUnarchiver&, const std::string&,
                                               const std::vector<std::string>& chain) -> std::optional<std::string> {
    // The first allowed name in the chain wins: for an unknown class whose chain goes on to
    // VornexImageMessageObjV1, the object is built as that class. No match refuses the object.
    for (const auto& name : chain)
      for (const auto& allowed : allowedClasses())
        if (name == allowed) return name;
    return std::nullopt;
  };
  u.setDelegate(delegate);
  if (u.error()) return nullptr;
  auto r = u.decodeTopLevelObject(kArchiveRootKey);
  return r ? r->object() : nullptr;
}

std::shared_ptr<platform::Archivable> VornexMessageParse::getReqFromUrl(const VornexUrlDecoder& d) {
  if (auto name = d.queryItem.find(std::string(kPastboardName)); name != d.queryItem.end())
    platform::systemLog(name->second);
  auto type = d.queryItem.find(std::string(kPastboardType));
  // Only the digest form this interface writes: a URL cannot name any other pasteboard type.
  if (type == d.queryItem.end() || !isHexDigest(type->second)) {
    platform::systemLog("exception 序列化对象的时候出错");
    return nullptr;
  }
  auto general = platform::Pasteboard::generalPasteboard();
  // The bytes are fetched before the removal, and the removal happens even if decoding then fails,
  // so a written archive can be taken once.
  auto bytes = general->dataForPasteboardType(type->second);
  (void)general->removeDataForPasteboardType(type->second);  // read once; a leftover is never read again
  auto object = bytes ? decode(*bytes) : nullptr;
  if (!object) platform::systemLog("exception 序列化对象的时候出错");
  return object;
}

std::shared_ptr<platform::Archivable> VornexMessageParse::parseVornexMessage(const std::optional<platform::Url>& url) {
  auto d = VornexUrlDecoder::decoderWithUrl(url);
  // The check has to come before getReqFromUrl, which removes pasteboard data: a URL meant for
  // something else must not use up an archive.
  if (!d || !VornexApiInterface::canOpenURL(url)) return nullptr;
  return getReqFromUrl(*d);
}

// ---- interface ----

bool VornexApiInterface::canOpenURL(const std::optional<platform::Url>& url, const VornexApiInterfaceDelegate*) {
  auto d = VornexUrlDecoder::decoderWithUrl(url);
  if (!d) return false;
  auto schemes = VornexApiUtil::scheme(kVornexApiSchemeIdenfiter);
  if (!schemes) return false;
  bool ours = false;
  // Only the registered schemes are lowered here, so a match relies on the URL's scheme being
  // lower-case already; host and path must match in exact case.
  for (const auto& s : *schemes) ours = ours || platform::lowercased(s) == d->scheme;
  return ours && d->host == kVornexApiReqFromVornexApp && d->path &&
         (*d->path == kVornexReqContent || *d->path == kVornexRespContent);
}

// True means the URL carried an object that is not a response. A request whose handler returns
// false is answered with -1, and that send's own result is dropped; with no handler the request
// counts as handled and no reply goes out.
bool VornexApiInterface::handleOpenURL(const std::optional<platform::Url>& url,
                                       const VornexApiInterfaceDelegate* delegate) {
  auto object = VornexMessageParse::parseVornexMessage(url);
  if (!object) return false;
  if (auto req = std::dynamic_pointer_cast<VornexApiReq>(object)) {
    if (delegate && delegate->onVornexReq && !delegate->onVornexReq(req)) {
      if (auto resp = VornexApiResp::respFromReq(req)) {
        resp->nRetCode = -1;
        sendRespMessageToVornexApp(resp);
      }
    }
    return true;
  }
  if (std::dynamic_pointer_cast<VornexApiResp>(object)) return false;
  return true;
}

// Returns 0 when sent, -1 for no response, 5 when its request is absent or not from platform 1, 1
// when the app is not installed, 2 when it lacks this interface, 3 for invalid or oversized
// content, 4 when the pasteboard, URL or opening fails. The checks run first so that a reply
// refused by them never touches the pasteboard.
int VornexApiInterface::sendRespMessageToVornexApp(const std::shared_ptr<VornexApiResp>& resp) {
  if (!resp) return -1;
  if (!resp->objReq || resp->objReq->nPlatform != 1) return 5;
  if (!installIphoneMorvi()) return 1;
  if (!iphoneMorviSupportApi()) return 2;
  if (!VornexMessagePack::messageVaild(resp)) return 3;
  auto data = VornexMessagePack::dataWithVornexReqMessage(resp);
  if (!data || data->size() > kMaxArchiveBytes) return 3;
  auto url = VornexMessagePack::packVornexRespMessage(*data, 1);
  if (!url) return 4;
  return platform::AppUrls::openURL(*url) ? 0 : 4;
}

namespace {
bool canOpen(std::string_view scheme) {
  auto u = platform::Url::parse(std::string(scheme) + "://");
  return u && platform::AppUrls::canOpenURL(*u);
}
}  // namespace

bool VornexApiInterface::installIphoneMorvi() { return canOpen(kMorviScheme); }
bool VornexApiInterface::iphoneMorviSupportApi() { return canOpen(kMorviSupportSDK); }
bool VornexApiInterface::isVornexAppInstall(int32_t p) {
  return p == 0 ? canOpen(kJyScheme) : p == 1 ? canOpen(kMorviScheme) : false;
}
bool VornexApiInterface::isVornexAppSupportVornexApi(int32_t p) {
  return p == 0 ? canOpen(kJySupportSDK) : p == 1 ? canOpen(kMorviSupportSDK) : false;
}

bool VornexApiInterface::openThirdApp(const Text& appId) {
  // The id lands inside a scheme: anything but scheme characters (":", "/", "?", ...) would make
  // the text open some other address.
  if (!appId || appId->empty()) return false;
  for (char c : *appId)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '+'))
      return false;
  auto url = platform::Url::parse("vornex" + *appId + ".content://");
  return url && platform::AppUrls::openURL(*url);
}

void VornexApiInterface::registApp(const Text& appId) { VornexDataMgr::dataCenter().setAppId(appId); }

// ---- request store ----

namespace {
// A pointer slot, not a static object, so that resetForTesting() can destroy the manager and the
// next instance() makes a new one.
std::unique_ptr<VornexReqMgr>& reqMgrSlot() {
  static std::unique_ptr<VornexReqMgr> slot;
  return slot;
}
std::unique_ptr<VornexDataMgr>& dataMgrSlot() {
  static std::unique_ptr<VornexDataMgr> slot;
  return slot;
}
// Guards both slots, not the managers' contents, which have their own locks. The reference handed
// out outlives the lock, so a reset must not happen while someone still uses one.
std::mutex& singletonMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

VornexReqMgr& VornexReqMgr::instance() {
  std::lock_guard lock(singletonMutex());
  auto& slot = reqMgrSlot();
  if (!slot) slot = std::make_unique<VornexReqMgr>();
  return *slot;
}

void VornexReqMgr::resetForTesting() {
  std::lock_guard lock(singletonMutex());
  reqMgrSlot().reset();
}

// The caller holds mutex_. Requests are the same when sequence and platform number agree, even if
// they are different objects. -1 means not found, and callers test for key > 0, so real keys have
// to be positive.
int64_t VornexReqMgr::findLocked(const VornexApiReq& req) const {
  for (const auto& [key, kept] : arrReq)
    if (kept->nSeq == req.nSeq && kept->nPlatform == req.nPlatform) return key;
  return -1;
}

int64_t VornexReqMgr::seqFromReq(const std::shared_ptr<VornexApiReq>& req) {
  if (!req) return -1;
  // One lock covers the search and the insert, so two threads cannot store the same request twice.
  // A second request with nSeq 7 and nPlatform 1 gets the first one's key, and the first object
  // stays stored.
  std::lock_guard lock(mutex_);
  if (int64_t key = findLocked(*req); key > 0) return key;
  const int64_t key = nextKey_++;
  arrReq.emplace(key, req);
  return key;
}

void VornexReqMgr::rmReq(const std::shared_ptr<VornexApiReq>& req) {
  if (!req) return;
  std::lock_guard lock(mutex_);
  if (int64_t key = findLocked(*req); key > 0) arrReq.erase(key);
}

void VornexReqMgr::rmSeq(int64_t seq) {
  std::lock_guard lock(mutex_);
  arrReq.erase(seq);
}

std::shared_ptr<VornexApiReq> VornexReqMgr::reqFromSeq(int64_t seq) const {
  std::lock_guard lock(mutex_);
  auto it = arrReq.find(seq);
  // The returned pointer keeps the request alive after rmSeq or rmReq drops it from the store.
  return it == arrReq.end() ? nullptr : it->second;
}

std::shared_ptr<VornexApiResp> VornexReqMgr::respFromSeq(int64_t seq) const {
  auto req = reqFromSeq(seq);
  return req ? VornexApiResp::respFromReq(req) : nullptr;
}

std::optional<VornexReqMgr::Items> VornexReqMgr::vornexMessageObjFromSeq(int64_t seq) const {
  auto req = reqFromSeq(seq);
  if (!req) return std::nullopt;
  // Absent means an unknown key; an empty list means a known request with no messages. The list is
  // a copy, but its items are shared.
  return req->arrMessage;
}

std::optional<VornexReqMgr::Items> VornexReqMgr::vornexMessageObjFromMessageType(int64_t seq, int32_t kind) const {
  std::optional<Items> picked;
  auto pick = [&](auto found) {
    if (!found) return;
    picked.emplace(found->begin(), found->end());
  };
  // Kind 1 picks pictures and 2 audio; others give an absent list.
  if (kind == 1) pick(vornexMessageObjFromMessageClass<VornexImageMessageObjV1>(seq));
  else if (kind == 2) pick(vornexMessageObjFromMessageClass<VornexAudioMessageObjV1>(seq));
  return picked;
}

bool VornexReqMgr::isContainMessageType(int64_t seq, int32_t kind) const {
  auto found = vornexMessageObjFromMessageType(seq, kind);
  return found && !found->empty();
}

size_t VornexReqMgr::count() const {
  std::lock_guard lock(mutex_);
  return arrReq.size();
}

// ---- data centre ----

VornexDataMgr& VornexDataMgr::dataCenter() {
  std::lock_guard lock(singletonMutex());
  auto& slot = dataMgrSlot();
  if (!slot) slot = std::make_unique<VornexDataMgr>();
  return *slot;
}

void VornexDataMgr::resetForTesting() {
  std::lock_guard lock(singletonMutex());
  dataMgrSlot().reset();
}

// Each getter copies its field under the lock, so a caller never reads a field while another
// thread sets it. Fields are locked one call at a time, so reading two of them is no joint
// snapshot.
#define VORNEX_DATA_FIELD(Getter, Setter, member) \
  Text VornexDataMgr::Getter() const {            \
    std::lock_guard lock(mutex_);                 \
    return member;                                \
  }                                               \
  void VornexDataMgr::Setter(Text v) {            \
    std::lock_guard lock(mutex_);                 \
    member = std::move(v);                        \
  }
VORNEX_DATA_FIELD(appId, setAppId, appId_)
VORNEX_DATA_FIELD(sdkVersion, setSdkVersion, sdkVersion_)
VORNEX_DATA_FIELD(openId, setOpenId, openId_)
VORNEX_DATA_FIELD(uin, setUin, uin_)
#undef VORNEX_DATA_FIELD

}  // namespace vornexapi
