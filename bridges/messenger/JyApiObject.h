#pragma once
// The messenger bridge's records: content objects (rooted at JyApiObject), the message that carries
// one object with a message type, the request and response records of JyApiInterface, the
// advertisement item, and their keyed-archive forms, which the messenger app reads back.
//
// Plain value records: limits are checked when a message is converted or sent, not here. Absent and
// empty differ (std::optional). Factories that "make the class they are called on" are templates.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/net/Url.h"
#include "platform/plist/KeyedArchive.h"

namespace jyapi {

using Bytes = std::vector<uint8_t>;
using Text = std::optional<std::string>;
using OptBytes = std::optional<Bytes>;
using OptUrl = std::optional<platform::Url>;

// Every keyed archive of the bridge has its root object under this key.
inline constexpr std::string_view kArchiveRootKey = "root";

struct JyApiObject {
  virtual ~JyApiObject() = default;
  Text title, description;
  uint64_t cflag = 0;
};

struct JyApiTextObject : JyApiObject {
  Text text;
  static std::shared_ptr<JyApiTextObject> objectWithText(Text text);
};

struct JyApiExtendObject : JyApiObject {
  OptBytes data, previewImageData;
  template <class T = JyApiExtendObject>
  static std::shared_ptr<T> objectWithData(OptBytes data, OptBytes preview, Text title, Text description) {
    auto o = std::make_shared<T>();
    o->data = std::move(data);
    o->previewImageData = std::move(preview);
    o->title = std::move(title);
    o->description = std::move(description);
    return o;
  }
};

struct JyApiImageObject : JyApiExtendObject {};

struct JyApiResultObject : JyApiObject {
  Text error, errorDescription, extendInfo;
};

// A link object: this class or any subclass.
struct JyApiURLObject : JyApiObject {
  OptUrl url;
  OptBytes previewImageData;
  int32_t targetContentType = 0;  // 0 link, 1 audio, 2 video, 3 news
  OptUrl previewImageURL;

  template <class T = JyApiURLObject>
  static std::shared_ptr<T> objectWithURL(OptUrl url) {
    auto o = std::make_shared<T>();
    o->url = std::move(url);
    return o;
  }
  template <class T = JyApiURLObject>
  static std::shared_ptr<T> objectWithURL(OptUrl url, Text title, Text description, OptBytes preview, int32_t type) {
    auto o = objectWithURL<T>(std::move(url));
    o->title = std::move(title);
    o->description = std::move(description);
    o->previewImageData = std::move(preview);
    o->targetContentType = type;
    return o;
  }
  template <class T = JyApiURLObject>
  static std::shared_ptr<T> objectWithURLPreviewURL(OptUrl url, Text title, Text description, OptUrl previewURL,
                                                    int32_t type) {
    auto o = objectWithURL<T>(std::move(url));
    o->title = std::move(title);
    o->description = std::move(description);
    o->previewImageURL = std::move(previewURL);
    o->targetContentType = type;
    return o;
  }
};

// Audio, video and news: the four-argument factories give content type 1, 2 and 3.
template <class Self, int32_t kType>
struct JyApiTypedURLObject : JyApiURLObject {
  static std::shared_ptr<Self> objectWithURL(OptUrl url, Text title, Text description, OptBytes preview) {
    return JyApiURLObject::objectWithURL<Self>(std::move(url), std::move(title), std::move(description),
                                               std::move(preview), kType);
  }
  static std::shared_ptr<Self> objectWithURLPreviewURL(OptUrl url, Text title, Text description, OptUrl previewURL) {
    return JyApiURLObject::objectWithURLPreviewURL<Self>(std::move(url), std::move(title), std::move(description),
                                                         std::move(previewURL), kType);
  }
};
struct JyApiAudioObject : JyApiTypedURLObject<JyApiAudioObject, 1> {
  OptUrl flashURL;
};
struct JyApiVideoObject : JyApiTypedURLObject<JyApiVideoObject, 2> {
  OptUrl flashURL;
};
struct JyApiNewsObject : JyApiTypedURLObject<JyApiNewsObject, 3> {};

struct JyApiPayObject : JyApiObject {
  Text OrderNo, AppInfo;
  static std::shared_ptr<JyApiPayObject> objectWithOrderNo(Text orderNo, Text appInfo);
};

struct JyApiCommonContentObject : JyApiObject {
  uint32_t layoutType = 0;
  OptBytes previewImageData;
  std::optional<std::vector<std::string>> textArray;
  std::optional<std::vector<Bytes>> pictureDataArray;

  static std::shared_ptr<JyApiCommonContentObject> objectWithLayoutType(uint32_t layout,
                                                                        std::optional<std::vector<std::string>> texts,
                                                                        std::optional<std::vector<Bytes>> pictures,
                                                                        OptBytes preview);
  // "textArray", "pictureArray", "layoutType", "previewimageData"; nullptr when neither list is
  // there or a value is of another kind.
  static std::shared_ptr<JyApiCommonContentObject> objectWithDictionary(const platform::ArchivedObject::Dictionary& d);
  platform::ArchivedObject::Dictionary toDictionary() const;
};

struct JyApiHwqObject : JyApiObject {
  Text uin;
  static std::shared_ptr<JyApiHwqObject> objectWithUin(Text uin);
};

class JyApiTask;

struct JyApiMessage : platform::Archivable {
  uint32_t type = 0;
  std::shared_ptr<JyApiObject> object;

