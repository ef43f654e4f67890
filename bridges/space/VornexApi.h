#pragma once
// The open-platform library's message interface with the social-space app: a request or response
// travels as a keyed archive (root key "object") on the general pasteboard, announced by a URL
// "<scheme>://kVornxReqContent/kVornexReqContent|kVornexRespContent?kPastboardName=..&kPastboardType=..".
//
// Archives from the pasteboard are outside input: they decode only the request and response
// classes, the five message classes and plain values; a newer class maps only to an allowed
// ancestor recorded in its class chain. Only a 32-digit lower-case hex type is read and cleared.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/Url.h"
#include "platform/plist/KeyedArchive.h"

namespace vornexapi {

using Text = std::optional<std::string>;
using Bytes = std::vector<uint8_t>;
using OptBytes = std::optional<Bytes>;

inline constexpr std::string_view kVornexApiSchemeIdenfiter = "vornexApiIdentifier";
inline constexpr std::string_view kMorviScheme = "mmorvi";
inline constexpr std::string_view kMorviSupportSDK = "vornexapi.morvi.reqContent";
inline constexpr std::string_view kJyScheme = "ruz";
inline constexpr std::string_view kJySupportSDK = "vornexapi.jy.reqContent";
inline constexpr std::string_view kVornexApiReqFromVornexApp = "kVornxReqContent";
inline constexpr std::string_view kVornexReqContent = "kVornexReqContent";
inline constexpr std::string_view kVornexRespContent = "kVornexRespContent";
inline constexpr std::string_view kPastboardName = "kPastboardName";
inline constexpr std::string_view kPastboardType = "kPastboardType";
inline constexpr std::string_view kArchiveRootKey = "object";

inline constexpr size_t kMaxItemBytes = 1048576;
inline constexpr size_t kMaxArchiveBytes = 10485760;

struct VornexBaseMessageObj : platform::Archivable {
  int32_t nVersion = 0;
  Text sName;
  std::optional<platform::ArchivedObject::Dictionary> dictExpandInfo;

  std::string className() const override { return "VornexBaseMessageObj"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
  virtual bool isVaild() const;
};

struct VornexTextMessageObjV1 : VornexBaseMessageObj {
  Text sText;
  VornexTextMessageObjV1() { nVersion = 0; }
  explicit VornexTextMessageObjV1(Text text) : sText(std::move(text)) { nVersion = 0; }
  std::string className() const override { return "VornexTextMessageObjV1"; }
  std::vector<std::string> superclassNames() const override { return {"VornexBaseMessageObj"}; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
  bool isVaild() const override;
};

struct VornexImageMessageObjV1 : VornexBaseMessageObj {
  OptBytes dataImage;
  Text sUrl;
  OptBytes dataThumbImage;
  Text sDescription;
  float imageWidth = 0, imageHeight = 0;
  int32_t nType = 0;  // 1 needs a URL, 2 needs image bytes that decode as a picture
  VornexImageMessageObjV1() { nVersion = 1; }
  static std::shared_ptr<VornexImageMessageObjV1> withImageData(OptBytes data);
  static std::shared_ptr<VornexImageMessageObjV1> withImageUrl(Text url);
  static std::shared_ptr<VornexImageMessageObjV1> withType(int32_t type);
  std::string className() const override { return "VornexImageMessageObjV1"; }
  std::vector<std::string> superclassNames() const override { return {"VornexBaseMessageObj"}; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
  bool isVaild() const override;
};

struct VornexAudioMessageObjV1 : VornexBaseMessageObj {
  Text sUrl, sImagePreviewUrl;
  OptBytes dataImagePreview;
  Text sDescription;
  VornexAudioMessageObjV1() { nVersion = 2; }
  explicit VornexAudioMessageObjV1(Text url) : sUrl(std::move(url)) { nVersion = 2; }
  std::string className() const override { return "VornexAudioMessageObjV1"; }
  std::vector<std::string> superclassNames() const override { return {"VornexBaseMessageObj"}; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
  bool isVaild() const override;
};

struct VornexVideoMessageV1 : VornexBaseMessageObj {
  Text sUrl;
  int32_t nType = 0;
  Text sImagePreviewUrl;
  OptBytes dataImagePreview;
  Text sDescription;
  VornexVideoMessageV1() { nVersion = 3; }
  VornexVideoMessageV1(Text url, int32_t type) : sUrl(std::move(url)), nType(type) { nVersion = 3; }
  std::string className() const override { return "VornexVideoMessageV1"; }
  std::vector<std::string> superclassNames() const override { return {"VornexBaseMessageObj"}; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
  bool isVaild() const override;
};

// Holds a decodable picture or a non-empty video URL, whichever was set last.
struct VornexImageAndVideoMessageObjV1 : VornexBaseMessageObj {
  VornexImageAndVideoMessageObjV1() { nVersion = 4; }
  // An empty image and video part; decodable bytes go to the image part, else the URL to the video.
  static std::shared_ptr<VornexImageAndVideoMessageObjV1> withMessage(const OptBytes& data, const Text& videoUrl);
  const std::shared_ptr<VornexImageMessageObjV1>& objImageMessage() const { return image_; }
  const std::shared_ptr<VornexVideoMessageV1>& objVideoMessage() const { return video_; }
  void setObjImageMessage(std::shared_ptr<VornexImageMessageObjV1> image);
  void setObjVideoMessage(std::shared_ptr<VornexVideoMessageV1> video);
  void setDataImage(const OptBytes& data);
  void setVideoUrl(const Text& url);

