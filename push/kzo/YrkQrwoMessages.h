/*
 * Ties each C++ member to a numbered wire tag, so that the code that packs and unpacks a message
 * is made from one property list per class. Every class passes itself to the YrkKzoObjectV2 base
 * and offers its list through a static kzoProperties(). Records are held by value, in an optional
 * or in a vector, so a record is defined above the messages that hold it. The macro at the end
 * names the classes once for the extern declarations here and for the plan checks, instantiations
 * and registration in YrkQrwoMessages.cpp. A class must be registered before a list description
 * naming it can resolve, since kzoClassNamed gives Unknown for other names.
 */
#pragma once
// The messages of the push protocol: requests, the records nested in them, and reply bodies. Each is a Kzo
// object whose fields are declared below by property name (tag, required or optional, name); a message's
// encoding is its fields in ascending tag order. Texts default to "" and may be made absent (nullopt);
// nested objects and lists marked optional start absent. The type names never travel on the wire.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "push/kzo/YrkKzoObject.h"

namespace yrk {

// Device description inside the register request.
class YrkDeviceInfo : public YrkKzoObjectV2<YrkDeviceInfo> {
 public:
  static constexpr const char* kzoClassName = "YrkDeviceInfo";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.DeviceInfo";

  std::optional<std::string> kzo_imei = "";
  std::optional<std::string> kzo_model = "";
  std::optional<std::string> kzo_os = "";
  std::optional<std::string> kzo_network = "";
  std::optional<std::string> kzo_sdCard = "";
  std::optional<std::string> kzo_sdDouble = "";
  std::optional<std::string> kzo_resolution = "";
  std::optional<std::string> kzo_manu = "";
  std::optional<std::string> kzo_apiLevel = "";
  std::optional<std::string> kzo_sdkVersion = "";
  std::optional<std::string> kzo_sdkVersionName = "";
  // The one field of this record that is not a text. A plain integer has no absent state, so a 0
  // that was set and a 0 that was never touched look the same.
  uint32_t kzo_isRooted = 0;
  // A text longer than 255 bytes does not fit the one-byte length of kKzoString1 and needs the
  // four-byte form, kKzoString4. This holds for every text field, but it matters most where a
  // value can grow.
  std::optional<std::string> kzo_appList = "";
  std::optional<std::string> kzo_cpuInfo = "";
  std::optional<std::string> kzo_language = "";
  std::optional<std::string> kzo_timezone = "";
  std::optional<std::string> kzo_launcherName = "";
  std::optional<std::string> kzo_yrkAppList = "";

  // The name text carries the wire data: "kzov2_p_10_o_sdkVersionName" means tag 10, optional,
  // sdkVersionName. The member pointer says where the value lives, so pointer and name must be
  // kept in step by hand. std::array deduces its length from the entries and needs them all to
  // have one type, which is why kzoProperty has to give the same type for a text as for an
  // integer.
  static constexpr auto kzoProperties() {
    // Tags are all the reader has to tell fields apart, so a tag must not be renumbered or reused;
    // a new field takes the next free one. Tags 15 to 17 pass the limit of the one-byte head: a
    // short text at tag 14 starts with 0xE6 (14 << 4 | 6), at tag 15 with 0xF6 0x0F, and at tag 17
    // with 0xF6 0x11.
    return std::array{kzoProperty<&YrkDeviceInfo::kzo_imei>("kzov2_p_0_o_imei"),
                      kzoProperty<&YrkDeviceInfo::kzo_model>("kzov2_p_1_o_model"),
                      kzoProperty<&YrkDeviceInfo::kzo_os>("kzov2_p_2_o_os"),
                      kzoProperty<&YrkDeviceInfo::kzo_network>("kzov2_p_3_o_network"),
                      kzoProperty<&YrkDeviceInfo::kzo_sdCard>("kzov2_p_4_o_sdCard"),
                      kzoProperty<&YrkDeviceInfo::kzo_sdDouble>("kzov2_p_5_o_sdDouble"),
                      kzoProperty<&YrkDeviceInfo::kzo_resolution>("kzov2_p_6_o_resolution"),
                      kzoProperty<&YrkDeviceInfo::kzo_manu>("kzov2_p_7_o_manu"),
                      kzoProperty<&YrkDeviceInfo::kzo_apiLevel>("kzov2_p_8_o_apiLevel"),
                      kzoProperty<&YrkDeviceInfo::kzo_sdkVersion>("kzov2_p_9_o_sdkVersion"),
                      kzoProperty<&YrkDeviceInfo::kzo_sdkVersionName>("kzov2_p_10_o_sdkVersionName"),
                      kzoProperty<&YrkDeviceInfo::kzo_isRooted>("kzov2_p_11_o_isRooted"),
                      kzoProperty<&YrkDeviceInfo::kzo_appList>("kzov2_p_12_o_appList"),
                      kzoProperty<&YrkDeviceInfo::kzo_cpuInfo>("kzov2_p_13_o_cpuInfo"),
                      kzoProperty<&YrkDeviceInfo::kzo_language>("kzov2_p_14_o_language"),
                      kzoProperty<&YrkDeviceInfo::kzo_timezone>("kzov2_p_15_o_timezone"),
                      kzoProperty<&YrkDeviceInfo::kzo_launcherName>("kzov2_p_16_o_launcherName"),
                      kzoProperty<&YrkDeviceInfo::kzo_yrkAppList>("kzov2_p_17_o_yrkAppList")};
  }
};

// Network description inside the register and reconnect requests.
class YrkMutableInfo : public YrkKzoObjectV2<YrkMutableInfo> {
 public:
  static constexpr const char* kzoClassName = "YrkMutableInfo";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.MutableInfo";

