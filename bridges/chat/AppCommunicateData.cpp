/*
 * Converts between the message model and the flat dictionary that a command record carries.
 * Encoding starts with initCommonField, which creates the dictionary and its common keys; the Make
 * functions then check their input and add their own keys, and ReqToData and RespToData pick the
 * command from the dynamic type of the message. Decoding starts in the constructor, which parses
 * the common fields, after which the readers check the command code and rebuild objects on demand.
 * Media objects pass through Spread in both directions, so the different classes share one set of
 * keys. File bytes are the exception to the flat form: the decoders read them from the fileData
 * member.
 */
#include "bridges/chat/AppCommunicateData.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "bridges/chat/LumoApiUtil.h"
#include "platform/image/Image.h"
#include "platform/text/Utf8.h"

namespace lumo {
namespace {

using platform::PlistValue;

// Limits count UTF-16 units, not the UTF-8 bytes stored here: a character outside the basic plane
// takes 4 bytes in the string but counts as 2.
size_t units(const std::string& text) { return platform::utf16Length(text); }

// Over the limit when present.
bool over(const Text& t, size_t limit) { return t && units(*t) > limit; }
// The limit itself is allowed: a thumbnail of 32768 bytes passes, one of 32769 does not.
bool over(const Bytes& b, size_t limit) { return b && b->size() > limit; }
bool nonEmpty(const Text& t) { return t && !t->empty(); }
bool nonEmpty(const Bytes& b) { return b && !b->empty(); }

// How one media object spreads into the record's keys.
struct Spread {
  // Filled in by spread() when encoding. When decoding it stays 0, because the type is handed to
  // makeObject separately.
  uint32_t objectType = 0;
  Text mediaUrl, mediaLowBandUrl, mediaDataUrl, mediaLowBandDataUrl, extInfo, fileExt;
  Bytes fileBytes;
};

// Finds the class by dynamic_cast and gives none for a null pointer or an unlisted class. The
// numbers 2 to 8 are part of the record format and must match the cases in makeObject.
std::optional<Spread> spread(const LmoMediaObject* object) {
  Spread s;
  if (auto* o = dynamic_cast<const LmoImageObject*>(object)) {
    s.objectType = 2;
    s.mediaUrl = o->imageUrl;
    s.fileBytes = o->imageData;
  } else if (auto* o = dynamic_cast<const LmoMusicObject*>(object)) {
    s.objectType = 3;
    s.mediaUrl = o->musicUrl;
    s.mediaLowBandUrl = o->musicLowBandUrl;
    s.mediaDataUrl = o->musicDataUrl;
    s.mediaLowBandDataUrl = o->musicLowBandDataUrl;
  } else if (auto* o = dynamic_cast<const LmoVideoObject*>(object)) {
    s.objectType = 4;
    s.mediaUrl = o->videoUrl;
    s.mediaLowBandUrl = o->videoLowBandUrl;
  } else if (auto* o = dynamic_cast<const LmoWebpageObject*>(object)) {
    s.objectType = 5;
    s.mediaUrl = o->webpageUrl;
  } else if (auto* o = dynamic_cast<const LmoFileObject*>(object)) {
    s.objectType = 6;
    s.fileExt = o->fileExtension;
    s.fileBytes = o->fileData;
  } else if (auto* o = dynamic_cast<const LmoAppExtendObject*>(object)) {
    s.objectType = 7;
    s.mediaUrl = o->url;
    s.extInfo = o->extInfo;
    s.fileBytes = o->fileData;
  } else if (auto* o = dynamic_cast<const LmoEmoticonObject*>(object)) {
    s.objectType = 8;
    s.fileBytes = o->emoticonData;
  } else {
    return std::nullopt;
  }
  return s;
}

// The inverse of spread(): each case reads back the fields that spread() filled for that number.
// Fields that were absent in the record stay absent in the object.
std::shared_ptr<LmoMediaObject> makeObject(uint32_t objectType, const Spread& s) {
  switch (objectType) {
    case 2: {
      auto o = LmoImageObject::object();
      o->imageUrl = s.mediaUrl;
      o->imageData = s.fileBytes;
      return o;
    }
    case 3: {
      auto o = LmoMusicObject::object();
      o->musicUrl = s.mediaUrl;
      o->musicLowBandUrl = s.mediaLowBandUrl;
      o->musicDataUrl = s.mediaDataUrl;
      o->musicLowBandDataUrl = s.mediaLowBandDataUrl;
      return o;
    }
    case 4: {
      auto o = LmoVideoObject::object();
      o->videoUrl = s.mediaUrl;
      o->videoLowBandUrl = s.mediaLowBandUrl;
      return o;
    }
    case 5: {
      auto o = LmoWebpageObject::object();
      o->webpageUrl = s.mediaUrl;
      return o;
    }
    case 6: {
      auto o = LmoFileObject::object();
      o->fileExtension = s.fileExt;
      o->fileData = s.fileBytes;
      return o;
    }
    case 7: {
      auto o = LmoAppExtendObject::object();
      o->extInfo = s.extInfo;
      o->fileData = s.fileBytes;
      o->url = s.mediaUrl;
      return o;
    }
    case 8: {
      auto o = LmoEmoticonObject::object();
      o->emoticonData = s.fileBytes;
      return o;
    }
    default: return nullptr;
  }
}

// Range check before the cast, so that a large number is not silently wrapped: for uint32_t,
// 4294967296 and -1 both give none. T has to be a type whose limits fit in int64_t.
template <class T>
std::optional<T> narrow(std::optional<int64_t> v) {
  if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*v);
}

}  // namespace

