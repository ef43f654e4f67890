/*
 * Pins down how error codes, server codes, URL-loading errors and error dictionaries become one
 * JSON error holding "ret" and "msg", and how such an error fills an APIResponse. The early tests
 * walk tables of codes and texts; the middle ones pass errors and raw replies through the response
 * builders. The last three turn a response into property-list bytes and back: a round trip, a
 * record laid out by hand, and archives that have to be refused.
 */
#include "openplatform/net/VkpOpenSDKErrorUtil.h"

#include <gtest/gtest.h>

#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"

namespace openplatform {
namespace {

using platform::Json;

// Dereferences both the lookup and the number unchecked, so the JSON passed in must hold a numeric
// "ret"; msgOf asks the same of a text "msg".
int32_t retOf(const Json& j) { return static_cast<int32_t>(*j.find("ret")->asNumber()); }
std::string msgOf(const Json& j) { return *j.find("msg")->asString(); }

TEST(VkpOpenSDKErrorUtil, ErrorCodeTable) {
  const std::pair<int32_t, const char*> table[] = {
      {-2, "不支持的接口"},      {0, "操作成功"},
      {1, "未知错误"},           {2, "用户取消"},
      {3, "请重新登录"},         {4, "应用没有操作权限"},
      {5, "网络异常或没有网络"}, {6, "URL格式或协议错误"},
      {7, "解析数据出错"},       {8, "传入参数有误"},
      {9, "连接超时"},           {10, "安全问题"},
      {11, "文件读写错误"},      {12, "服务器端错误"},
      {13, "页面错误"},          {65536, "设置头像图片过大, 需要小于(3264 * 2448)"},
  };
  for (const auto& [code, text] : table) {
    // Names the code in the output of a failing check, since the loop runs the same lines for each
    // row.
    SCOPED_TRACE(code);
    EXPECT_EQ(VkpOpenSDKErrorUtil::openSDKErrorMsgForErrorCode(code), std::string_view(text));
    const Json e = VkpOpenSDKErrorUtil::openSDKErrorWithCode(code);
    EXPECT_EQ(retOf(e), code);
    EXPECT_EQ(msgOf(e), text);
    // With no extra argument the key is absent altogether, not present with a null value.
    EXPECT_EQ(e.find("VkpOpenSDKErrorExtraInfoKey"), nullptr);
  }
  // These sit right beside known codes: 14 follows 13, 65535 and 65537 surround 65536, -1 and -3
  // surround -2. The text lookup returns nothing for them, while the error builder falls back to
  // code 1 and its text and still keeps the caller's extra value.
  for (int32_t unknown : {14, 65535, -1, -3, 65537}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(VkpOpenSDKErrorUtil::openSDKErrorMsgForErrorCode(unknown));
    const Json e = VkpOpenSDKErrorUtil::openSDKErrorWithCode(unknown, Json("extra"));
    EXPECT_EQ(retOf(e), 1);
    EXPECT_EQ(msgOf(e), "未知错误");
    EXPECT_EQ(*e.find("VkpOpenSDKErrorExtraInfoKey"), Json("extra"));
  }
}

TEST(VkpOpenSDKErrorUtil, ServerCodesMapOntoTable) {
  // Server codes are a separate numbering from the table above. Several share one result, and
  // 99999 and -5, which lie outside the 1000xx group, still give 8. The fallback here is therefore
  // 8, where openSDKErrorWithCode falls back to 1.
  const std::pair<int64_t, int32_t> table[] = {
      {0, 0},      {100000, 8}, {100013, 8}, {100014, 3}, {100015, 3}, {100016, 8}, {100023, 3},
      {100027, 3}, {100028, 8}, {100030, 3}, {100031, 4}, {100032, 8}, {99999, 8},  {-5, 8},
  };
  for (const auto& [server, code] : table) {
    SCOPED_TRACE(server);
    EXPECT_EQ(retOf(VkpOpenSDKErrorUtil::openSDKErrorWithCommonServerCode(server)), code);
  }
}

TEST(VkpOpenSDKErrorUtil, UrlLoadingErrorsMapOntoTable) {
  // Many codes fold into one: -1009, -1004 and -1003 all give 5, and -1203 and -2000 both give 10.
  // Both -999 and -1 give 1, the table's unknown error.
  const std::pair<int, int32_t> table[] = {
      {-1009, 5},  {-1001, 9},  {-999, 1},   {-1004, 5},  {-1003, 5}, {-1000, 6},  {-1002, 6},
      {-1103, 11}, {-3003, 11}, {-1203, 10}, {-2000, 10}, {-1016, 7}, {-1011, 12}, {-1, 1},
  };
  for (const auto& [url, code] : table) {
    SCOPED_TRACE(url);
    EXPECT_EQ(VkpOpenSDKErrorUtil::filterURLErrorCode(url), code);
  }
  // The code is translated only within the URL-loading domain: -1009 becomes 5 and takes its text
  // from the table, and userInfo travels along under the extra-info key, so "why" is found one
  // level down.
  RequestError net;
  net.domain = std::string(kUrlLoadingErrorDomain);
  net.code = -1009;
  net.userInfo = Json::Object{{"why", Json("offline")}};
  const Json e = VkpOpenSDKErrorUtil::openSDKErrorFromOSError(net);
  EXPECT_EQ(retOf(e), 5);
  EXPECT_EQ(msgOf(e), "网络异常或没有网络");
  EXPECT_EQ(*e.find("VkpOpenSDKErrorExtraInfoKey")->find("why"), Json("offline"));
  // The same -1009 under another domain gives 1, because a code has meaning only together with its
  // domain.
  net.domain = "SomeOtherDomain";
  EXPECT_EQ(retOf(VkpOpenSDKErrorUtil::openSDKErrorFromOSError(net)), 1);
}

TEST(VkpOpenSDKErrorUtil, ErrorDictionaryToResponse) {
  // The dictionary's "ret" goes into detailRetCode; retCode is a separate field and stays 0 even
  // though the error is 3.
  auto r = VkpOpenSDKErrorUtil::apiResponse(Json::Object{{"ret", Json(3)}, {"msg", Json("请重新登录")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->detailRetCode, 3);
  EXPECT_EQ(r->errorMsg, "请重新登录");
  EXPECT_EQ(r->retCode, 0);

  // A "ret" of the wrong kind does not refuse the dictionary. The text "3" is not parsed into 3;
  // the response falls back to 1 with the unknown-error text. An array, which is no dictionary at
  // all, gives no response.
  r = VkpOpenSDKErrorUtil::apiResponse(Json::Object{{"ret", Json("3")}});  // a text, no number
  ASSERT_TRUE(r);
  EXPECT_EQ(r->detailRetCode, 1);
  EXPECT_EQ(r->errorMsg, "未知错误");
  EXPECT_FALSE(VkpOpenSDKErrorUtil::apiResponse(Json::Array{}));

  const APIResponse fromCode = VkpOpenSDKErrorUtil::apiResponseFromErrorCode(9);
  EXPECT_EQ(fromCode.detailRetCode, 9);
  EXPECT_EQ(fromCode.errorMsg, "连接超时");
}

TEST(VkpOpenSDKErrorUtil, ConvertClassifiesByRet) {
  // Each reply's "ret" is read as a server code and then looked up in the table: 100030 maps to 3,
  // whose text is "请重新登录". The last row shows the order matters: 7 is itself a table code, yet as
  // a server code it gives 8.
  struct Case {
    const char* reply;
    int32_t detail;
    const char* msg;
  } cases[] = {
      {R"({"ret":0,"data":{}})", 0, "操作成功"},
      {R"({"ret":100030})", 3, "请重新登录"},
      {R"({"ret":100031})", 4, "应用没有操作权限"},
      {R"({"ret":7})", 8, "传入参数有误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    APIResponse r;
    // Filled in beforehand to show that the conversion writes the detail code and error text and
    // leaves seq and message as they were.
    r.seq = 1234;
    r.message = "raw";
    r.jsonResponse = *Json::tryParse(c.reply);
    VkpOpenSDKErrorUtil::apiResponseConvert(r);
    EXPECT_EQ(r.detailRetCode, c.detail);
    EXPECT_EQ(r.errorMsg, c.msg);
    EXPECT_EQ(r.seq, 1234);
    EXPECT_EQ(r.message, "raw");
  }
  // With "ret" as text the conversion changes nothing: the marker 42 survives and no error text
  // appears. This differs from apiResponse, which falls back to 1 for the same kind of input.
  APIResponse untouched;
  untouched.detailRetCode = 42;
  untouched.jsonResponse = *Json::tryParse(R"({"ret":"0"})");
  VkpOpenSDKErrorUtil::apiResponseConvert(untouched);
  EXPECT_EQ(untouched.detailRetCode, 42);
  EXPECT_FALSE(untouched.errorMsg);
}

TEST(APIResponseArchive, RoundTripKeepsSixFieldsAndDropsUserData) {
  APIResponse r;
  r.detailRetCode = -2;
  r.retCode = 1;
  r.seq = 1007;
  r.errorMsg = "不支持的接口";
  // Mixes an integer, a fraction, text, a boolean, null and a nested object, so that a kind lost
  // or altered in the archive shows up in the comparison with the original.
  r.jsonResponse = *Json::tryParse(R"({"ret":0,"list":[1,2.5,"x",true,null],"n":{"k":"v"}})");
  r.message = "raw text";
  r.userData = std::string("mine");
  auto bytes = archiveAPIResponse(r);
  ASSERT_TRUE(bytes);
  auto back = unarchiveAPIResponse(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->detailRetCode, -2);
  EXPECT_EQ(back->retCode, 1);
  EXPECT_EQ(back->seq, 1007);
  EXPECT_EQ(back->errorMsg, r.errorMsg);
  EXPECT_EQ(back->jsonResponse, r.jsonResponse);
  EXPECT_EQ(back->message, "raw text");
  EXPECT_FALSE(back->userData.has_value());

  // Unset optionals have to come back unset, not as an empty text or a JSON null.
  APIResponse empty;
  auto e = unarchiveAPIResponse(*archiveAPIResponse(empty));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->errorMsg);
  EXPECT_FALSE(e->jsonResponse);
}

// The record as the social-space app writes it, laid out by hand (not by our archiver).
TEST(APIResponseArchive, ReadsTheOtherAppsLayout) {
  using platform::PlistUid;
  using platform::PlistValue;
  using D = PlistValue::Dictionary;
  using A = PlistValue::Array;
  // Entries refer to each other by index, so their order is part of the data. Entry 1 is the
  // response, with class 2, errorMsg 3, jsonResponse 4 and message 9. Entry 4 is a dictionary of
  // class 8 with keys 5 and 6, and both of its values point at entry 7. Inserting an entry shifts
  // every index after it.
  A objects = {
      PlistValue("$null"),
      PlistValue(D{{"$class", PlistValue(PlistUid{2})},
                   {"detailRetCode", PlistValue(3)},
                   {"retCode", PlistValue(0)},
                   {"seq", PlistValue(1001)},
                   {"errorMsg", PlistValue(PlistUid{3})},
                   {"jsonResponse", PlistValue(PlistUid{4})},
                   {"message", PlistValue(PlistUid{9})}}),
      PlistValue(D{{"$classname", PlistValue("APIResponse")}, {"$classes", PlistValue(A{"APIResponse", "NSObject"})}}),
      PlistValue("请重新登录"),
      PlistValue(D{{"$class", PlistValue(PlistUid{8})},
                   {"NS.keys", PlistValue(A{PlistValue(PlistUid{5}), PlistValue(PlistUid{6})})},
                   {"NS.objects", PlistValue(A{PlistValue(PlistUid{7}), PlistValue(PlistUid{7})})}}),
      PlistValue("ret"),
      PlistValue("code"),
      PlistValue(100030),
      PlistValue(
          D{{"$classname", PlistValue("NSDictionary")}, {"$classes", PlistValue(A{"NSDictionary", "NSObject"})}}),
      PlistValue(R"({"ret":100030})"),
  };
  // "$top" names entry 1 as the root, which is where reading starts; entry 0 is the "$null"
  // placeholder.
  D root{{"$archiver", PlistValue("NSKeyedArchiver")},
         {"$version", PlistValue(100000)},
         {"$objects", PlistValue(objects)},
         {"$top", PlistValue(D{{"root", PlistValue(PlistUid{1})}})}};
  auto bytes = platform::writePropertyList(PlistValue(root), platform::PlistFormat::Binary);
  ASSERT_TRUE(bytes);
  auto r = unarchiveAPIResponse(*bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->detailRetCode, 3);
  EXPECT_EQ(r->seq, 1001);
  EXPECT_EQ(r->errorMsg, "请重新登录");
  // Both keys yield 100030 because they share entry 7, so a reference used twice has to resolve
  // both times.
  EXPECT_EQ(r->jsonResponse, Json(Json::Object{{"ret", Json(100030)}, {"code", Json(100030)}}));
  EXPECT_EQ(r->message, R"({"ret":100030})");
}

// What another app might hand over: another class, keys of the wrong kind, too much data.
class Impostor : public platform::Archivable {
 public:
  // The class name written into the archive. Claiming the real name gets past the class check, so
  // that the fields themselves are put to the test.
  std::string name = "APIResponse";
  std::function<void(platform::KeyedArchiver&)> keys;
  std::string className() const override { return name; }
  // Runs the test's own function to write the fields; it must be set first, as calling an empty
  // std::function throws.
  void encodeWithCoder(platform::KeyedArchiver& c) const override { keys(c); }
  bool initWithCoder(platform::KeyedUnarchiver&) override { return false; }
};

TEST(APIResponseArchive, RefusesOtherClassesWrongKindsAndOversize) {
  // Archives an Impostor with the given name and fields and dereferences the result at once, so it
  // is meant for content that the archiver accepts.
  auto archive = [](std::string name, std::function<void(platform::KeyedArchiver&)> keys) {
    auto o = std::make_shared<Impostor>();
    o->name = std::move(name);
    o->keys = std::move(keys);
    return *platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(o)).value;
  };
  // The field is fine here and only the class name is wrong; the cases below use the right name
  // with a wrong field.
  EXPECT_FALSE(unarchiveAPIResponse(archive("Gadget", [](auto& c) { c.encodeInt32(1, "retCode"); })));
  EXPECT_FALSE(unarchiveAPIResponse(archive("APIResponse", [](auto& c) { c.encodeInt32(5, "errorMsg"); })));
  EXPECT_FALSE(unarchiveAPIResponse(archive("APIResponse", [](auto& c) {
    c.encodeObject(platform::ArchivedObject(platform::PlistValue("text")), "jsonResponse");
  })));
  // Raw bytes inside a dictionary have no counterpart in JSON, so one such value refuses the whole
  // record.
  EXPECT_FALSE(unarchiveAPIResponse(archive("APIResponse", [](auto& c) {
    c.encodeObject(
        platform::ArchivedObject::Dictionary{{"blob", platform::PlistValue(platform::PlistValue::Data{1, 2})}},
        "jsonResponse");
  })));
  // 1 << 40 does not fit in 32 bits, and its low 32 bits are all zero: cut short it would pass as
  // 0, so it has to be refused instead.
  EXPECT_FALSE(unarchiveAPIResponse(archive("APIResponse", [](auto& c) { c.encodeInt64(int64_t{1} << 40, "seq"); })));
  // The counterpart to the refusals: the same helper with fields of the right kinds is accepted,
  // even though several fields are missing.
  auto ok = unarchiveAPIResponse(archive("APIResponse", [](auto& c) {
    c.encodeInt32(3, "detailRetCode");
    c.encodeObject(platform::ArchivedObject::Dictionary{{"ret", platform::PlistValue(0)}}, "jsonResponse");
  }));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->detailRetCode, 3);
  EXPECT_EQ(ok->jsonResponse, Json(Json::Object{{"ret", Json(0)}}));

  // One byte over the limit. The other two inputs are no bytes at all and the start of a binary
  // property list that breaks off after six.
  std::vector<uint8_t> huge(kMaxArchivedAPIResponseBytes + 1, 0);
  EXPECT_FALSE(unarchiveAPIResponse(huge));
  EXPECT_FALSE(unarchiveAPIResponse(std::vector<uint8_t>{}));
  EXPECT_FALSE(unarchiveAPIResponse(std::vector<uint8_t>{'b', 'p', 'l', 'i', 's', 't'}));
}

}  // namespace
}  // namespace openplatform