  std::optional<std::string> kzo_ssid = "";
  std::optional<std::string> kzo_bssid = "";
  std::optional<std::string> kzo_mac = "";
  std::optional<std::string> kzo_wflist = "";

  static constexpr auto kzoProperties() {
    // The numbering is local to the record. Inside a request these four fields sit within their
    // own struct, so tag 0 here does not collide with tag 0 of the message around it.
    return std::array{kzoProperty<&YrkMutableInfo::kzo_ssid>("kzov2_p_0_o_ssid"),
                      kzoProperty<&YrkMutableInfo::kzo_bssid>("kzov2_p_1_o_bssid"),
                      kzoProperty<&YrkMutableInfo::kzo_mac>("kzov2_p_2_o_mac"),
                      kzoProperty<&YrkMutableInfo::kzo_wflist>("kzov2_p_3_o_wflist")};
  }
};

// Application credentials inside an unregistration.
class YrkAppInfo : public YrkKzoObjectV2<YrkAppInfo> {
 public:
  static constexpr const char* kzoClassName = "YrkAppInfo";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.AppInfo";

  uint32_t kzo_accessId = 0;
  // Marked required below although the type can hold nullopt. The "" default means a new object
  // already has a value for the tag; assigning nullopt would take away a field the other side
  // expects. The same goes for kzo_appCert.
  std::optional<std::string> kzo_accessKey = "";
  std::optional<std::string> kzo_appCert = "";
  int8_t kzo_keyEncrypted = 0;

  static constexpr auto kzoProperties() {
    // The first three tags are required and only tag 3 may be missing, so code reading this record
    // has to accept kzo_keyEncrypted at its default of 0.
    return std::array{kzoProperty<&YrkAppInfo::kzo_accessId>("kzov2_p_0_r_accessId"),
                      kzoProperty<&YrkAppInfo::kzo_accessKey>("kzov2_p_1_r_accessKey"),
                      kzoProperty<&YrkAppInfo::kzo_appCert>("kzov2_p_2_r_appCert"),
                      kzoProperty<&YrkAppInfo::kzo_keyEncrypted>("kzov2_p_3_o_keyEncrypted")};
  }
};

// One unregistration inside the unregister and reconnect requests.
class YrkUnregInfo : public YrkKzoObjectV2<YrkUnregInfo> {
 public:
  // The reconnect request spells this same name in its list description "VOYrkUnregInfo". The two
  // are separate literals, so a rename has to change both.
  static constexpr const char* kzoClassName = "YrkUnregInfo";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.UnregInfo";