std::optional<int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Requiring the parse to reach the end rejects trailing characters: "12a" stops after 2
  // characters out of 3 and gives none. from_chars itself refuses leading spaces and a plus sign,
  // and reports overflow through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

AppCommunicateData::AppCommunicateData(const Dictionary& dict) {
  // These values stand if the command turns out to be unusable. Note that result is then 0, not
  // the default 1 of a new record.
  command_ = 0;
  result = 0;
  auto cmd = dict.find("command");
  auto code = (cmd != dict.end() && cmd->second.string()) ? narrow<uint32_t>(parseDecimal(*cmd->second.string()))
                                                          : std::nullopt;
  // Leaves before dict_ is set, so the decoders find no dictionary and return nothing. A command
  // such as "abc" or "-1" ends here just like a missing one.
  if (!code) return;
  command_ = *code;
  // Has to come before the lines below, because text() reads from dict_.
  dict_ = dict;
  conversationAccount = text("account");
  // Anything but exactly "1", including a missing key, means false.
  returnFromApp = text("returnFromApp") == "1";
  openID = text("openID");
  sdkVer = text("sdkver");
  lang = text("language");
  country = text("country");
  // An answer that does not say it succeeded has failed.
  auto r = text("result");
  // "-2" gives -2, while a missing value, "ok" and a number outside int32 all give the common
  // error code.
  result = narrow<int32_t>(r ? parseDecimal(*r) : std::nullopt).value_or(kLmoErrCodeCommon);
  auto sc = text("scene");
  // An unreadable scene keeps the member's default of 0.
  if (auto v = narrow<int32_t>(sc ? parseDecimal(*sc) : std::nullopt)) scene = *v;
}

// None covers three cases alike: no dictionary, no such key, and a value that is not a string.
Text AppCommunicateData::text(std::string_view key) const {
  if (!dict_) return std::nullopt;
  auto it = dict_->find(key);
  if (it == dict_->end() || !it->second.string()) return std::nullopt;
  return *it->second.string();
}

// Drops an overlong value whole instead of cutting it short.
Text AppCommunicateData::boundedText(std::string_view key, size_t limit) const {
  auto t = text(key);
  return over(t, limit) ? std::nullopt : t;
}

Bytes AppCommunicateData::bytes(std::string_view key) const {
  if (!dict_) return std::nullopt;
  auto it = dict_->find(key);
  if (it == dict_->end() || !it->second.data()) return std::nullopt;
  return *it->second.data();
}

// Does nothing without a dictionary, so initCommonField must have run first. An absent value
// leaves the key out of the record, while an empty string is written as such.
void AppCommunicateData::put(const char* key, const Text& value) {
  if (value && dict_) dict_->insert_or_assign(key, PlistValue(*value));
}

void AppCommunicateData::put(const char* key, const Bytes& value) {
  if (value && dict_) dict_->insert_or_assign(key, PlistValue(*value));
}

