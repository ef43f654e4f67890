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
#include <mutex>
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
  static std::shared_ptr<VornexVideoMessageV1> withType(int32_t type) {
    return std::make_shared<VornexVideoMessageV1>(std::nullopt, type);
  }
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

  // Requests come into being only by decoding: both makers are kept as stubs that yield nothing.
  static std::shared_ptr<VornexApiReq> initWithData(const OptBytes&, int32_t) { return nullptr; }
  static std::shared_ptr<VornexApiReq> reqFromSeq(int64_t, int32_t) { return nullptr; }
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
  // The URL text, "?" and the pairs joined by "&" in key order, values escaped (keys as they are);
  // the URL unchanged for no pairs; nullopt for no URL.
  static Text GetURLWithParam(const Text& url, const std::map<std::string, std::string>& params);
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
  // Opens "vornex<appId>.content://". An id that would not leave that a plain scheme opens nothing
  // (false); otherwise whether the system opened it.
  static bool openThirdApp(const Text& appId);
  // Keeps the id as the data centre's app id.
  static void registApp(const Text& appId);
};

// The requests kept for a later answer, each under a positive key of its own (1, 2, ... in the
// order they were first kept; a key is never reused in a process). A request is the same as a kept
// one when both its nSeq and its nPlatform are. Main thread in practice; guarded all the same.
class VornexReqMgr {
 public:
  using Items = std::vector<std::shared_ptr<platform::Archivable>>;
  static VornexReqMgr& instance();
  static void resetForTesting();

  int64_t addReq(const std::shared_ptr<VornexApiReq>& req) { return seqFromReq(req); }
  // The key of the kept request equal to `req`, keeping `req` under a new key when there is none;
  // -1 for no request.
  int64_t seqFromReq(const std::shared_ptr<VornexApiReq>& req);
  void rmReq(const std::shared_ptr<VornexApiReq>& req);
  void rmSeq(int64_t seq);
  std::shared_ptr<VornexApiReq> reqFromSeq(int64_t seq) const;
  // A response of code 0 to the request kept under `seq`; nullptr when none is kept.
  std::shared_ptr<VornexApiResp> respFromSeq(int64_t seq) const;
  std::optional<Items> vornexMessageObjFromSeq(int64_t seq) const;
  // The kept request's items of class T (or a subclass), in order; nullopt when nothing is kept under `seq`.
  template <class T>
  std::optional<std::vector<std::shared_ptr<T>>> vornexMessageObjFromMessageClass(int64_t seq) const {
    auto items = vornexMessageObjFromSeq(seq);
    if (!items) return std::nullopt;
    std::vector<std::shared_ptr<T>> out;
    for (const auto& i : *items)
      if (auto t = std::dynamic_pointer_cast<T>(i)) out.push_back(std::move(t));
    return out;
  }
  // Kind 1 selects the image items, 2 the audio items; any other kind, or nothing kept, nullopt.
  std::optional<Items> vornexMessageObjFromMessageType(int64_t seq, int32_t kind) const;
  template <class T>
  bool isContainMessageClss(int64_t seq) const {
    auto found = vornexMessageObjFromMessageClass<T>(seq);
    return found && !found->empty();
  }
  bool isContainMessageType(int64_t seq, int32_t kind) const;
  size_t count() const;

 private:
  int64_t findLocked(const VornexApiReq& req) const;
  mutable std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<VornexApiReq>> arrReq;
  int64_t nextKey_ = 1;
};

// What the library knows of this app and its user. Only appId is ever written (by registApp).
class VornexDataMgr {
 public:
  static VornexDataMgr& dataCenter();
  static void resetForTesting();
  Text appId() const;
  Text sdkVersion() const;
  Text openId() const;
  Text uin() const;
  void setAppId(Text v);
  void setSdkVersion(Text v);
  void setOpenId(Text v);
  void setUin(Text v);

 private:
  mutable std::mutex mutex_;
  Text appId_, sdkVersion_, openId_, uin_;
};

}  // namespace vornexapi