  static std::shared_ptr<JyApiMessage> messageWithObject(std::shared_ptr<JyApiObject> object, uint32_t type);
  static std::shared_ptr<JyApiMessage> messageWithObject(std::shared_ptr<JyApiObject> object) {
    return messageWithObject(std::move(object), 5);
  }

  // The task mark: only its presence is ever tested; it never keeps the task alive.
  void setAssociatedTask(const std::shared_ptr<JyApiTask>& task) {
    task_ = task;
    associated_ = task != nullptr;
  }
  bool isAssociatedWithTask() const { return associated_; }

  std::string className() const override { return "JyApiMessage"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;

 private:
  std::weak_ptr<JyApiTask> task_;
  bool associated_ = false;
};

// Holds one object for archiving.
struct JyApiObjectCoderImpl : platform::Archivable {
  std::shared_ptr<JyApiObject> obj;
  JyApiObjectCoderImpl() = default;
  explicit JyApiObjectCoderImpl(std::shared_ptr<JyApiObject> o) : obj(std::move(o)) {}

  std::string className() const override { return "JyApiObjectCoderImpl"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
};

struct JyApiAdItem : platform::Archivable {
  Text title, description;
  OptBytes imageData;
  OptUrl target;

  std::string className() const override { return "JyApiAdItem"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
};

// The archived class name an object writes as "objectType" (text, image, data, audio, video, news,
// link, result, base; first match, subclasses included).
std::string objectTypeName(const JyApiObject& o);

// Keyed archives with the bridge's root key. Decoding accepts only the given root class.
std::optional<Bytes> archive(const platform::ArchivedObject& root);
std::shared_ptr<JyApiMessage> unarchiveMessage(std::span<const uint8_t> bytes);
std::shared_ptr<JyApiObject> unarchiveObject(std::span<const uint8_t> bytes);
std::shared_ptr<JyApiAdItem> unarchiveAdItem(std::span<const uint8_t> bytes);
// A dictionary of plain values (strings, numbers, bytes, lists, dictionaries) and nothing else.
std::optional<platform::ArchivedObject::Dictionary> unarchiveDictionary(std::span<const uint8_t> bytes);

// ---- requests and responses of JyApiInterface ----

struct JyBaseReq {
  virtual ~JyBaseReq() = default;
  int32_t type = 0;
};
struct GetMessageFromJyReq : JyBaseReq {
  static std::shared_ptr<GetMessageFromJyReq> req() { return std::make_shared<GetMessageFromJyReq>(); }
};
struct SendMessageToJyReq : JyBaseReq {
  std::shared_ptr<JyApiObject> message;
  static std::shared_ptr<SendMessageToJyReq> reqWithContent(std::shared_ptr<JyApiObject> o) {
    auto r = std::make_shared<SendMessageToJyReq>();
    r->type = 1;
    r->message = std::move(o);
    return r;
  }
};
struct ShowMessageFromJyReq : JyBaseReq {
  std::shared_ptr<JyApiObject> message;
  static std::shared_ptr<ShowMessageFromJyReq> reqWithContent(std::shared_ptr<JyApiObject> o) {
    auto r = std::make_shared<ShowMessageFromJyReq>();
    r->type = 2;
    r->message = std::move(o);
    return r;
  }
};

struct JyBaseResp {
  virtual ~JyBaseResp() = default;
  Text result, errorDescription;
  int32_t type = 0;
  Text extendInfo;
};
struct GetMessageFromJyResp : JyBaseResp {
  std::shared_ptr<JyApiObject> message;
  static std::shared_ptr<GetMessageFromJyResp> respWithContent(std::shared_ptr<JyApiObject> o) {
    auto r = std::make_shared<GetMessageFromJyResp>();
    r->type = 1;
    r->message = std::move(o);
    return r;
  }
};
struct SendMessageToJyResp : JyBaseResp {
  static std::shared_ptr<SendMessageToJyResp> respWithResult(Text result, Text description, Text extendInfo) {
    auto r = std::make_shared<SendMessageToJyResp>();
    r->type = 2;
    r->result = std::move(result);
    r->errorDescription = std::move(description);
    r->extendInfo = std::move(extendInfo);
    return r;
  }
};
struct ShowMessageFromJyResp : JyBaseResp {
  static std::shared_ptr<ShowMessageFromJyResp> respWithResult(Text result, Text description) {
    auto r = std::make_shared<ShowMessageFromJyResp>();
    r->result = std::move(result);
    r->errorDescription = std::move(description);
    return r;
  }
};

// Exactly of class T (not a subclass).
template <class T, class U>
bool isExactly(const U* o) {
  return o && typeid(*o) == typeid(T);
}
template <class T, class U>
bool isKindOf(const U* o) {
  return dynamic_cast<const T*>(o) != nullptr;
}

}  // namespace jyapi
