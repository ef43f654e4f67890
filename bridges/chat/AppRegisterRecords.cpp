/*
 * Turns the two app records into keyed-archive entries and back. Each encodeWithCoder has an
 * initWithCoder that asks for the same key strings, so the two lists must change together: a key
 * altered on one side only is not reported, the field just comes back as its default. Texts are
 * read through text and unsigned numbers through u32, which undoes the signed cast made when
 * writing.
 */
#include "bridges/chat/AppRegisterRecords.h"

namespace lumo {
namespace {

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;

// An absent text is folded into an empty one, so after reading a record nobody can tell a missing
// key from a stored empty text.
std::string text(KeyedUnarchiver& coder, std::string_view key) { return coder.decodeString(key).value_or(""); }

// Both archive integer kinds are 32 bits wide here; a stored value outside them reads as its low
// 32 bits rather than failing the whole record.
uint32_t u32(KeyedUnarchiver& coder, std::string_view key) { return static_cast<uint32_t>(coder.decodeInt64(key)); }

}  // namespace

void AppSettingItem::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(appID, "appID");
  coder.encodeObject(openID, "openID");
  // The archiver takes signed numbers, so the bits are reinterpreted: 0xFFFFFFFF is written as -1,
  // and u32 turns -1 back into 4294967295.
  coder.encodeInt32(static_cast<int32_t>(flag), "flag");
  coder.encodeBool(appAddedByUser, "appAddedByUser");
}

bool AppSettingItem::initWithCoder(KeyedUnarchiver& coder) {
  appID = text(coder, "appID");
  openID = text(coder, "openID");
  flag = u32(coder, "flag");
  appAddedByUser = coder.decodeBool("appAddedByUser");
  // There is no failing path: whatever the archive lacks has already become a default, so callers
  // learn nothing about completeness from this result.
  return true;
}

// Several keys differ from their field names ("added", "description", "appurl") or only in letter
// case ("needUpdateWaterMark", "appiconurl"). They are the stored format, so renaming a field must
// leave its key as it is.
void AppRegisterInfo::encodeWithCoder(KeyedArchiver& coder) const {
  // Same reinterpretation as for the setting's flag: values from 2147483648 up are stored as
  // negative numbers and come back unchanged through u32.
  auto i32 = [](uint32_t v) { return static_cast<int32_t>(v); };
  coder.encodeBool(appAddedByUser, "added");
  coder.encodeObject(appID, "appID");
  coder.encodeObject(appIdentifier, "appIdentifier");
  coder.encodeObject(appName, "appName");
  coder.encodeObject(appName4ZhTw, "appName4ZhTw");
  coder.encodeObject(appName4EnUs, "appName4EnUs");
  coder.encodeObject(appDescription, "description");
  coder.encodeObject(appDescription4EnUs, "description4EnUs");
  coder.encodeObject(appDescription4ZhTw, "description4ZhTw");
  coder.encodeObject(appInstallUrl, "appurl");
  coder.encodeBool(needUpdateInfo, "needUpdateInfo");
  coder.encodeBool(needUpdateIcon, "needUpdateIcon");
  coder.encodeBool(needUpdateWatermark, "needUpdateWaterMark");
  coder.encodeInt32(i32(appInfoVer), "appInfoVer");
  coder.encodeObject(appIconUrl, "appiconurl");
  coder.encodeObject(appWatermarkUrl, "appwatermarkurl");
  coder.encodeInt32(i32(lastUpdateInfoTime), "lastUpdateInfoTime");
  coder.encodeInt32(i32(lastUpdateWatermarkTime), "lastUpdateWatermarkTime");
  coder.encodeInt32(i32(lastUpdateIconTime), "lastUpdateIconTime");
  coder.encodeObject(appTypeList, "apptypelist");
  coder.encodeObject(appDevInfo, "appdevinfo");
  coder.encodeInt32(i32(appInfoFlag), "appinfoflag");
  coder.encodeInt32(i32(appUpdateVersion), "appupdateversion");
  coder.encodeBool(appCanShowNew, "appcanshownew");
  coder.encodeBool(isNewApp, "isnewapp");
  coder.encodeObject(appDownloadUrl, "appdownloadurl");
  coder.encodeObject(appDownloadUrlMD5, "appdownloadurlmd5");
  coder.encodeInt32(i32(nextUpdateInfoTime), "nextupdateinfotime");
}

// Overwrites every archived field, whatever the object held before. rankWeight is the exception:
// it has no key, so reading into an object already in use keeps its old value.
bool AppRegisterInfo::initWithCoder(KeyedUnarchiver& coder) {
  appAddedByUser = coder.decodeBool("added");
  appID = text(coder, "appID");
  appIdentifier = text(coder, "appIdentifier");
  appName = text(coder, "appName");
  appName4ZhTw = text(coder, "appName4ZhTw");
  appName4EnUs = text(coder, "appName4EnUs");
  appDescription = text(coder, "description");
  appDescription4EnUs = text(coder, "description4EnUs");
  appDescription4ZhTw = text(coder, "description4ZhTw");
  appInstallUrl = text(coder, "appurl");
  needUpdateInfo = coder.decodeBool("needUpdateInfo");
  needUpdateIcon = coder.decodeBool("needUpdateIcon");
  needUpdateWatermark = coder.decodeBool("needUpdateWaterMark");
  appInfoVer = u32(coder, "appInfoVer");
  appIconUrl = text(coder, "appiconurl");
  appWatermarkUrl = text(coder, "appwatermarkurl");
  lastUpdateInfoTime = u32(coder, "lastUpdateInfoTime");
  lastUpdateWatermarkTime = u32(coder, "lastUpdateWatermarkTime");
  lastUpdateIconTime = u32(coder, "lastUpdateIconTime");
  appTypeList = text(coder, "apptypelist");
  appDevInfo = text(coder, "appdevinfo");
  appInfoFlag = u32(coder, "appinfoflag");
  appUpdateVersion = u32(coder, "appupdateversion");
  appCanShowNew = coder.decodeBool("appcanshownew");
  isNewApp = coder.decodeBool("isnewapp");
  appDownloadUrl = text(coder, "appdownloadurl");
  appDownloadUrlMD5 = text(coder, "appdownloadurlmd5");
  nextUpdateInfoTime = u32(coder, "nextupdateinfotime");
  return true;
}

// Plain concatenation, so an empty name or id simply leaves a gap after its colon.
std::string AppRegisterInfo::description() const { return "{ name:" + appName + " appid:" + appID + "}"; }

}  // namespace lumo