  // Held by value rather than in an optional, which fits its required mark: an unregistration
  // cannot exist without this part. YrkAppInfo must be a complete type here, so its definition has
  // to stay above.
  YrkAppInfo kzo_appInfo;
  int8_t kzo_isUninstall = 0;
  uint32_t kzo_timestamp = 0;

  static constexpr auto kzoProperties() {
    // A nested object starts with a kKzoStructBegin head, here 0x0A (0 << 4 | 10) for tag 0. The
    // fields of YrkAppInfo follow with their own tags 0 to 3, and only after that struct ends does
    // tag 1 of this record come.
    return std::array{kzoProperty<&YrkUnregInfo::kzo_appInfo>("kzov2_p_0_r_appInfo"),
                      kzoProperty<&YrkUnregInfo::kzo_isUninstall>("kzov2_p_1_r_isUninstall"),
                      kzoProperty<&YrkUnregInfo::kzo_timestamp>("kzov2_p_2_o_timestamp")};
  }
};

// One click inside the click report and the reconnect request.
class YrkQrwoClickClientReport : public YrkKzoObjectV2<YrkQrwoClickClientReport> {
 public:
  // Two list descriptions refer to this name, tag 7 of the reconnect request and tag 1 of the
  // click report; both must follow a rename.
  static constexpr const char* kzoClassName = "YrkQrwoClickClientReport";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoClickClientReport";

  uint32_t kzo_msgId = 0;
  uint32_t kzo_accessId = 0;
  uint32_t kzo_broadcastId = 0;
  uint32_t kzo_timestamp = 0;
  uint32_t kzo_type = 0;
  uint32_t kzo_clickTime = 0;
  uint32_t kzo_action = 0;

  static constexpr auto kzoProperties() {
    // Only the first two tags are required. The five optional ones are plain integers, so after
    // reading into a new object a field that was left out shows up as 0, the same as a 0 that was
    // sent.
    return std::array{kzoProperty<&YrkQrwoClickClientReport::kzo_msgId>("kzov2_p_0_r_msgId"),
                      kzoProperty<&YrkQrwoClickClientReport::kzo_accessId>("kzov2_p_1_r_accessId"),
                      kzoProperty<&YrkQrwoClickClientReport::kzo_broadcastId>("kzov2_p_2_o_broadcastId"),
                      kzoProperty<&YrkQrwoClickClientReport::kzo_timestamp>("kzov2_p_3_o_timestamp"),
                      kzoProperty<&YrkQrwoClickClientReport::kzo_type>("kzov2_p_4_o_type"),
                      kzoProperty<&YrkQrwoClickClientReport::kzo_clickTime>("kzov2_p_5_o_clickTime"),
                      kzoProperty<&YrkQrwoClickClientReport::kzo_action>("kzov2_p_6_o_action")};
  }
};

// One message report inside the reconnect request and the verify request.
class YrkQrwoPushClientReport : public YrkKzoObjectV2<YrkQrwoPushClientReport> {
 public:
  // Used as the element class at tag 4 of the reconnect request and at tag 1 of the verify
  // request, so those two texts depend on this spelling.
  static constexpr const char* kzoClassName = "YrkQrwoPushClientReport";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoPushClientReport";

  uint32_t kzo_msgId = 0;
  uint32_t kzo_accessId = 0;
  int8_t kzo_isp = 0;
  int8_t kzo_apn = 0;
  int8_t kzo_pack = 0;
  std::optional<std::string> kzo_qua = "";
  uint32_t kzo_locip = 0;
  // Holds 0 to 65535. A larger integer converted to this type wraps without an error: 65536
  // becomes 0.
  uint16_t kzo_locport = 0;
  std::optional<std::string> kzo_serviceHost = "";
  // The only 64-bit field of the record; narrowing it to match its neighbours would cut off any
  // value above 4294967295.
  int64_t kzo_timeUs = 0;
  uint32_t kzo_confirmMs = 0;
  uint32_t kzo_broadcastId = 0;
  uint32_t kzo_timestamp = 0;
  uint32_t kzo_type = 0;
  uint32_t kzo_receiveTime = 0;

