#pragma once
// The chat bridge's value classes: requests to and from the chat app (BaseReq and subclasses),
// answers (BaseResp and subclasses), the media message and its seven kinds of media object. Data
// only: the command codec (AppCommunicateData) checks limits, the facade (LmoApi) sends and
// delivers. Absent and empty differ: texts and bytes are optional.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Image;
}

namespace lumo {

using Text = std::optional<std::string>;
using Bytes = std::optional<std::vector<uint8_t>>;

// ---- media objects ("objectType" in a record) ----

struct LmoMediaObject {
  virtual ~LmoMediaObject() = default;
};

struct LmoImageObject : LmoMediaObject {  // 2
  static std::shared_ptr<LmoImageObject> object() { return std::make_shared<LmoImageObject>(); }
  Bytes imageData;
  Text imageUrl;
};

struct LmoMusicObject : LmoMediaObject {  // 3
  static std::shared_ptr<LmoMusicObject> object() { return std::make_shared<LmoMusicObject>(); }
  Text musicUrl, musicLowBandUrl, musicDataUrl, musicLowBandDataUrl;
};

struct LmoVideoObject : LmoMediaObject {  // 4
  static std::shared_ptr<LmoVideoObject> object() { return std::make_shared<LmoVideoObject>(); }
  Text videoUrl, videoLowBandUrl;
};

struct LmoWebpageObject : LmoMediaObject {  // 5
  static std::shared_ptr<LmoWebpageObject> object() { return std::make_shared<LmoWebpageObject>(); }
  Text webpageUrl;
};

struct LmoFileObject : LmoMediaObject {  // 6
  static std::shared_ptr<LmoFileObject> object() { return std::make_shared<LmoFileObject>(); }
  Text fileExtension;
  Bytes fileData;
};

struct LmoAppExtendObject : LmoMediaObject {  // 7
  static std::shared_ptr<LmoAppExtendObject> object() { return std::make_shared<LmoAppExtendObject>(); }
  Text extInfo;
  Bytes fileData;
  Text url;
};

struct LmoEmoticonObject : LmoMediaObject {  // 8
  static std::shared_ptr<LmoEmoticonObject> object() { return std::make_shared<LmoEmoticonObject>(); }
  Bytes emoticonData;
};

struct LmoMediaMessage {
  static std::shared_ptr<LmoMediaMessage> message() { return std::make_shared<LmoMediaMessage>(); }

  Text title;
  Text description;
  Bytes thumbData;  // a picture
  Text mediaTagName;
  std::shared_ptr<LmoMediaObject> mediaObject;
  Text messageExt;
  Text messageAction;

  // Stores the picture as JPEG at quality 0.6; no picture (or one that cannot be encoded) leaves
  // thumbData as it was.
  void setThumbImage(const platform::Image* image);
};

// ---- requests ----

struct BaseReq {
  virtual ~BaseReq() = default;
  int32_t type = 0;
  Text openID;
};

struct SendMessageToLmoReq : BaseReq {
  bool bText = false;  // true sends text, false sends message
  Text text;
  std::shared_ptr<LmoMediaMessage> message;
  int32_t scene = 0;
};

struct SendAuthReq : BaseReq {
  Text scope;
  Text state;
};

struct PayReq : BaseReq {
  Text nonceStr;
  Text package;
  Text partnerId;
  Text prepayId;
  uint32_t timeStamp = 0;
  Text sign;
};

struct GetMessageFromLmoReq : BaseReq {
  Text lang;
  Text country;
};

struct ShowMessageFromLmoReq : BaseReq {
  std::shared_ptr<LmoMediaMessage> message;
  Text country;
  Text lang;
};

struct LaunchFromLmoReq : BaseReq {
  Text lang;
  Text country;
  std::shared_ptr<LmoMediaMessage> message;
};

// ---- answers ----

struct BaseResp {
  virtual ~BaseResp() = default;
  int32_t errCode = 0;  // 0 is success
  Text errStr;
  int32_t type = 0;
};

struct SendMessageToLmoResp : BaseResp {
  Text lang;
  Text country;
};

struct SendAuthResp : BaseResp {
  Text code;
  Text state;
  Text lang;
  Text country;
};

struct PayResp : BaseResp {
  Text returnKey;
};

struct GetMessageFromLmoResp : BaseResp {
  bool bText = false;
  Text text;
  std::shared_ptr<LmoMediaMessage> message;
};

struct ShowMessageFromLmoResp : BaseResp {};

// errCode values the bridge makes itself.
inline constexpr int32_t kLmoErrCodeSuccess = 0;
inline constexpr int32_t kLmoErrCodeCommon = -1;    // no code, an unusable answer
inline constexpr int32_t kLmoErrCodeAuthDeny = -4;  // the user refused

}  // namespace lumo
