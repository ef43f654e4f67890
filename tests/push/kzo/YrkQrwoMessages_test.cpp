/*
 * Checks the push messages against a second description of the protocol kept here. The schema
 * tables drive full(), defaults() and unset(), which build node trees, and a separate test codec
 * turns those into bytes. messageCase() wraps each library class in functions, so the same
 * parameterised tests can encode and decode it without knowing its type. A wrong tag, width or
 * default in the library then shows as a difference in the bytes. Hand-written cases at the end
 * cover fixed encodings, absent records, unknown tags and broken lists.
 */
#include "push/kzo/YrkQrwoMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/log/SystemLog.h"
#include "tests/push/kzo/KzoTestBytes.h"
#include "tests/support/KzoCodec.h"

namespace yrk {
namespace {

using kuile::test::kzoDebug;
using kuile::test::kzoDecode;
using kuile::test::kzoEncode;
using kuile::test::KzoNode;
using test::hexBytes;
using test::hexOf;
using Bytes = std::vector<uint8_t>;

// The message tables as the test knows them, written apart from the library's declarations.
enum class K { U32, I32, I64, U16, U8, I8, Text, Struct, OptStruct, List, OptList };
// Declared ahead because the two types refer to each other: a field may point to the schema of its
// record or list element.
struct Schema;
struct F {
  int tag;
  bool required;
  const char* name;
  K kind;
  // Must be set for the record and list kinds, since full() dereferences it for all four. It is
  // not owned; the tables live as long as the program.
  const Schema* cls = nullptr;
};
struct Schema {
  const char* name;
  // Kept in rising tag order. The builders emit nodes in this order, and the library packs by tag,
  // so the bytes can be compared directly.
  std::vector<F> fields;
};

const Schema kDeviceInfo{"DeviceInfo",
                         {{0, false, "imei", K::Text},
                          {1, false, "model", K::Text},
                          {2, false, "os", K::Text},
                          {3, false, "network", K::Text},
                          {4, false, "sdCard", K::Text},
                          {5, false, "sdDouble", K::Text},
                          {6, false, "resolution", K::Text},
                          {7, false, "manu", K::Text},
                          {8, false, "apiLevel", K::Text},
                          {9, false, "sdkVersion", K::Text},
                          {10, false, "sdkVersionName", K::Text},
                          {11, false, "isRooted", K::U32},
                          {12, false, "appList", K::Text},
                          {13, false, "cpuInfo", K::Text},
                          {14, false, "language", K::Text},
                          {15, false, "timezone", K::Text},
                          {16, false, "launcherName", K::Text},
                          {17, false, "yrkAppList", K::Text}}};
// This record consists of optional texts alone. With all of them unset it encodes to no bytes, a
// case the tests have to treat separately.
const Schema kMutableInfo{"MutableInfo",
                          {{0, false, "ssid", K::Text},
                           {1, false, "bssid", K::Text},
                           {2, false, "mac", K::Text},
                           {3, false, "wflist", K::Text}}};
const Schema kAppInfo{"AppInfo",
                      {{0, true, "accessId", K::U32},
                       {1, true, "accessKey", K::Text},
                       {2, true, "appCert", K::Text},
                       {3, false, "keyEncrypted", K::I8}}};
const Schema kUnregInfo{
    "UnregInfo",
    {{0, true, "appInfo", K::Struct, &kAppInfo}, {1, true, "isUninstall", K::I8}, {2, false, "timestamp", K::U32}}};
const Schema kClickReport{"ClickClientReport",
                          {{0, true, "msgId", K::U32},
                           {1, true, "accessId", K::U32},
                           {2, false, "broadcastId", K::U32},
                           {3, false, "timestamp", K::U32},
                           {4, false, "type", K::U32},
                           {5, false, "clickTime", K::U32},
                           {6, false, "action", K::U32}}};
// locport is the only U16 in these tables, so that width is tested only through this record and
// the messages that list it.
const Schema kPushReport{"PushClientReport",
                         {{0, true, "msgId", K::U32},
                          {1, true, "accessId", K::U32},
                          {2, false, "isp", K::I8},
                          {3, false, "apn", K::I8},
                          {4, false, "pack", K::I8},
                          {5, false, "qua", K::Text},
                          {6, false, "locip", K::U32},
                          {7, false, "locport", K::U16},
                          {8, false, "serviceHost", K::Text},
                          {9, false, "timeUs", K::I64},
                          {10, false, "confirmMs", K::U32},
                          {11, false, "broadcastId", K::U32},
                          {12, false, "timestamp", K::U32},
                          {13, false, "type", K::U32},
                          {14, false, "receiveTime", K::U32}}};
const Schema kPushMsg{"PushMsg",
                      {{0, true, "msgId", K::U32},
                       {1, true, "accessId", K::U32},
                       {2, true, "busiMsgId", K::U32},
                       {3, true, "title", K::Text},
                       {4, true, "content", K::Text},
                       {5, true, "type", K::U32},
                       {6, false, "appPkgName", K::Text},
                       {7, false, "timestamp", K::U32},
                       {8, false, "multiPkg", K::U32},
                       {9, false, "date", K::Text},
                       {10, false, "serverTime", K::U32},
                       {11, false, "ttl", K::I32}}};
const Schema kRegisterReq{"RegisterReq",
                          {{0, true, "accessId", K::U32},
                           {1, true, "accessKey", K::Text},
                           {2, true, "deviceId", K::Text},
                           {3, true, "appCert", K::Text},
                           {4, false, "account", K::Text},
                           {5, false, "ticket", K::Text},
                           {6, false, "ticketType", K::U8},
                           {7, false, "deviceType", K::U8},
                           {8, false, "deviceInfo", K::OptStruct, &kDeviceInfo},
                           {9, false, "token", K::Text},
                           {10, false, "version", K::U8},
                           {11, false, "keyEncrypted", K::I8},
                           {12, false, "mutableInfo", K::OptStruct, &kMutableInfo},
                           {13, false, "updateAutoTag", K::U8},
                           {14, false, "appVersion", K::Text},
                           {15, false, "reserved", K::Text}}};
// An OptList is absent in a new object and writes nothing, whereas the List kind of the later
// requests writes an empty list.
const Schema kReconnectReq{"ReconnectReq",
                           {{0, true, "token", K::Text},
                            {1, true, "deviceId", K::Text},
                            {2, true, "networkType", K::U8},
                            {3, false, "unregInfoList", K::OptList, &kUnregInfo},
                            {4, false, "recvMsgList", K::OptList, &kPushReport},
                            {5, false, "mutableInfo", K::OptStruct, &kMutableInfo},
                            {6, false, "deviceType", K::U8},
                            {7, false, "msgClickList", K::OptList, &kClickReport},
                            {8, false, "sdkVersion", K::Text},
                            {9, false, "reserved", K::Text}}};
const Schema kUnregisterReq{"UnregisterReq",
                            {{0, true, "unregInfo", K::Struct, &kUnregInfo}, {1, false, "deviceType", K::U8}}};
const Schema kTokenTagReq{"TokenTagReq",
                          {{0, true, "accessId", K::U32}, {1, true, "tag", K::Text}, {2, true, "flag", K::I32}}};
// The fields of this table and the next start at tag 1; there is no tag 0.
const Schema kPushClickReq{"PushClickReq", {{1, true, "msgClickList", K::List, &kClickReport}}};
const Schema kPushVerifyReq{"PushVerifyReq", {{1, true, "msgReportList", K::List, &kPushReport}}};
const Schema kPushClientReq{"PushClientReq", {{0, true, "msgList", K::List, &kPushMsg}, {1, true, "timeUs", K::I64}}};
const Schema kRegisterRsp{"RegisterRsp", {{0, true, "confVersion", K::U32}, {1, true, "token", K::Text}}};
const Schema kReconnectRsp{"ReconnectRsp",
                           {{0, true, "confVersion", K::U32},
                            {1, false, "appOfflinePushMsgList", K::OptList, &kPushMsg},
                            {2, false, "timeUs", K::I64}}};
const Schema kUnregisterRsp{"UnregisterRsp", {{0, true, "unregResult", K::I8}}};
// padding is optional here but required in the two replies below, a difference that
// FieldTableMatchesTheProtocol checks.
const Schema kTokenTagRsp{"TokenTagRsp", {{0, false, "padding", K::I8}}};
const Schema kPushClickRsp{"PushClickRsp", {{0, true, "padding", K::I8}}};
const Schema kPushVerifyRsp{"PushVerifyRsp", {{0, true, "padding", K::I8}}};

// Every field set, with values at the ends of each type's range and one long text per record.
std::vector<KzoNode> full(const Schema& s) {
  std::vector<KzoNode> out;
  // Local to each call, so a nested record gets a long text of its own.
  bool longText = false;
  for (const F& f : s.fields) {
    const int t = f.tag;
    switch (f.kind) {
      // The tag is mixed into each number so that two fields of one type differ and a swap would
      // show: at tag 1 a U32 is 4294967294. Such values are above 2147483647 and need the
      // eight-byte form.
      case K::U32: out.push_back(KzoNode::Int(t, 4294967295LL - t)); break;
      case K::I32: out.push_back(KzoNode::Int(t, -2147483647LL - 1 + t)); break;
      case K::I64: out.push_back(KzoNode::Int(t, -(int64_t{1} << 40) - t)); break;
      case K::U16: out.push_back(KzoNode::Int(t, 65535 - t)); break;
      // At these tags the value stays above 127, so an unsigned byte travels as a two-byte integer
      // and must come back unsigned.
      case K::U8: out.push_back(KzoNode::Int(t, 255 - t)); break;
      case K::I8: out.push_back(KzoNode::Int(t, -128 + t)); break;
      case K::Text:
        // 300 characters need the four-byte length. Later texts carry the field's name, which
        // tells them apart, and a two-byte UTF-8 character, so that byte length and character
        // count differ.
        out.push_back(KzoNode::Text(t, longText ? std::string(f.name) + " \xC3\xA9" : std::string(300, 'x')));
        longText = true;
        break;
      case K::Struct:
      // The recursion ends because no schema leads back to itself.
      case K::OptStruct: out.push_back(KzoNode::Struct(t, full(*f.cls))); break;
      case K::List:
      case K::OptList:
        // Two elements, both at tag 0, so that the reader has to stop exactly at the end of the
        // first to find the second.
        out.push_back(KzoNode::List(t, {KzoNode::Struct(0, full(*f.cls)), KzoNode::Struct(0, full(*f.cls))}));
        break;
    }
  }
  return out;
}

// A newly made object: numbers 0, texts "", default records, empty lists; absent fields left out.
std::vector<KzoNode> defaults(const Schema& s) {
  std::vector<KzoNode> out;
  for (const F& f : s.fields) {
    switch (f.kind) {
      // Optional texts start as "" too, which is why unset() has to remove them afterwards.
      case K::Text: out.push_back(KzoNode::Text(f.tag, "")); break;
      case K::Struct: out.push_back(KzoNode::Struct(f.tag, defaults(*f.cls))); break;
      case K::List: out.push_back(KzoNode::List(f.tag, {})); break;
      case K::OptStruct:
      case K::OptList: break;
      // The number kinds all land here. A new kind that is not a number needs its own case, or it
      // would be encoded as 0.
      default: out.push_back(KzoNode::Int(f.tag, 0)); break;
    }
  }
  return out;
}

// Every optional text made absent besides: only numbers, required texts and present records remain.
std::vector<KzoNode> unset(const Schema& s) {
  std::vector<KzoNode> out;
  // The vector returned by defaults() lives until the loop ends, so its nodes can be changed and
  // moved from.
  for (KzoNode& n : defaults(s)) {
    // The search always finds a field, since defaults() emits only tags of the same schema.
    const F& f = *std::find_if(s.fields.begin(), s.fields.end(), [&](const F& x) { return x.tag == n.tag; });
    if (f.kind == K::Text && !f.required) continue;
    if (f.kind == K::Struct) n = KzoNode::Struct(f.tag, unset(*f.cls));
    out.push_back(std::move(n));
  }
  return out;
}

struct MessageCase {
  const char* name;
  const Schema* schema;
  std::function<Bytes()> encodeDefault;
  std::function<Bytes()> encodeUnset;
  // Decodes, then encodes again. No value means that decoding failed, which is not the same as an
  // object that encodes to nothing.
  std::function<std::optional<Bytes>(const Bytes&)> decodeEncode;
  std::function<std::map<int32_t, YrkKzoPropertyInfo>()> table;
  std::string typeName;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// makeUnset can be left out for a message without optional texts of its own; encodeUnset then
// encodes a plain default object, which is what unset() describes for it.
template <class T>
MessageCase messageCase(const Schema& s, void (*makeUnset)(T&) = nullptr) {
  return {T::kzoClassName,
          &s,
          [] { return T().toData(); },
          [makeUnset] {
            T m;
            if (makeUnset) makeUnset(m);
            return m.toData();
          },
          [](const Bytes& b) -> std::optional<Bytes> {
            auto m = T::fromData(b);
            if (!m) return std::nullopt;
            return m->toData();
          },
          [] { return T::kzoPropsDescription(); },
          T().kzoType().data()};
}

class EveryMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(EveryMessage, DefaultObjectMatchesTheIndependentEncoding) {
  const MessageCase& c = GetParam();
  const Bytes expected = kzoEncode(defaults(*c.schema));
  const Bytes encoded = c.encodeDefault();
  EXPECT_EQ(hexOf(encoded), hexOf(expected));
  auto tree = kzoDecode(encoded);
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, defaults(*c.schema)) << kzoDebug(*tree);
  // The other direction: the library reads bytes it did not make and must give back the same ones.
  EXPECT_EQ(c.decodeEncode(expected), expected);
}

TEST_P(EveryMessage, OptionalTextsUnsetAreLeftOut) {
  const MessageCase& c = GetParam();
  const Bytes expected = kzoEncode(unset(*c.schema));
  const Bytes encoded = c.encodeUnset();
  EXPECT_EQ(hexOf(encoded), hexOf(expected));
  // The capture starts after encoding, so the check for an empty log covers decoding only: a
  // missing optional text must pass in silence.
  platform::SystemLogCapture log;
  const std::optional<Bytes> again = c.decodeEncode(expected);  // absent texts come back as their default ""
  // Only MutableInfo gets here; every other table keeps a number or a required field after
  // unset().
  if (expected.empty()) {
    EXPECT_FALSE(again);  // empty data makes no object
    return;
  }
  ASSERT_TRUE(again);
  EXPECT_TRUE(log.text().empty()) << log.text();
  // Compared with defaults(), not with expected: the decoder leaves the dropped texts at "", and
  // encoding writes them again.
  EXPECT_EQ(hexOf(*again), hexOf(kzoEncode(defaults(*c.schema))));
}

TEST_P(EveryMessage, EveryFieldSetSurvivesBothCodecs) {
  const MessageCase& c = GetParam();
  const auto fields = full(*c.schema);
  const Bytes independent = kzoEncode(fields);
  platform::SystemLogCapture log;
  // Any field that is cut to a narrower width, reordered or forgotten on the way through the
  // library changes these bytes.
  const std::optional<Bytes> ours = c.decodeEncode(independent);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(log.text().empty()) << log.text();
  EXPECT_EQ(hexOf(*ours), hexOf(independent));
  auto tree = kzoDecode(*ours);
  ASSERT_TRUE(tree);
  EXPECT_EQ(kzoDebug(*tree), kzoDebug(fields));
}

TEST_P(EveryMessage, EveryTruncationEndsCleanly) {
  // Each prefix of a full message decodes to an object or to nothing, inside its bounds (the sanitizers
  // watch the reads); a prefix never yields more than the whole.
  const MessageCase& c = GetParam();
  const Bytes whole = kzoEncode(full(*c.schema));
  // A cut message can lack required fields. The capture takes the resulting log lines, which are
  // not checked.
  platform::SystemLogCapture quiet;
  // Starts at 1 because empty data is a case of its own, and stops one byte short of the whole
  // message.
  for (size_t n = 1; n < whole.size(); ++n) {
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    // A cut between two fields can still give an object, with defaults for what is missing.
    // Whatever was decoded must encode to bytes that the test codec accepts.
    if (auto again = c.decodeEncode(prefix)) {
      EXPECT_TRUE(kzoDecode(*again)) << n;
    }
  }
}

TEST_P(EveryMessage, FieldTableMatchesTheProtocol) {
  const MessageCase& c = GetParam();
  const auto table = c.table();
  // Equal sizes and the lookup of each tag below together show that both tables hold the same
  // tags. Field kinds are not compared here; the encoding tests cover them.
  ASSERT_EQ(table.size(), c.schema->fields.size());
  for (const F& f : c.schema->fields) {
    ASSERT_TRUE(table.count(f.tag)) << f.name;
    EXPECT_EQ(table.at(f.tag).name, std::string("kzo_") + f.name);
    EXPECT_EQ(table.at(f.tag).flag, f.required) << f.name;
  }
  // YrkQrwoPushMsg gives QRWO_CLIENT_PROTOCOL.QrwoPushMsg and YrkAppInfo gives
  // QRWO_CLIENT_PROTOCOL.AppInfo, as the schema names leave the prefix out.
  EXPECT_EQ(c.typeName, std::string("QRWO_CLIENT_PROTOCOL.") +
                            (std::string(c.name).starts_with("YrkQrwo") ? "Qrwo" : "") + c.schema->name);
}

// This and the helpers below must reset every optional text of their table. One left out would
// still be written as an empty text and fail the comparison with unset().
void unsetDeviceInfo(YrkDeviceInfo& m) {
  for (auto* t :
       {&m.kzo_imei, &m.kzo_model, &m.kzo_os, &m.kzo_network, &m.kzo_sdCard, &m.kzo_sdDouble, &m.kzo_resolution,
        &m.kzo_manu, &m.kzo_apiLevel, &m.kzo_sdkVersion, &m.kzo_sdkVersionName, &m.kzo_appList, &m.kzo_cpuInfo,
        &m.kzo_language, &m.kzo_timezone, &m.kzo_launcherName, &m.kzo_yrkAppList}) {
    t->reset();
  }
}
void unsetMutableInfo(YrkMutableInfo& m) {
  for (auto* t : {&m.kzo_ssid, &m.kzo_bssid, &m.kzo_mac, &m.kzo_wflist}) t->reset();
}
void unsetPushReport(YrkQrwoPushClientReport& m) {
  m.kzo_qua.reset();
  m.kzo_serviceHost.reset();
}
void unsetPushMsg(YrkQrwoPushMsg& m) {
  m.kzo_appPkgName.reset();
  m.kzo_date.reset();
}
// The records at tags 8 and 12 need no reset, as they start absent.
void unsetRegisterReq(YrkQrwoRegisterReq& m) {
  for (auto* t : {&m.kzo_account, &m.kzo_ticket, &m.kzo_token, &m.kzo_appVersion, &m.kzo_reserved}) t->reset();
}
void unsetReconnectReq(YrkQrwoReconnectReq& m) {
  m.kzo_sdkVersion.reset();
  m.kzo_reserved.reset();
}

// A message with optional texts needs its helper passed here. The last argument names each case
// after its class; GoogleTest requires such names to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Push, EveryMessage,
    testing::Values(messageCase<YrkDeviceInfo>(kDeviceInfo, unsetDeviceInfo),
                    messageCase<YrkMutableInfo>(kMutableInfo, unsetMutableInfo), messageCase<YrkAppInfo>(kAppInfo),
                    messageCase<YrkUnregInfo>(kUnregInfo), messageCase<YrkQrwoClickClientReport>(kClickReport),
                    messageCase<YrkQrwoPushClientReport>(kPushReport, unsetPushReport),
                    messageCase<YrkQrwoPushMsg>(kPushMsg, unsetPushMsg),
                    messageCase<YrkQrwoRegisterReq>(kRegisterReq, unsetRegisterReq),
                    messageCase<YrkQrwoReconnectReq>(kReconnectReq, unsetReconnectReq),
                    messageCase<YrkQrwoUnregisterReq>(kUnregisterReq), messageCase<YrkQrwoTokenTagReq>(kTokenTagReq),
                    messageCase<YrkQrwoPushClickReq>(kPushClickReq), messageCase<YrkQrwoPushVerifyReq>(kPushVerifyReq),
                    messageCase<YrkQrwoPushClientReq>(kPushClientReq), messageCase<YrkQrwoRegisterRsp>(kRegisterRsp),
                    messageCase<YrkQrwoReconnectRsp>(kReconnectRsp), messageCase<YrkQrwoUnregisterRsp>(kUnregisterRsp),
                    messageCase<YrkQrwoTokenTagRsp>(kTokenTagRsp), messageCase<YrkQrwoPushClickRsp>(kPushClickRsp),
                    messageCase<YrkQrwoPushVerifyRsp>(kPushVerifyRsp)),
    [](const testing::TestParamInfo<MessageCase>& i) { return std::string(i.param.name); });

TEST(YrkQrwoMessages, TokenTagRequestGolden) {
  YrkQrwoTokenTagReq req;
  req.kzo_accessId = 300;
  req.kzo_tag = "abc";
  req.kzo_flag = 1;
  // 300 is 0x012C and takes the two-byte form: head 01, then 012C.
  EXPECT_EQ(hexOf(req.toData()),
            "01012C"
            "1603616263"
            "2001");
  // One above the largest int32, so the value goes out in eight bytes although the field is 32
  // bits wide; 2147483647 below still fits four.
  req.kzo_accessId = 2147483648u;
  EXPECT_EQ(hexOf(req.toData()),
            "030000000080000000"
            "1603616263"
            "2001");
  req.kzo_accessId = 2147483647u;
  EXPECT_EQ(hexOf(req.toData()),
            "027FFFFFFF"
            "1603616263"
            "2001");
}

TEST(YrkQrwoMessages, ReconnectNetworkDescriptionWithAbsentTexts) {
  YrkQrwoReconnectReq req;
  // wflist is the one text left in this record: 5A opens it, 3600 is the empty text at tag 3 and
  // 0B closes it. The lists at tags 3, 4 and 7 are absent and write nothing.
  req.kzo_mutableInfo.emplace();
  req.kzo_mutableInfo->kzo_ssid = std::nullopt;
  req.kzo_mutableInfo->kzo_bssid = std::nullopt;
  req.kzo_mutableInfo->kzo_mac = std::nullopt;
  // token "", deviceId "", networkType 0, then field 5 and deviceType, sdkVersion, reserved.
  EXPECT_EQ(hexOf(req.toData()),
            "0600"
            "1600"
            "2C"
            "5A36000B"
            "6C"
            "8600"
            "9600");
}

TEST(YrkQrwoMessages, RegisterRequestCarriesOptionalRecordsOnlyWhenSet) {
  YrkQrwoRegisterReq req;
  req.kzo_account = std::nullopt;
  // Collects the top-level tags in wire order, without those inside nested records; value() throws
  // if the bytes do not decode.
  auto tags = [](const Bytes& b) {
    std::vector<int> out;
    const auto tree = kzoDecode(b);
    for (const KzoNode& n : tree.value()) out.push_back(n.tag);
    return out;
  };
  // Tag 4 is missing because the account was reset, 8 and 12 because the records were never set.
  EXPECT_EQ(tags(req.toData()), (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15}));
  req.kzo_account = "someone";
  // A record is written because it is present, whatever it holds, so emplace() without values is
  // enough.
  req.kzo_deviceInfo.emplace();
  req.kzo_mutableInfo.emplace();
  EXPECT_EQ(tags(req.toData()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(YrkQrwoMessages, ReconnectReplyWithOnlyItsConfigurationVersion) {
  auto rsp = YrkQrwoReconnectRsp::fromData(kzoEncode({KzoNode::Int(0, 7)}));
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->kzo_confVersion, 7u);
  // Absent, which a caller can tell from a list that is present but empty.
  EXPECT_FALSE(rsp->kzo_appOfflinePushMsgList);
  EXPECT_EQ(rsp->kzo_timeUs, 0);
}

TEST(YrkQrwoMessages, ReconnectReplyWithMessages) {
  // accessId 2200000001 lies between the int32 and uint32 limits, so it arrives in eight bytes and
  // must not turn negative. ttl arrives as one byte and must keep its sign. The optional tags 6 to
  // 10 are left out.
  std::vector<KzoNode> msg = {KzoNode::Int(0, 11),       KzoNode::Int(1, 2200000001LL), KzoNode::Int(2, 3),
                              KzoNode::Text(3, "Title"), KzoNode::Text(4, "Body"),      KzoNode::Int(5, 1),
                              KzoNode::Int(11, -1)};
  auto rsp = YrkQrwoReconnectRsp::fromData(kzoEncode(
      {KzoNode::Int(0, 1), KzoNode::List(1, {KzoNode::Struct(0, msg)}), KzoNode::Int(2, 1700000000000000LL)}));
  ASSERT_TRUE(rsp && rsp->kzo_appOfflinePushMsgList);
  ASSERT_EQ(rsp->kzo_appOfflinePushMsgList->size(), 1u);
  const YrkQrwoPushMsg& m = rsp->kzo_appOfflinePushMsgList->front();
  EXPECT_EQ(m.kzo_msgId, 11u);
  EXPECT_EQ(m.kzo_accessId, 2200000001u);
  EXPECT_EQ(m.kzo_title, "Title");
  EXPECT_EQ(m.kzo_content, "Body");
  EXPECT_EQ(m.kzo_appPkgName, "");  // absent on the wire: the default stays
  EXPECT_EQ(m.kzo_ttl, -1);
  EXPECT_EQ(rsp->kzo_timeUs, 1700000000000000LL);
}

TEST(YrkQrwoMessages, ReplyWithUnknownLeadingTagsDecodesOnlyWhatComesFirst) {
  // Tag 0, then an unknown tag 5 before the known tag 2: tag 2 reads as absent, the rest is ignored.
  auto rsp =
      YrkQrwoReconnectRsp::fromData(hexBytes("0009"
                                             "5601 61"
                                             "2005"));
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->kzo_confVersion, 9u);
  // The search for tag 2 stops at the first higher tag, 5, so the 2005 behind it is not reached.
  EXPECT_EQ(rsp->kzo_timeUs, 0);
  // Unknown trailing tags after the known ones are ignored.
  rsp =
      YrkQrwoReconnectRsp::fromData(hexBytes("0009"
                                             "2005"
                                             "5601 61"
                                             "F6FF00"));
  // F6FF00 is an empty text at tag 255, whose head takes two bytes.
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->kzo_timeUs, 5);
}

// The first list announces two records but only one follows. In the second the element's head is
// 1A, at tag 1, where elements carry tag 0. Both times fromData() gives no object rather than a
// shortened list, unlike a missing required field, which is logged and keeps its default.
TEST(YrkQrwoMessages, AListElementThatCannotBeReadLosesTheWholeReply) {
  platform::SystemLogCapture log;
  EXPECT_FALSE(
      YrkQrwoReconnectRsp::fromData(hexBytes("0001"
                                             "19 0002 0A 0B")));
  EXPECT_FALSE(YrkQrwoPushClickReq::fromData(hexBytes("19 0001 1A 0B")));
}

}  // namespace
}  // namespace yrk