// Follows the same version test as the pasteboard code: inside the dictionary from version 7,
// otherwise in the member, which is written to the file board. Both sides have to agree on this or
// the bytes would not be sent.
void AppCommunicateData::putFileBytes(const Bytes& bytes) {
  if (LumoApiUtil::isiOS7plus()) {
    put("fileData", bytes);
  } else {
    fileData = bytes;
  }
}

// ---- encoding ----

void AppCommunicateData::initCommonField(uint32_t command) {
  command_ = command;
  dict_ = Dictionary{};
  // A 32-bit number has at most 10 digits, so 16 characters leave room for it and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u", command);
  put("command", Text(buf));
  put("returnFromApp", Text(returnFromApp ? "1" : "0"));
  put("result", Text(std::to_string(result)));
  put("account", conversationAccount);
  put("sdkver", Text(std::string(kLmoSdkVersion)));
}

bool AppCommunicateData::MakeCommand(uint32_t command) {
  initCommonField(command);
  return true;
}

// The scope must be present but may be empty; the state may be absent. Both are checked before
// either is written.
bool AppCommunicateData::MakeAuthRequest(const SendAuthReq* req) {
  if (!req || !req->scope || over(req->scope, LmoLimits::kScope) || over(req->state, LmoLimits::kState)) return false;
  put("scope", req->scope);
  put("state", req->state);
  return true;
}

bool AppCommunicateData::MakeAuthResp(const SendAuthResp* resp) {
  if (!resp || over(resp->state, LmoLimits::kState)) return false;
  put("state", resp->state);
  return true;
}

bool AppCommunicateData::MakeTextMessage(const Text& text) {
  if (!nonEmpty(text) || over(text, LmoLimits::kText)) return false;
  // A text message travels under "title", where textMessage() looks for it. Its limit is kText,
  // not the smaller kTitle used for media titles.
  put("title", text);
  return true;
}

bool AppCommunicateData::MakeLinkObject(const LmoMediaObject* object) {
  if (!object) return false;
  auto s = spread(object);
  if (!s) return false;
  // An object needs a main address, file bytes or extInfo with something in it. A music object
  // that has just a data address fails here, as does a file object with an extension but no bytes.
  if (!nonEmpty(s->mediaUrl) && !nonEmpty(s->fileBytes) && !nonEmpty(s->extInfo)) return false;
  // Everything is checked before the first put, so a refused object leaves none of its keys in the
  // record.
  if (over(s->mediaUrl, LmoLimits::kUrl) || over(s->mediaLowBandUrl, LmoLimits::kUrl) ||
      over(s->mediaDataUrl, LmoLimits::kUrl) || over(s->mediaLowBandDataUrl, LmoLimits::kUrl) ||
      over(s->extInfo, LmoLimits::kExtInfo) || over(s->fileExt, LmoLimits::kFileExt) ||
      over(s->fileBytes, LmoLimits::kFileData)) {
    return false;
  }
  put("objectType", Text(std::to_string(s->objectType)));
  put("mediaUrl", s->mediaUrl);
  put("mediaLowBandUrl", s->mediaLowBandUrl);
  put("mediaDataUrl", s->mediaDataUrl);
  put("mediaLowBandDataUrl", s->mediaLowBandDataUrl);
  put("extInfo", s->extInfo);
  put("fileExt", s->fileExt);
  putFileBytes(s->fileBytes);
  return true;
}

// Checks the message's own fields, then lets MakeLinkObject judge the object. If the object is
// refused, the title and the other keys are already in the dictionary, so a record must not be
// sent after a false result.
bool AppCommunicateData::MakeMediaMessage(const LmoMediaMessage* m) {
  if (!m) return false;
  if (over(m->title, LmoLimits::kTitle) || over(m->description, LmoLimits::kDescription) ||
      over(m->thumbData, LmoLimits::kThumbData) || (m->thumbData && !platform::isImageData(*m->thumbData)) ||
      over(m->mediaTagName, LmoLimits::kMediaTagName) || over(m->messageExt, LmoLimits::kMessageExt) ||
      over(m->messageAction, LmoLimits::kMessageAction)) {
    return false;
  }
  put("title", m->title);
  put("description", m->description);
  put("thumbData", m->thumbData);
  put("mediaTagName", m->mediaTagName);
  put("messageExt", m->messageExt);
  put("messageAction", m->messageAction);
  return MakeLinkObject(m->mediaObject.get());
}

