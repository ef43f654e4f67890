/*
 * Builds the messenger's content records and turns them into keyed archives and back. A message
 * archive is nested: JyApiMessage writes its type and, as bytes, a second complete archive whose
 * root is a JyApiObjectCoderImpl around the content object. Reading goes inward the same way, from
 * unarchiveMessage to unarchiveObject, with one permitted root class at each level. The encode and
 * init methods of a class share key strings and a version number, so they have to change together.
 * Common content objects take another road, a plain dictionary.
 */
#include "bridges/messenger/JyApiObject.h"

namespace jyapi {
namespace {

using platform::ArchiveClassList;
using platform::ArchivedObject;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;

// An absent value writes no key, while an empty string is written, which keeps the two apart in
// the archive.
void putText(KeyedArchiver& c, const Text& v, std::string_view key) {
  if (v) c.encodeObject(*v, key);
}
void putBytes(KeyedArchiver& c, const OptBytes& v, std::string_view key) {
  if (v) c.encodeObject(*v, key);
}
// URLs travel as their absolute text.
void putUrl(KeyedArchiver& c, const OptUrl& v, std::string_view key) {
  if (v) c.encodeObject(v->absoluteString(), key);
}
OptUrl readUrl(KeyedUnarchiver& c, std::string_view key) {
  auto t = c.decodeString(key);
  return t ? platform::Url::parse(*t) : std::nullopt;
}

// T is the one class the decoder may create, and the name has to agree with T::className(). A
// failed decode ends in nullptr.
template <class T>
std::shared_ptr<T> decodeRoot(std::span<const uint8_t> bytes, const char* name) {
  ArchiveClassList classes;
  classes.add<T>(name);
  auto r = KeyedUnarchiver::unarchivedObject(bytes, classes);
  return r ? r->objectAs<T>() : nullptr;
}

}  // namespace

std::shared_ptr<JyApiTextObject> JyApiTextObject::objectWithText(Text text) {
  auto o = std::make_shared<JyApiTextObject>();
  o->text = std::move(text);
  return o;
}

std::shared_ptr<JyApiPayObject> JyApiPayObject::objectWithOrderNo(Text orderNo, Text appInfo) {
  auto o = std::make_shared<JyApiPayObject>();
  o->OrderNo = std::move(orderNo);
  o->AppInfo = std::move(appInfo);
  return o;
}

std::shared_ptr<JyApiHwqObject> JyApiHwqObject::objectWithUin(Text uin) {
  auto o = std::make_shared<JyApiHwqObject>();
  o->uin = std::move(uin);
  return o;
}

std::shared_ptr<JyApiCommonContentObject> JyApiCommonContentObject::objectWithLayoutType(
    uint32_t layout, std::optional<std::vector<std::string>> texts, std::optional<std::vector<Bytes>> pictures,
    OptBytes preview) {
  auto o = std::make_shared<JyApiCommonContentObject>();
  o->layoutType = layout;
  o->textArray = std::move(texts);
  o->pictureDataArray = std::move(pictures);
  o->previewImageData = std::move(preview);
  return o;
}

// Refuses the whole dictionary at the first value of the wrong kind instead of skipping that
// value, so no partly filled object gets out. One list is enough: with textArray alone,
// pictureDataArray stays absent.
std::shared_ptr<JyApiCommonContentObject> JyApiCommonContentObject::objectWithDictionary(
    const ArchivedObject::Dictionary& d) {
  auto texts = d.find("textArray");
  auto pictures = d.find("pictureArray");
  if (texts == d.end() && pictures == d.end()) return nullptr;
  std::optional<std::vector<std::string>> textList;
  std::optional<std::vector<Bytes>> pictureList;
  if (texts != d.end()) {
    if (!texts->second.array()) return nullptr;
    // Engaged before the loop, so that an empty list comes back as present and empty, not as
    // absent.
    textList.emplace();
    for (const auto& t : *texts->second.array()) {
      if (!t.string()) return nullptr;
      textList->push_back(*t.string());
    }
  }
  if (pictures != d.end()) {
    if (!pictures->second.array()) return nullptr;
    pictureList.emplace();
    for (const auto& p : *pictures->second.array()) {
      if (!p.data()) return nullptr;
      pictureList->push_back(*p.data());
    }
  }
  uint32_t layout = 0;
  if (auto it = d.find("layoutType"); it != d.end()) {
    auto v = it->second.int64Value();
    // Tested before the cast, which would wrap silently: -1 would become 4294967295. A missing key
    // leaves layout 0.
    if (!v || *v < 0 || *v > UINT32_MAX) return nullptr;
    layout = static_cast<uint32_t>(*v);
  }
  OptBytes preview;
  // This key has a small i in "image", unlike the previewImageData key of the object coder.
  // toDictionary uses the same spelling.
  if (auto it = d.find("previewimageData"); it != d.end()) {
    if (!it->second.data()) return nullptr;
    preview = *it->second.data();
  }
  return objectWithLayoutType(layout, std::move(textList), std::move(pictureList), std::move(preview));
}

// Writes the keys that objectWithDictionary reads. layoutType is written even when 0, but it does
// not count as content: if both lists are absent, objectWithDictionary answers nullptr for the
// result.
ArchivedObject::Dictionary JyApiCommonContentObject::toDictionary() const {
  ArchivedObject::Dictionary d;
  if (textArray) {
    ArchivedObject::Array a;
    for (const auto& t : *textArray) a.emplace_back(t);
    d.emplace("textArray", std::move(a));
  }
  if (pictureDataArray) {
    ArchivedObject::Array a;
    for (const auto& p : *pictureDataArray) a.emplace_back(p);
    d.emplace("pictureArray", std::move(a));
  }
  d.emplace("layoutType", static_cast<int64_t>(layoutType));
  if (previewImageData) d.emplace("previewimageData", *previewImageData);
  return d;
}

// The message shares the object with the caller, so a later change to the object shows in the
// message until it is archived.
std::shared_ptr<JyApiMessage> JyApiMessage::messageWithObject(std::shared_ptr<JyApiObject> object, uint32_t type) {
  auto m = std::make_shared<JyApiMessage>();
  m->object = std::move(object);
  m->type = type;
  return m;
}

// A subclass must be tested before its base: image before extend, and audio, video and news before
// URL. With URL first, a video would be archived as a plain link. Each name returned here needs
// its branch in JyApiObjectCoderImpl::initWithCoder.
std::string objectTypeName(const JyApiObject& o) {
  if (isKindOf<JyApiTextObject>(&o)) return "JyApiTextObject";
  if (isKindOf<JyApiImageObject>(&o)) return "JyApiImageObject";
  if (isKindOf<JyApiExtendObject>(&o)) return "JyApiExtendObject";
  if (isKindOf<JyApiAudioObject>(&o)) return "JyApiAudioObject";
  if (isKindOf<JyApiVideoObject>(&o)) return "JyApiVideoObject";
  if (isKindOf<JyApiNewsObject>(&o)) return "JyApiNewsObject";
  if (isKindOf<JyApiURLObject>(&o)) return "JyApiURLObject";
  if (isKindOf<JyApiResultObject>(&o)) return "JyApiResultObject";
  return "JyApiObject";
}

void JyApiObjectCoderImpl::encodeWithCoder(KeyedArchiver& c) const {
  // A null object writes no objectType, and the reader then leaves its own obj null.
  if (!obj) return;
  const std::string type = objectTypeName(*obj);
  c.encodeObject(type, "objectType");
  c.encodeInt(1, "ApiVersion");
  putText(c, obj->title, "title");
  putText(c, obj->description, "description");
  // The casts pick field groups, not exact classes: an image takes the extend branch; audio, video
  // and news take the URL branch. Kinds outside these groups are stored with title and description
  // only. previewImageURL is not written, so a link's picture travels only as previewImageData.
  if (auto* t = dynamic_cast<const JyApiTextObject*>(obj.get())) {
    putText(c, t->text, "text");
  } else if (auto* e = dynamic_cast<const JyApiExtendObject*>(obj.get())) {
    putBytes(c, e->data, "data");
    putBytes(c, e->previewImageData, "previewImageData");
  } else if (auto* u = dynamic_cast<const JyApiURLObject*>(obj.get())) {
    c.encodeInt(u->targetContentType, "targetContentType");
    putUrl(c, u->url, "url");
    putBytes(c, u->previewImageData, "previewImageData");
  } else if (auto* r = dynamic_cast<const JyApiResultObject*>(obj.get())) {
    putText(c, r->error, "error");
    putText(c, r->errorDescription, "errorDescription");
  }
}

// Returns true on every path, so unexpected content shows as a null or bare obj, not as a decoding
// failure.
bool JyApiObjectCoderImpl::initWithCoder(KeyedUnarchiver& c) {
  const auto type = c.decodeString("objectType");
  const int64_t version = c.decodeInt("ApiVersion");
  if (!type) return true;
  if (*type == "JyApiTextObject") obj = std::make_shared<JyApiTextObject>();
  else if (*type == "JyApiImageObject") obj = std::make_shared<JyApiImageObject>();
  else if (*type == "JyApiExtendObject") obj = std::make_shared<JyApiExtendObject>();
  else if (*type == "JyApiAudioObject") obj = std::make_shared<JyApiAudioObject>();
  else if (*type == "JyApiVideoObject") obj = std::make_shared<JyApiVideoObject>();
  else if (*type == "JyApiNewsObject") obj = std::make_shared<JyApiNewsObject>();
  else if (*type == "JyApiURLObject") obj = std::make_shared<JyApiURLObject>();
  else if (*type == "JyApiResultObject") obj = std::make_shared<JyApiResultObject>();
  else if (*type == "JyApiObject") obj = std::make_shared<JyApiObject>();
  // An unknown type name leaves obj null. A known one with a version below 1 gives an object of
  // the right class with default fields; versions above 1 are read like 1.
  if (!obj || version < 1) return true;
  obj->title = c.decodeString("title");
  obj->description = c.decodeString("description");
  if (auto* t = dynamic_cast<JyApiTextObject*>(obj.get())) {
    t->text = c.decodeString("text");
  } else if (auto* e = dynamic_cast<JyApiExtendObject*>(obj.get())) {
    e->data = c.decodeData("data");
    e->previewImageData = c.decodeData("previewImageData");
  } else if (auto* u = dynamic_cast<JyApiURLObject*>(obj.get())) {
    // The number comes from the archive, not from the class, so a decoded audio object need not
    // carry 1.
    u->targetContentType = c.decodeInt32("targetContentType");
    u->url = readUrl(c, "url");
    u->previewImageData = c.decodeData("previewImageData");
  } else if (auto* r = dynamic_cast<JyApiResultObject*>(obj.get())) {
    r->error = c.decodeString("error");
    r->errorDescription = c.decodeString("errorDescription");
  }
  return true;
}

void JyApiMessage::encodeWithCoder(KeyedArchiver& c) const {
  c.encodeInt(1, "ApiVersion");
  c.encodeInt(type, "type");
  // The object is stored as bytes of its own archive, so the outer decoder has to admit
  // JyApiMessage only. If the inner archiving fails, the key is left out.
  if (auto bytes = archive(std::make_shared<JyApiObjectCoderImpl>(object))) c.encodeObject(*bytes, "object");
}

bool JyApiMessage::initWithCoder(KeyedUnarchiver& c) {
  if (c.decodeInt("ApiVersion") <= 0) return true;
  const int64_t t = c.decodeInt("type");
  // Out-of-range types become 0 instead of being cut to 32 bits: 4294967301 would otherwise turn
  // into 5, the default type of messageWithObject.
  type = t >= 0 && t <= UINT32_MAX ? static_cast<uint32_t>(t) : 0;
  if (auto bytes = c.decodeData("object")) object = unarchiveObject(*bytes);
  return true;
}

void JyApiAdItem::encodeWithCoder(KeyedArchiver& c) const {
  c.encodeInt(1, "version");
  putText(c, title, "title");
  putText(c, description, "desc");
  putBytes(c, imageData, "imgdata");
  putUrl(c, target, "target");
}

bool JyApiAdItem::initWithCoder(KeyedUnarchiver& c) {
  // Stricter than the message, which takes any positive version: an item with a version other than
  // 1 keeps all its fields absent.
  if (c.decodeInt("version") != 1) return true;
  title = c.decodeString("title");
  description = c.decodeString("desc");
  imageData = c.decodeData("imgdata");
  target = readUrl(c, "target");
  return true;
}

std::optional<Bytes> archive(const ArchivedObject& root) {
  KeyedArchiver a;
  a.encodeObject(root, kArchiveRootKey);
  auto r = a.finishEncoding();
  return r ? std::optional<Bytes>(std::move(*r)) : std::nullopt;
}

std::shared_ptr<JyApiMessage> unarchiveMessage(std::span<const uint8_t> bytes) {
  return decodeRoot<JyApiMessage>(bytes, "JyApiMessage");
}
// nullptr covers both an archive that does not decode and one that decodes but holds no known
// object; the caller cannot tell them apart.
std::shared_ptr<JyApiObject> unarchiveObject(std::span<const uint8_t> bytes) {
  auto coder = decodeRoot<JyApiObjectCoderImpl>(bytes, "JyApiObjectCoderImpl");
  return coder ? coder->obj : nullptr;
}
std::shared_ptr<JyApiAdItem> unarchiveAdItem(std::span<const uint8_t> bytes) {
  return decodeRoot<JyApiAdItem>(bytes, "JyApiAdItem");
}
std::optional<ArchivedObject::Dictionary> unarchiveDictionary(std::span<const uint8_t> bytes) {
  // The empty list admits no bridge class. A root that decodes but is not a dictionary, such as a
  // list, gives nullopt.
  auto r = KeyedUnarchiver::unarchivedObject(bytes, ArchiveClassList{});
  if (!r || !r->dictionary()) return std::nullopt;
  return *r->dictionary();
}

}  // namespace jyapi
