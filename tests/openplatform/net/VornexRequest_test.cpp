/*
 * Checks both directions of the HTTP API without sending anything: how parameters become a URL, a
 * form body or a multipart body, and how reply bytes become an object or an error. Built requests
 * are compared as exact text or, for multipart, unpacked again by the peer's decoder. The reply
 * tests also feed in GB 18030 bytes, made with iconv.
 */
#include "openplatform/net/VornexRequest.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include "openplatform/net/APIBase.h"
#include "openplatform/net/ReplyText.h"
#include "platform/image/Image.h"
#include "platform/net/UrlRequest.h"
#include "tests/peers/OpenPlatformPeer.h"

namespace openplatform {
namespace {

using platform::Json;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(VornexRequest, SerializeUrl) {
  Params p{{"k", "v w"}};
  // The "?" is added even when there are no parameters; a URL that already has a query is
  // continued with "&".
  EXPECT_EQ(VornexRequest::serializeURL("http://h/p", Params{}), "http://h/p?");
  EXPECT_EQ(VornexRequest::serializeURL("http://h/p?a=1", p), "http://h/p?a=1&k=v%20w");
  // Pictures and raw bytes cannot go into a URL and are left out, while the text parameters around
  // them keep their order.
  p.set("pic", *platform::Image::filled(2, 2, 1, 2, 3));
  p.set("raw", Bytes{1});
  p.set("at", "x@y'z");
  EXPECT_EQ(VornexRequest::serializeURL("http://h/p", p), "http://h/p?k=v%20w&at=x%40y%27z");
}

TEST(VornexRequest, BuildsGetFormAndMultipartRequests) {
  // A GET puts the parameters into the query, and "uin" and "skey" also form the cookie. The "@"
  // is escaped as %40 in the URL but stands as it is in the cookie.
  auto get = VornexRequest::getRequestWithParams(Params{{"skey", "@abc"}, {"uin", "10001"}}, "GET", {}, "http://h/a");
  get->httpHeaders().emplace_back("X-Extra", "1");
  auto r = get->buildRequest();
  EXPECT_EQ(r.url, "http://h/a?skey=%40abc&uin=10001");
  EXPECT_EQ(platform::findHeader(r.headers, "User-Agent"), "VornexConnect");
  EXPECT_EQ(platform::findHeader(r.headers, "Cookie"), "_uin=10001;_oskey=@abc");
  EXPECT_EQ(platform::findHeader(r.headers, "X-Extra"), "1");
  EXPECT_TRUE(r.body.empty());
  EXPECT_DOUBLE_EQ(r.timeoutSeconds, 60);

  // With text values only, a POST carries the parameters as a form body, and the query already in
  // the URL stays untouched.
  auto form = VornexRequest::getRequestWithParams(Params{{"a", "1 2"}, {"b", "&"}, {"skey", ""}, {"uin", "1"}}, "POST",
                                                  {}, "http://h/a?q=1");
  r = form->buildRequest();
  EXPECT_EQ(r.url, "http://h/a?q=1");
  EXPECT_EQ(text(r.body), "a=1%202&b=%26&skey=&uin=1");
  EXPECT_FALSE(platform::findHeader(r.headers, "Content-Type"));
  EXPECT_FALSE(platform::findHeader(r.headers, "Cookie"));  // an empty skey sets no cookie

  Params mp{{"title", "t"}};
  // A value of raw bytes is what turns the POST into multipart. "filename" is not sent as a field
  // of its own but names the file part, and file parts come after all text parts, so "after"
  // precedes the image although it was set later.
  mp.set("share_image", Bytes{0xff, 0xd8, 0x00});
  mp.set("filename", "me.jpg");
  mp.set("after", "z");
  auto multi = VornexRequest::getRequestWithParams(mp, "POST", {}, "http://h/up");
  r = multi->buildRequest();
  const std::string b(kVornexMultipartBoundary);
  EXPECT_EQ(platform::findHeader(r.headers, "Content-Type"), "multipart/form-data; boundary=" + b);
  // The picture's bytes are given with an explicit length of 3, because the zero byte would
  // otherwise end the string early.
  const std::string expected =
      "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"title\"\r\n\r\nt" + "\r\n--" + b + "\r\n" +
      "Content-Disposition: form-data; name=\"after\"\r\n\r\nz" + "\r\n--" + b + "\r\n" +
      "Content-Disposition: form-data; name=\"share_image\"; filename=\"me.jpg\"\r\n" +
      "Content-Type: image/jpeg\r\n\r\n" + std::string("\xff\xd8\x00", 3) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(text(r.body), expected);
}

TEST(VornexRequest, MultipartPicturesDefaultNamesAndRefusals) {
  Params p;
  // No "filename" is set, so the part gets the default name "picture"; the image itself is encoded
  // as JPEG.
  p.set("pic", *platform::Image::filled(8, 8, 200, 10, 10));
  auto body = VornexRequest::multipartBody(p);
  ASSERT_TRUE(body);
  auto parts = kuile::test::OpenPlatformPeer::decodeMultipart(text(body->body), body->boundary);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].filename, "picture");
  EXPECT_EQ((*parts)[0].body.substr(0, 2), "\xff\xd8");  // JPEG start of image