// Copies the fields across without checking limits, and fails just for a null pointer.
bool AppCommunicateData::MakeMediaInternalMessage(const LmoMediaInternalMessage* m) {
  if (!m) return false;
  // An existing dictionary is kept along with its command. This is what lets ReqToData attach a
  // message to a launch record: the command stays 2040 instead of becoming 1010.
  if (!dict_) initCommonField(kCommandMediaMessage);
  put("title", m->title);
  put("description", m->description);
  put("thumbData", m->thumbData);
  put("objectType", Text(std::to_string(m->objectType)));
  put("mediaTagName", m->mediaTagName);
  put("messageExt", m->messageExt);
  put("messageAction", m->messageAction);
  put("mediaUrl", m->mediaUrl);
  put("mediaLowBandUrl", m->mediaLowBandUrl);
  put("mediaDataUrl", m->mediaDataUrl);
  put("mediaLowBandDataUrl", m->mediaLowBandDataUrl);
  put("extInfo", m->extInfo);
  put("fileExt", m->fileExt);
  putFileBytes(m->fileData);
  return true;
}

// Each branch calls initCommonField before it adds keys, because that call replaces the
// dictionary. A request of an unlisted type returns false before that point and leaves the record
// as it was.
bool AppCommunicateData::ReqToData(const BaseReq& req, const LmoMediaInternalMessage* internal) {
  if (auto* r = dynamic_cast<const SendAuthReq*>(&req)) {
    initCommonField(kCommandAuthRequest);
    return MakeAuthRequest(r);
  }
  if (auto* r = dynamic_cast<const SendMessageToLmoReq*>(&req)) {
    bool ok;
    if (r->bText) {
      initCommonField(kCommandTextMessage);
      ok = MakeTextMessage(r->text);
    } else {
      initCommonField(kCommandMediaMessage);
      ok = MakeMediaMessage(r->message.get());
    }
    // Written whether or not the message was accepted; ok alone tells the caller if the record may
    // be used.
    put("scene", Text(std::to_string(r->scene)));
    put("openID", r->openID);
    return ok;
  }
  // Collected from the three request types that carry them, so that the shared keys are written in
  // one place below.
  Text reqLang, reqCountry;
  if (auto* r = dynamic_cast<const GetMessageFromLmoReq*>(&req)) {
    initCommonField(kCommandGetMessage);
    reqLang = r->lang;
    reqCountry = r->country;
  } else if (auto* r = dynamic_cast<const ShowMessageFromLmoReq*>(&req)) {
    initCommonField(kCommandMediaMessage);
    // Must follow initCommonField, whose dictionary it extends. Its result needs no check, since
    // it returns true for any non-null message.
    if (internal) MakeMediaInternalMessage(internal);
    reqLang = r->lang;
    reqCountry = r->country;
  } else if (auto* r = dynamic_cast<const LaunchFromLmoReq*>(&req)) {
    initCommonField(kCommandLaunch);
    if (internal) MakeMediaInternalMessage(internal);
    reqLang = r->lang;
    reqCountry = r->country;
  } else {
    return false;
  }
  put("openID", req.openID);
  put("language", reqLang);
  put("country", reqCountry);
  return true;
}

// An answer that carries content is sent under the same command as that content, 1020 for text or
// 1010 for media, so the receiver decodes it with the ordinary message readers.
bool AppCommunicateData::RespToData(const BaseResp& resp) {
  if (auto* r = dynamic_cast<const SendAuthResp*>(&resp)) {
    initCommonField(kCommandAuthResp);
    return MakeAuthResp(r);
  }
  if (auto* r = dynamic_cast<const GetMessageFromLmoResp*>(&resp)) {
    if (r->bText) {
      initCommonField(kCommandTextMessage);
      return MakeTextMessage(r->text);
    }
    initCommonField(kCommandMediaMessage);
    return MakeMediaMessage(r->message.get());
  }
  if (dynamic_cast<const ShowMessageFromLmoResp*>(&resp)) {
    initCommonField(kCommandShowMessageResp);
    return true;
  }
  if (auto* r = dynamic_cast<const SendMessageToLmoResp*>(&resp)) {
    initCommonField(kCommandSendMessageResp);
    put("language", r->lang);
    put("country", r->country);
    return true;
  }
  return false;
}

