#pragma once
// The command record: every request and answer that passes between this app and the chat app
// through a pasteboard. A flat dictionary of text values (and bytes for "thumbData" and
// "fileData"), tagged with a command code, plus, below system version 7, the file bytes of a
// media object carried apart from it. Encoding turns the message model into the dictionary with
// the format's limits; decoding rebuilds objects from a dictionary the chat app wrote.
//
// Codes: 1010 media message, 1020 text, 1030 authorisation request, 1070 answer to a show
// request, 2000 the chat app asks for content, 2010/2020 answers to a share, 2030 answer to an
// authorisation, 2040 the chat app launches this app.
//
// Records come from another app: a value of the wrong type reads as missing, numbers are decimal
// text (anything else reads as missing), and values over their limit read as missing in the
// readers that the format leaves unchecked. An answer without a numeric "result" decodes as a
// failure (errCode -1), never as success.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridges/chat/LmoMessage.h"
#include "platform/plist/PlistValue.h"

namespace lumo {

using Dictionary = platform::PlistValue::Dictionary;

enum LmoCommand : uint32_t {
  kCommandMediaMessage = 1010,
  kCommandTextMessage = 1020,
  kCommandAuthRequest = 1030,
  kCommandShowMessageResp = 1070,
  kCommandGetMessage = 2000,
  kCommandSendMessageRespWithLang = 2010,
  kCommandSendMessageResp = 2020,
  kCommandAuthResp = 2030,
  kCommandLaunch = 2040,
};

inline constexpr std::string_view kLmoSdkVersion = "1.4.3";

// Limits, in UTF-16 units for texts and bytes for data.
struct LmoLimits {
  static constexpr size_t kTitle = 512;
  static constexpr size_t kDescription = 1024;
  static constexpr size_t kThumbData = 32768;
  static constexpr size_t kMediaTagName = 64;
  static constexpr size_t kMessageExt = 2048;
  static constexpr size_t kMessageAction = 2048;
  static constexpr size_t kUrl = 10240;
  static constexpr size_t kExtInfo = 2048;
  static constexpr size_t kFileExt = 64;
  static constexpr size_t kFileData = 10 * 1024 * 1024;
  static constexpr size_t kText = 10240;
  static constexpr size_t kScope = 1024;
  static constexpr size_t kState = 1024;
};

// A media message with its object already spread into the record's keys.
struct LmoMediaInternalMessage {
  static std::shared_ptr<LmoMediaInternalMessage> message() { return std::make_shared<LmoMediaInternalMessage>(); }
  Text title;
  Text description;
  Bytes thumbData;
  Text mediaTagName;
  uint32_t objectType = 0;
  Text extInfo;
  Text fileExt;
  Bytes fileData;
  Text mediaUrl;
  Text mediaLowBandUrl;
  Text mediaDataUrl;
  Text mediaLowBandDataUrl;
  Text messageExt;
  Text messageAction;
};

struct LmoAuthInternal {
  Text scope;
  Text state;
};

class AppCommunicateData {
 public:
  // A new record: command 0, no dictionary, result 1.
  AppCommunicateData() = default;
  // A record read from a dictionary the chat app wrote (no "command": command 0, no dictionary).
  explicit AppCommunicateData(const Dictionary& propertList);

  uint32_t command() const { return command_; }
  const std::optional<Dictionary>& propertList() const { return dict_; }

  Bytes fileData;
  bool returnFromApp = false;
  Text conversationAccount;
  int32_t result = 1;
  int32_t scene = 0;
  Text openID;
  Text sdkVer;
  Text lang;
  Text country;

  // ---- encoding ----
  void initCommonField(uint32_t command);
  bool MakeCommand(uint32_t command);
  bool MakeAuthRequest(const SendAuthReq* req);
  bool MakeAuthResp(const SendAuthResp* resp);
  bool MakeTextMessage(const Text& text);
  bool MakeLinkObject(const LmoMediaObject* object);
  bool MakeMediaMessage(const LmoMediaMessage* message);
  bool MakeMediaInternalMessage(const LmoMediaInternalMessage* message);
  bool ReqToData(const BaseReq& req) { return ReqToData(req, nullptr); }
  bool ReqToData(const BaseReq& req, const LmoMediaInternalMessage* internal);
  bool RespToData(const BaseResp& resp);

  // ---- decoding ----
  std::shared_ptr<LmoAuthInternal> authRequest() const;
  std::shared_ptr<SendAuthResp> authResp() const;
  Text textMessage() const;
  std::shared_ptr<LmoMediaMessage> mediaMessage() const;
  std::shared_ptr<LmoMediaInternalMessage> mediaInternalMessage() const;
  std::shared_ptr<BaseReq> DataToReq() const;
  std::shared_ptr<BaseResp> DataToResp() const;

 private:
  void put(const char* key, const Text& value);
  void put(const char* key, const Bytes& value);
  void putFileBytes(const Bytes& bytes);
  Text text(std::string_view key) const;
  Text boundedText(std::string_view key, size_t limit) const;
  Bytes bytes(std::string_view key) const;

  uint32_t command_ = 0;
  std::optional<Dictionary> dict_;
};

// Decimal text as a number: an optional minus sign and digits only, within int64.
std::optional<int64_t> parseDecimal(std::string_view text);

}  // namespace lumo