  static constexpr auto kzoProperties() {
    // Fifteen entries fill tags 0 to 14, the whole range of the one-byte head. A four-byte integer
    // at tag 14 has the head 0xE2 (14 << 4 | 2); a field added at tag 15 would be the first here
    // to need a two-byte head.
    return std::array{kzoProperty<&YrkQrwoPushClientReport::kzo_msgId>("kzov2_p_0_r_msgId"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_accessId>("kzov2_p_1_r_accessId"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_isp>("kzov2_p_2_o_isp"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_apn>("kzov2_p_3_o_apn"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_pack>("kzov2_p_4_o_pack"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_qua>("kzov2_p_5_o_qua"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_locip>("kzov2_p_6_o_locip"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_locport>("kzov2_p_7_o_locport"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_serviceHost>("kzov2_p_8_o_serviceHost"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_timeUs>("kzov2_p_9_o_timeUs"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_confirmMs>("kzov2_p_10_o_confirmMs"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_broadcastId>("kzov2_p_11_o_broadcastId"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_timestamp>("kzov2_p_12_o_timestamp"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_type>("kzov2_p_13_o_type"),
                      kzoProperty<&YrkQrwoPushClientReport::kzo_receiveTime>("kzov2_p_14_o_receiveTime")};
  }
};

// One push message inside the reconnect reply and the client request.
class YrkQrwoPushMsg : public YrkKzoObjectV2<YrkQrwoPushMsg> {
 public:
  // Element class of the offline list in the reconnect reply and of the list in the client
  // request, both written as "VOYrkQrwoPushMsg".
  static constexpr const char* kzoClassName = "YrkQrwoPushMsg";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoPushMsg";

  uint32_t kzo_msgId = 0;
  uint32_t kzo_accessId = 0;
  uint32_t kzo_busiMsgId = 0;
  // Required on the wire, yet nullable in C++, as is kzo_content. Code that uses either should
  // check for a value before dereferencing, because an optional text can be set to nullopt.
  std::optional<std::string> kzo_title = "";
  std::optional<std::string> kzo_content = "";
  uint32_t kzo_type = 0;
  std::optional<std::string> kzo_appPkgName = "";
  uint32_t kzo_timestamp = 0;
  uint32_t kzo_multiPkg = 0;
  std::optional<std::string> kzo_date = "";
  uint32_t kzo_serverTime = 0;
  // The only signed number in this message. Turning it into uint32_t like the others would change
  // negative values: -1 would become 4294967295.
  int32_t kzo_ttl = 0;

  static constexpr auto kzoProperties() {
    // Tags 0 to 5 are required and 6 to 11 optional. A missing optional text leaves "" in a new
    // object and a missing optional number leaves 0, so neither default proves that the field was
    // received.
    return std::array{kzoProperty<&YrkQrwoPushMsg::kzo_msgId>("kzov2_p_0_r_msgId"),
                      kzoProperty<&YrkQrwoPushMsg::kzo_accessId>("kzov2_p_1_r_accessId"),
                      kzoProperty<&YrkQrwoPushMsg::kzo_busiMsgId>("kzov2_p_2_r_busiMsgId"),
                      kzoProperty<&YrkQrwoPushMsg::kzo_title>("kzov2_p_3_r_title"),
                      kzoProperty<&YrkQrwoPushMsg::kzo_content>("kzov2_p_4_r_content"),
                      kzoProperty<&YrkQrwoPushMsg::kzo_type>("kzov2_p_5_r_type"),
                      kzoProperty<&YrkQrwoPushMsg::kzo_appPkgName>("kzov2_p_6_o_appPkgName"),
                      kzoProperty<&YrkQrwoPushMsg::kzo_timestamp>("kzov2_p_7_o_timestamp"),
                      kzoProperty<&YrkQrwoPushMsg::kzo_multiPkg>("kzov2_p_8_o_multiPkg"),
                      kzoProperty<&YrkQrwoPushMsg::kzo_date>("kzov2_p_9_o_date"),
                      kzoProperty<&YrkQrwoPushMsg::kzo_serverTime>("kzov2_p_10_o_serverTime"),
                      kzoProperty<&YrkQrwoPushMsg::kzo_ttl>("kzov2_p_11_o_ttl")};
  }
};

// Register request (command 4).
class YrkQrwoRegisterReq : public YrkKzoObjectV2<YrkQrwoRegisterReq> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoRegisterReq";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoRegisterReq";

  uint32_t kzo_accessId = 0;
  std::optional<std::string> kzo_accessKey = "";
  std::optional<std::string> kzo_deviceId = "";
  std::optional<std::string> kzo_appCert = "";
  std::optional<std::string> kzo_account = "";
  std::optional<std::string> kzo_ticket = "";
  // The uint8_t fields of this message hold 0 to 255 and wrap beyond that, so 256 becomes 0. As
  // uint8_t is a character type, printing one to a stream shows a character unless it is converted
  // to int first.
  uint8_t kzo_ticketType = 0;
  uint8_t kzo_deviceType = 0;
  // Has to be given an object, by assignment or emplace(), before its fields are set; reaching
  // through an empty optional is undefined behaviour. The same applies to kzo_mutableInfo further
  // down.
  std::optional<YrkDeviceInfo> kzo_deviceInfo;
  std::optional<std::string> kzo_token = "";
  uint8_t kzo_version = 0;
  int8_t kzo_keyEncrypted = 0;
  std::optional<YrkMutableInfo> kzo_mutableInfo;
  uint8_t kzo_updateAutoTag = 0;
  std::optional<std::string> kzo_appVersion = "";
  std::optional<std::string> kzo_reserved = "";

  static constexpr auto kzoProperties() {
    // Four required tags come first, the rest are optional. The nested records begin with struct
    // heads, 0x8A for kzo_deviceInfo (8 << 4 | 10) and 0xCA for kzo_mutableInfo (12 << 4 | 10).
    // Only kzo_reserved at tag 15 needs the two-byte head, 0xF6 0x0F for a short text.
    return std::array{kzoProperty<&YrkQrwoRegisterReq::kzo_accessId>("kzov2_p_0_r_accessId"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_accessKey>("kzov2_p_1_r_accessKey"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_deviceId>("kzov2_p_2_r_deviceId"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_appCert>("kzov2_p_3_r_appCert"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_account>("kzov2_p_4_o_account"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_ticket>("kzov2_p_5_o_ticket"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_ticketType>("kzov2_p_6_o_ticketType"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_deviceType>("kzov2_p_7_o_deviceType"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_deviceInfo>("kzov2_p_8_o_deviceInfo"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_token>("kzov2_p_9_o_token"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_version>("kzov2_p_10_o_version"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_keyEncrypted>("kzov2_p_11_o_keyEncrypted"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_mutableInfo>("kzov2_p_12_o_mutableInfo"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_updateAutoTag>("kzov2_p_13_o_updateAutoTag"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_appVersion>("kzov2_p_14_o_appVersion"),
                      kzoProperty<&YrkQrwoRegisterReq::kzo_reserved>("kzov2_p_15_o_reserved")};
  }
};

// Reconnect request, the first message of the two-step exchanges (command 6).
class YrkQrwoReconnectReq : public YrkKzoObjectV2<YrkQrwoReconnectReq> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoReconnectReq";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoReconnectReq";

  std::optional<std::string> kzo_token = "";
  std::optional<std::string> kzo_deviceId = "";
  uint8_t kzo_networkType = 0;
  // Three states are possible: nullopt, an empty vector and a filled one. The vector must be
  // created before elements are pushed into it. The other two lists of this message work the same
  // way.
  std::optional<std::vector<YrkUnregInfo>> kzo_unregInfoList;
  std::optional<std::vector<YrkQrwoPushClientReport>> kzo_recvMsgList;
  std::optional<YrkMutableInfo> kzo_mutableInfo;
  uint8_t kzo_deviceType = 0;
  std::optional<std::vector<YrkQrwoClickClientReport>> kzo_msgClickList;
  std::optional<std::string> kzo_sdkVersion = "";
  std::optional<std::string> kzo_reserved = "";

  static constexpr auto kzoProperties() {
    // A list needs more than a tag, because the reader must know what its elements are. The end of
    // the name gives that: in "VOYrkUnregInfo" the V announces a list and the rest,
    // "OYrkUnregInfo", values of the class YrkUnregInfo. It parses to a pair without a key, so
    // isMap() is false. The class in the text has to be the element type of the vector the pointer
    // names. With tag 3 the list head is 0x39 (3 << 4 | 9).
    return std::array{
        kzoProperty<&YrkQrwoReconnectReq::kzo_token>("kzov2_p_0_r_token"),
        kzoProperty<&YrkQrwoReconnectReq::kzo_deviceId>("kzov2_p_1_r_deviceId"),
        kzoProperty<&YrkQrwoReconnectReq::kzo_networkType>("kzov2_p_2_r_networkType"),
        kzoProperty<&YrkQrwoReconnectReq::kzo_unregInfoList>("kzov2_p_3_o_unregInfoList__b0x9i_VOYrkUnregInfo"),
        kzoProperty<&YrkQrwoReconnectReq::kzo_recvMsgList>("kzov2_p_4_o_recvMsgList__b0x9i_VOYrkQrwoPushClientReport"),
        kzoProperty<&YrkQrwoReconnectReq::kzo_mutableInfo>("kzov2_p_5_o_mutableInfo"),
        kzoProperty<&YrkQrwoReconnectReq::kzo_deviceType>("kzov2_p_6_o_deviceType"),
        kzoProperty<&YrkQrwoReconnectReq::kzo_msgClickList>(
            "kzov2_p_7_o_msgClickList__b0x9i_VOYrkQrwoClickClientReport"),
        kzoProperty<&YrkQrwoReconnectReq::kzo_sdkVersion>("kzov2_p_8_o_sdkVersion"),
        kzoProperty<&YrkQrwoReconnectReq::kzo_reserved>("kzov2_p_9_o_reserved")};
  }
};

// Unregister request (command 5).
class YrkQrwoUnregisterReq : public YrkKzoObjectV2<YrkQrwoUnregisterReq> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoUnregisterReq";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoUnregisterReq";

  // Present from the moment the request is made, so its fields can be filled directly, down to
  // kzo_unregInfo.kzo_appInfo.kzo_accessId.
  YrkUnregInfo kzo_unregInfo;
  uint8_t kzo_deviceType = 0;

  static constexpr auto kzoProperties() {
    // Both the unregistration and the app info inside it have tag 0, so their struct heads stand
    // next to each other as 0x0A 0x0A. Depth, not the tag, tells them apart, and kzo_deviceType at
    // tag 1 follows once the outer struct is closed.
    return std::array{kzoProperty<&YrkQrwoUnregisterReq::kzo_unregInfo>("kzov2_p_0_r_unregInfo"),
                      kzoProperty<&YrkQrwoUnregisterReq::kzo_deviceType>("kzov2_p_1_o_deviceType")};
  }
};

// Tag request (command 15).
class YrkQrwoTokenTagReq : public YrkKzoObjectV2<YrkQrwoTokenTagReq> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoTokenTagReq";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoTokenTagReq";

  uint32_t kzo_accessId = 0;
  std::optional<std::string> kzo_tag = "";
  int32_t kzo_flag = 0;

  static constexpr auto kzoProperties() {
    // All three fields are required, so a 0 flag is part of the message and not a gap. The text in
    // kzo_tag has the head 0x16 (1 << 4 | 6) with a one-byte length, or 0x17 when it needs the
    // four-byte length.
    return std::array{kzoProperty<&YrkQrwoTokenTagReq::kzo_accessId>("kzov2_p_0_r_accessId"),
                      kzoProperty<&YrkQrwoTokenTagReq::kzo_tag>("kzov2_p_1_r_tag"),
                      kzoProperty<&YrkQrwoTokenTagReq::kzo_flag>("kzov2_p_2_r_flag")};
  }
};

// Click report (command 16).
class YrkQrwoPushClickReq : public YrkKzoObjectV2<YrkQrwoPushClickReq> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoPushClickReq";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoPushClickReq";

  // A bare vector, unlike the optional list of the same clicks in the reconnect request: it can be
  // empty but not absent, and elements can be added at once.
  std::vector<YrkQrwoClickClientReport> kzo_msgClickList;

  static constexpr auto kzoProperties() {
    // The numbering starts at 1, so the list head is 0x19 (1 << 4 | 9). Moving it to 0 to match
    // the other messages would make it a different field to the other side.
    return std::array{kzoProperty<&YrkQrwoPushClickReq::kzo_msgClickList>(
        "kzov2_p_1_r_msgClickList__b0x9i_VOYrkQrwoClickClientReport")};
  }
};

// A list of message reports; no operation of the client sends it.
class YrkQrwoPushVerifyReq : public YrkKzoObjectV2<YrkQrwoPushVerifyReq> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoPushVerifyReq";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoPushVerifyReq";

  std::vector<YrkQrwoPushClientReport> kzo_msgReportList;

  static constexpr auto kzoProperties() {
    // Uses tag 1 with no tag 0 before it, just like the click report. The gap does no harm to the
    // order, which only has to ascend.
    return std::array{kzoProperty<&YrkQrwoPushVerifyReq::kzo_msgReportList>(
        "kzov2_p_1_r_msgReportList__b0x9i_VOYrkQrwoPushClientReport")};
  }
};

// A list of push messages with a time; no operation of the client uses it.
class YrkQrwoPushClientReq : public YrkKzoObjectV2<YrkQrwoPushClientReq> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoPushClientReq";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoPushClientReq";

  std::vector<YrkQrwoPushMsg> kzo_msgList;
  int64_t kzo_timeUs = 0;

  static constexpr auto kzoProperties() {
    // Both fields are required. The list at tag 0 has the head 0x09 and comes complete with its
    // elements before kzo_timeUs at tag 1.
    return std::array{kzoProperty<&YrkQrwoPushClientReq::kzo_msgList>("kzov2_p_0_r_msgList__b0x9i_VOYrkQrwoPushMsg"),
                      kzoProperty<&YrkQrwoPushClientReq::kzo_timeUs>("kzov2_p_1_r_timeUs")};
  }
};

// Register reply body.
class YrkQrwoRegisterRsp : public YrkKzoObjectV2<YrkQrwoRegisterRsp> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoRegisterRsp";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoRegisterRsp";

  uint32_t kzo_confVersion = 0;
  // Starts as "", so an empty text alone does not tell a token that arrived empty from a body that
  // was never decoded.
  std::optional<std::string> kzo_token = "";

  static constexpr auto kzoProperties() {
    return std::array{kzoProperty<&YrkQrwoRegisterRsp::kzo_confVersion>("kzov2_p_0_r_confVersion"),
                      kzoProperty<&YrkQrwoRegisterRsp::kzo_token>("kzov2_p_1_r_token")};
  }
};

// Reconnect reply body, decoded by the two-step exchanges.
class YrkQrwoReconnectRsp : public YrkKzoObjectV2<YrkQrwoReconnectRsp> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoReconnectRsp";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoReconnectRsp";

  uint32_t kzo_confVersion = 0;
  // Stays nullopt when the reply brings no list, so test it before looping over the messages; an
  // empty vector is a separate, valid state.
  std::optional<std::vector<YrkQrwoPushMsg>> kzo_appOfflinePushMsgList;
  int64_t kzo_timeUs = 0;

  static constexpr auto kzoProperties() {
    // Only kzo_confVersion is required. A body with nothing else is complete, and then kzo_timeUs
    // keeps its default of 0.
    return std::array{kzoProperty<&YrkQrwoReconnectRsp::kzo_confVersion>("kzov2_p_0_r_confVersion"),
                      kzoProperty<&YrkQrwoReconnectRsp::kzo_appOfflinePushMsgList>(
                          "kzov2_p_1_o_appOfflinePushMsgList__b0x9i_VOYrkQrwoPushMsg"),
                      kzoProperty<&YrkQrwoReconnectRsp::kzo_timeUs>("kzov2_p_2_o_timeUs")};
  }
};

// Unregister reply body.
class YrkQrwoUnregisterRsp : public YrkKzoObjectV2<YrkQrwoUnregisterRsp> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoUnregisterRsp";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoUnregisterRsp";

  // The default 0 is also a value the reply could carry, so a 0 means something only after the
  // body has been decoded.
  int8_t kzo_unregResult = 0;

  static constexpr auto kzoProperties() {
    // With a single entry std::array deduces a length of 1. The required mark means that a body
    // without tag 0 does not hold a full reply.
    return std::array{kzoProperty<&YrkQrwoUnregisterRsp::kzo_unregResult>("kzov2_p_0_r_unregResult")};
  }
};

// Tag reply body.
class YrkQrwoTokenTagRsp : public YrkKzoObjectV2<YrkQrwoTokenTagRsp> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoTokenTagRsp";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoTokenTagRsp";

  int8_t kzo_padding = 0;

  static constexpr auto kzoProperties() {
    // Marked optional, while the click and verify replies mark the same field required. A tag
    // reply body may therefore have no field at all.
    return std::array{kzoProperty<&YrkQrwoTokenTagRsp::kzo_padding>("kzov2_p_0_o_padding")};
  }
};

// Click reply body.
class YrkQrwoPushClickRsp : public YrkKzoObjectV2<YrkQrwoPushClickRsp> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoPushClickRsp";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoPushClickRsp";

  int8_t kzo_padding = 0;

  static constexpr auto kzoProperties() {
    // Required here, so even this body carries one integer field at tag 0, whose value has no use
    // in the declarations of this header.
    return std::array{kzoProperty<&YrkQrwoPushClickRsp::kzo_padding>("kzov2_p_0_r_padding")};
  }
};

// Reply to the verify request.
class YrkQrwoPushVerifyRsp : public YrkKzoObjectV2<YrkQrwoPushVerifyRsp> {
 public:
  static constexpr const char* kzoClassName = "YrkQrwoPushVerifyRsp";
  static constexpr const char* kzoTypeName = "QRWO_CLIENT_PROTOCOL.QrwoPushVerifyRsp";

  int8_t kzo_padding = 0;

  static constexpr auto kzoProperties() {
    // Same shape as the click reply: one required one-byte value at tag 0. The two classes stay
    // apart so that each reply has its own type.
    return std::array{kzoProperty<&YrkQrwoPushVerifyRsp::kzo_padding>("kzov2_p_0_r_padding")};
  }
};

// Makes every message class known by name, for element descriptions such as "VOYrkQrwoPushMsg".
void registerQrwoMessageClasses();

// Every message, once: the codes of the messages are made in YrkQrwoMessages.cpp alone, not in each file
// that sends or reads one.
// One message a line; the formatter would make a staircase of it.
// clang-format off
#define YRK_QRWO_MESSAGES(X) \
  X(YrkDeviceInfo) \
  X(YrkMutableInfo) \
  X(YrkAppInfo) \
  X(YrkUnregInfo) \
  X(YrkQrwoClickClientReport) \
  X(YrkQrwoPushClientReport) \
  X(YrkQrwoPushMsg) \
  X(YrkQrwoRegisterReq) \
  X(YrkQrwoReconnectReq) \
  X(YrkQrwoUnregisterReq) \
  X(YrkQrwoTokenTagReq) \
  X(YrkQrwoPushClickReq) \
  X(YrkQrwoPushVerifyReq) \
  X(YrkQrwoPushClientReq) \
  X(YrkQrwoRegisterRsp) \
  X(YrkQrwoReconnectRsp) \
  X(YrkQrwoUnregisterRsp) \
  X(YrkQrwoTokenTagRsp) \
  X(YrkQrwoPushClickRsp) \
  X(YrkQrwoPushVerifyRsp)
// clang-format on
#define YRK_QRWO_EXTERN(M) extern template class YrkKzoObjectV2<M>;
// Expands to one line per message, such as extern template class YrkKzoObjectV2<YrkQrwoPushMsg>;,
// which tells including files to rely on the instantiation in YrkQrwoMessages.cpp. A new message
// must be added to the list: left out, it would miss the compile-time plan check and the
// registration pass, and its template code would be made again in each file that uses it. The line
// has to follow the class definitions, since it names them all.
YRK_QRWO_MESSAGES(YRK_QRWO_EXTERN)
#undef YRK_QRWO_EXTERN

}  // namespace yrk