// ---- decoding ----

std::shared_ptr<LmoAuthInternal> AppCommunicateData::authRequest() const {
  if (!dict_ || command_ != kCommandAuthRequest) return nullptr;
  auto scope = text("scope");
  auto state = text("state");
  // The same rules as in MakeAuthRequest. An overlong value rejects the whole request here instead
  // of being dropped.
  if (!scope || over(scope, LmoLimits::kScope) || over(state, LmoLimits::kState)) return nullptr;
  auto out = std::make_shared<LmoAuthInternal>();
  out->scope = scope;
  out->state = state;
  return out;
}

std::shared_ptr<SendAuthResp> AppCommunicateData::authResp() const {
  if (!dict_ || command_ != kCommandAuthResp) return nullptr;
  auto state = text("state");
  if (over(state, LmoLimits::kState)) return nullptr;
  auto out = std::make_shared<SendAuthResp>();
  out->state = state;
  return out;
}

// None stands for a different command, a missing title and an overlong one; an empty title is
// returned as an empty text.
Text AppCommunicateData::textMessage() const {
  if (!dict_ || command_ != kCommandTextMessage) return std::nullopt;
  auto title = text("title");
  return over(title, LmoLimits::kText) ? std::nullopt : title;
}

// The lenient reader: a field over its limit is left out and the rest of the message survives.
// mediaInternalMessage() refuses the whole message in that case.
std::shared_ptr<LmoMediaMessage> AppCommunicateData::mediaMessage() const {
  if (!dict_) return nullptr;
  // A launch record yields just these two texts. No object type is required, and mediaObject is
  // not filled in.
  if (command_ == kCommandLaunch) {
    auto m = LmoMediaMessage::message();
    m->messageExt = boundedText("messageExt", LmoLimits::kMessageExt);
    m->messageAction = boundedText("messageAction", LmoLimits::kMessageAction);
    return m;
  }
  if (command_ != kCommandMediaMessage) return nullptr;
  auto typeText = text("objectType");
  if (!typeText) return nullptr;
  auto m = LmoMediaMessage::message();
  m->title = boundedText("title", LmoLimits::kTitle);
  m->description = boundedText("description", LmoLimits::kDescription);
  m->thumbData = bytes("thumbData");
  if (over(m->thumbData, LmoLimits::kThumbData)) m->thumbData.reset();
  m->mediaTagName = boundedText("mediaTagName", LmoLimits::kMediaTagName);
  m->messageExt = boundedText("messageExt", LmoLimits::kMessageExt);
  m->messageAction = boundedText("messageAction", LmoLimits::kMessageAction);
  auto objectType = parseDecimal(*typeText);
  // These are the numbers makeObject knows. "1", "9" and "abc" all end here, which also makes the
  // cast to uint32_t below lossless.
  if (!objectType || *objectType < 2 || *objectType > 8) return nullptr;
  Spread s;
  s.mediaUrl = boundedText("mediaUrl", LmoLimits::kUrl);
  s.mediaLowBandUrl = boundedText("mediaLowBandUrl", LmoLimits::kUrl);
  s.mediaDataUrl = boundedText("mediaDataUrl", LmoLimits::kUrl);
  s.mediaLowBandDataUrl = boundedText("mediaLowBandDataUrl", LmoLimits::kUrl);
  s.extInfo = boundedText("extInfo", LmoLimits::kExtInfo);
  s.fileExt = boundedText("fileExt", LmoLimits::kFileExt);
  // Taken from the member, not the dictionary: the pasteboard reader has put the bytes there in
  // both layouts.
  if (!over(fileData, LmoLimits::kFileData)) s.fileBytes = fileData;
  m->mediaObject = makeObject(static_cast<uint32_t>(*objectType), s);
  return m;
}