  // A quote would end the quoted name in the part's header, and a line break would start a header
  // of its own. Such a key or filename refuses the whole body and gives a reason.
  for (auto [key, file] :
       {std::pair<std::string, std::string>{"pi\"c", "f"}, {"pic", "a\"b"}, {"pic", "a\r\nX: y"}, {"p\nic", "f"}}) {
    Params bad;
    bad.set(key, Bytes{1});
    bad.set("filename", file);
    std::string why;
    EXPECT_FALSE(VornexRequest::multipartBody(bad, &why)) << key << " " << file;
    EXPECT_FALSE(why.empty());
  }
}

TEST(VornexRequest, BoundaryNeverOccursInTheBody) {
  // The usual boundary appears in both a text and a data value, so another has to be chosen; a
  // decoder would otherwise split the parts inside their content. Decoding then shows both values
  // intact.
  Params p{{"note", "look: " + std::string(kVornexMultipartBoundary)}};
  p.set("data", bytes("--" + std::string(kVornexMultipartBoundary) + "--"));
  auto body = VornexRequest::multipartBody(p);
  ASSERT_TRUE(body);
  EXPECT_NE(body->boundary, kVornexMultipartBoundary);
  auto parts = kuile::test::OpenPlatformPeer::decodeMultipart(text(body->body), body->boundary);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].body, "look: " + std::string(kVornexMultipartBoundary));
  EXPECT_EQ((*parts)[1].body, "--" + std::string(kVornexMultipartBoundary) + "--");
}

Bytes toGb18030(const std::string& utf8) {
  // Twice the input is enough: a character takes at most four bytes in GB 18030, and those that
  // take four have at least two in UTF-8.
  std::string out(utf8.size() * 2 + 8, '\0');
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  // iconv lowers outLeft as it writes, so the size less what is left is the number of bytes
  // produced.
  out.resize(out.size() - outLeft);
  return bytes(out);
}

TEST(ReplyText, ParsesReplies) {
  // A row with neither object nor error is a reply that cannot be used, such as "42", which is
  // valid JSON but neither an object nor an array. The bare words are special: "true" becomes an
  // object and "false" an error. An error code given as text counts by its leading digits, so
  // "17x" gives 17; error replies without a code get 10000.
  struct Case {
    std::string reply;
    std::optional<std::string> object;  // compact JSON of the object
    std::optional<int> errorCode;
  } cases[] = {
      {"true", R"({"result":"true"})", std::nullopt},
      {"false", std::nullopt, 10000},
      {R"({"ret":0,"a":"b"})", R"({"a":"b","ret":0})", std::nullopt},
      {"{}", "{}", std::nullopt},
      {"[1,2]", "[1,2]", std::nullopt},
      {R"({"error_code":3})", std::nullopt, 3},
      {R"({"error_code":"17x"})", std::nullopt, 17},
      {R"({"error":"bad"})", std::nullopt, 10000},
      {R"({"error_msg":"m"})", std::nullopt, 10000},
      {R"({"error_reason":"r"})", std::nullopt, 10000},
      {"not json", std::nullopt, std::nullopt},
      {"42", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ParsedReply p = parseReply(bytes(c.reply));
    // The dump lists keys in sorted order, which is why "a" comes before "ret" in the expected
    // text although the reply has them the other way round.
    EXPECT_EQ(p.object ? std::optional<std::string>(p.object->dump()) : std::nullopt, c.object);
    EXPECT_EQ(p.error ? std::optional<int>(p.error->code) : std::nullopt, c.errorCode);
    if (p.error) {
      EXPECT_EQ(p.error->domain, "vornexErrDomain");
    }
  }
  ParsedReply f = parseReply(bytes("false"));
  EXPECT_EQ(*f.error->userInfo.find("error_msg"), Json("This operation can not be completed"));

  // GB 18030 that is not UTF-8 is read as GB 18030; bytes that are neither give nothing.
  const Bytes gb = toGb18030(R"({"ret":0,"msg":"中文消息"})");
  EXPECT_EQ(replyText(gb), R"({"ret":0,"msg":"中文消息"})");
  EXPECT_EQ(*parseReply(gb).object->find("msg"), Json("中文消息"));
  EXPECT_FALSE(replyText(Bytes{'{', 0x81}));  // a cut-off two-byte sequence
  EXPECT_FALSE(parseReply(Bytes{0x81}).object);
}

TEST(APIBase, PermissionFromUrl) {
  // The permission is the last path segment, found after surrounding blanks and a closing slash
  // are dropped.
  EXPECT_EQ(APIBase::permissionFromUrl("https://h/user/get_user_info"), "get_user_info");
  EXPECT_EQ(APIBase::permissionFromUrl(" https://h/user/get_user_info/ \n"), "get_user_info");
  EXPECT_FALSE(APIBase::permissionFromUrl("//get_user_info//"));
  EXPECT_FALSE(APIBase::permissionFromUrl(""));
}

}  // namespace
}  // namespace openplatform