  std::string className() const override { return "VornexImageAndVideoMessageObjV1"; }
  std::vector<std::string> superclassNames() const override { return {"VornexBaseMessageObj"}; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
  bool isVaild() const override;

 private:
  std::shared_ptr<VornexImageMessageObjV1> image_;
  std::shared_ptr<VornexVideoMessageV1> video_;
};

struct VornexApiReq : platform::Archivable {
  int32_t nMessageType = 0, nPlatform = 0, nSdkVersion = 0, nSeq = 0;
  std::vector<std::shared_ptr<platform::Archivable>> arrMessage;
  Text sAppID, sDescription;

  std::string className() const override { return "VornexApiReq"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
};

struct VornexApiResp : platform::Archivable {
  int32_t nRetCode = 0;
  Text sRetMsg;
  std::shared_ptr<VornexApiReq> objReq;

  // A response of code 0 to the request; nullptr (never a throw) for anything but a request.
  static std::shared_ptr<VornexApiResp> respFromReq(const std::shared_ptr<platform::Archivable>& req);
  std::string className() const override { return "VornexApiResp"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
};

struct VornexUrlDecoder {
  std::string scheme, host;
  Text path;  // without its first character; absent for "/" or none
  std::map<std::string, std::string> queryItem;
  static std::optional<VornexUrlDecoder> decoderWithUrl(const std::optional<platform::Url>& url);
};

struct VornexApiUtil {
  // 32 lower-case hex digits of the MD5 of the text's UTF-8 bytes up to the first zero byte.
  static Text md5(const Text& text);
  static std::optional<std::vector<std::string>> scheme(std::string_view urlTypeName);
};

struct VornexMessagePack {
  static std::optional<Bytes> dataWithVornexReqMessage(const std::shared_ptr<platform::Archivable>& message);
  static bool messageVaild(const std::shared_ptr<platform::Archivable>& message);
  // Puts the archive on the general pasteboard; the response URL for platform 1.
  static std::optional<platform::Url> packVornexRespMessage(const Bytes& data, int32_t platformNumber);
  static void packVornexReqMessage(const Bytes& data, const Text& appId);
  // The pasteboard type of this app's archives.
  static std::string pasteboardType(const char* missingIdentifierLog);
};

struct VornexMessageParse {
  // The decoded request, response or other allowed object; nullptr when nothing decodes.
  static std::shared_ptr<platform::Archivable> parseVornexMessage(const std::optional<platform::Url>& url);
  static std::shared_ptr<platform::Archivable> getReqFromUrl(const VornexUrlDecoder& decoder);
  static std::shared_ptr<platform::Archivable> getRespFromUrl(const VornexUrlDecoder& decoder) {
    return getReqFromUrl(decoder);
  }
  // Decoding with the allow-list and the ancestor mapping.
  static std::shared_ptr<platform::Archivable> decode(std::span<const uint8_t> archive);
};

struct VornexApiInterfaceDelegate {
  std::function<bool(const std::shared_ptr<VornexApiReq>&)> onVornexReq;
  std::function<void(const std::shared_ptr<VornexApiResp>&)> onVornexResp;
};

class VornexApiInterface {
 public:
  // -1 no response, 5 a request of another platform (nothing written or opened), 1 the app is
  // missing, 2 it lacks the API, 3 invalid items or an archive over 10 MiB, 4 not opened, 0 opened.
  static int sendRespMessageToVornexApp(const std::shared_ptr<VornexApiResp>& resp);
  static int sendRespMessaageToThirdApp(const std::shared_ptr<platform::Archivable>&, const Text&) { return 2; }
  static bool handleOpenURL(const std::optional<platform::Url>& url, const VornexApiInterfaceDelegate* delegate);
  static bool canOpenURL(const std::optional<platform::Url>& url, const VornexApiInterfaceDelegate* delegate = nullptr);
  static std::optional<platform::Url> getVornexAppInstallUrl(int32_t) { return std::nullopt; }
  static bool installIphoneMorvi();
  static bool iphoneMorviSupportApi();
  static bool isVornexAppInstall(int32_t platformNumber);
  static bool isVornexAppSupportVornexApi(int32_t platformNumber);
};

}  // namespace vornexapi
