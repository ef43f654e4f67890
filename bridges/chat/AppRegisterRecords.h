#pragma once
// Records of apps registered with the chat app, in keyed-archive form: the per-user setting of an
// app (AppSettingItem) and the full description of a registered app (AppRegisterInfo). Nothing in
// this app stores them; they are the chat app's archive format, kept exact (keys and their order).
// Integers are archived 32 bits wide; a missing key reads as an empty text, 0 or false.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/plist/KeyedArchive.h"

namespace lumo {

class AppSettingItem : public platform::Archivable {
 public:
  bool appAddedByUser = false;
  std::string openID;
  uint32_t flag = 0;
  std::string appID;

  std::string className() const override { return "AppSettingItem"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
};

class AppRegisterInfo : public platform::Archivable {
 public:
  bool needUpdateInfo = false;
  bool needUpdateIcon = false;
  bool needUpdateWatermark = false;
  bool appAddedByUser = false;
  bool appCanShowNew = false;
  bool isNewApp = false;
  uint32_t appInfoVer = 0;
  std::string appName;
  std::string appName4ZhTw;
  std::string appName4EnUs;
  std::string appID;
  std::string appIdentifier;
  std::string appDescription;
  std::string appDescription4ZhTw;
  std::string appDescription4EnUs;
  std::string appInstallUrl;
  std::string appIconUrl;
  std::string appWatermarkUrl;
  uint32_t lastUpdateInfoTime = 0;
  uint32_t lastUpdateWatermarkTime = 0;
  uint32_t lastUpdateIconTime = 0;
  std::string appTypeList;
  std::string appDevInfo;
  uint32_t appInfoFlag = 0;
  uint32_t appUpdateVersion = 0;
  std::string appDownloadUrl;
  std::string appDownloadUrlMD5;
  uint32_t nextUpdateInfoTime = 0;
  uint32_t rankWeight = 0;  // not archived

  std::string className() const override { return "AppRegisterInfo"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;
  // "{ name:<appName> appid:<appID>}"
  std::string description() const;
};

}  // namespace lumo