// Keeps the object in its spread form, with objectType as a plain number. Any uint32 value is
// accepted, unlike the 2 to 8 that mediaMessage() demands.
std::shared_ptr<LmoMediaInternalMessage> AppCommunicateData::mediaInternalMessage() const {
  if (!dict_ || command_ != kCommandMediaMessage) return nullptr;
  auto typeText = text("objectType");
  if (!typeText) return nullptr;
  auto objectType = narrow<uint32_t>(parseDecimal(*typeText));
  if (!objectType) return nullptr;
  auto m = LmoMediaInternalMessage::message();
  m->objectType = *objectType;
  m->title = text("title");
  m->description = text("description");
  m->thumbData = bytes("thumbData");
  m->mediaTagName = text("mediaTagName");
  m->extInfo = text("extInfo");
  m->fileExt = text("fileExt");
  m->fileData = fileData;
  m->mediaUrl = text("mediaUrl");
  m->mediaLowBandUrl = text("mediaLowBandUrl");
  m->mediaDataUrl = text("mediaDataUrl");
  m->mediaLowBandDataUrl = text("mediaLowBandDataUrl");
  m->messageExt = text("messageExt");
  m->messageAction = text("messageAction");
  // All fields are read first and then checked together, so a single overlong one gives null
  // rather than a partial message.
  if (over(m->title, LmoLimits::kTitle) || over(m->description, LmoLimits::kDescription) ||
      over(m->thumbData, LmoLimits::kThumbData) || over(m->mediaTagName, LmoLimits::kMediaTagName) ||
      over(m->extInfo, LmoLimits::kExtInfo) || over(m->fileExt, LmoLimits::kFileExt) ||
      over(m->fileData, LmoLimits::kFileData) || over(m->mediaUrl, LmoLimits::kUrl) ||
      over(m->mediaLowBandUrl, LmoLimits::kUrl) || over(m->mediaDataUrl, LmoLimits::kUrl) ||
      over(m->mediaLowBandDataUrl, LmoLimits::kUrl) || over(m->messageExt, LmoLimits::kMessageExt) ||
      over(m->messageAction, LmoLimits::kMessageAction)) {
    return nullptr;
  }
  // Tests presence, not content: an empty mediaUrl is enough to pass, though MakeLinkObject would
  // not count it.
  if (!m->mediaUrl && !m->fileData && !m->extInfo) return nullptr;
  return m;
}

// Handles the commands by which the chat app addresses this app; other codes, including 0 from an
// unusable record, give null.
std::shared_ptr<BaseReq> AppCommunicateData::DataToReq() const {
  switch (command_) {
    case kCommandLaunch: {
      auto r = std::make_shared<LaunchFromLmoReq>();
      r->openID = openID;
      r->lang = lang;
      r->country = country;
      // The message is optional in effect: it is rebuilt even if the record held neither of its
      // texts.
      r->message = mediaMessage();
      return r;
    }
    case kCommandGetMessage: {
      auto r = std::make_shared<GetMessageFromLmoReq>();
      r->openID = openID;
      r->lang = lang;
      r->country = country;
      return r;
    }
    case kCommandMediaMessage: {
      auto m = mediaMessage();
      // Only an app extend object, type 7, can be shown by this app. A web page record of type 5
      // decodes well but gives null here, as does a record with no readable message.
      if (!m || !std::dynamic_pointer_cast<LmoAppExtendObject>(m->mediaObject)) return nullptr;
      auto r = std::make_shared<ShowMessageFromLmoReq>();
      r->openID = openID;
      r->message = m;
      r->lang = lang;
      r->country = country;
      return r;
    }
    default: return nullptr;
  }
}

// Passes the parsed result on as errCode. Since the constructor maps an unreadable result to a
// failure code, such an answer cannot look like success.
std::shared_ptr<BaseResp> AppCommunicateData::DataToResp() const {
  switch (command_) {
    case kCommandAuthResp: {
      auto r = std::make_shared<SendAuthResp>();
      r->errCode = result;
      return r;
    }
    case kCommandSendMessageResp: {
      auto r = std::make_shared<SendMessageToLmoResp>();
      r->errCode = result;
      return r;
    }
    // Builds the same class as the case above, with the language and country filled in from the
    // record as well.
    case kCommandSendMessageRespWithLang: {
      auto r = std::make_shared<SendMessageToLmoResp>();
      r->errCode = result;
      r->lang = lang;
      r->country = country;
      return r;
    }
    default: return nullptr;
  }
}

}  // namespace lumo
