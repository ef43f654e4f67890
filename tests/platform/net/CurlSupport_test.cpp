#include "platform/net/CurlSupport.h"

#include <gtest/gtest.h>

namespace {

using platform::HttpHeaders;
using platform::UrlError;
namespace cs = platform::curl_support;

TEST(CurlSupport, HeadLinesFillTheHeadersAndAStatusLineStartsAgain) {
  HttpHeaders headers;
  cs::takeHeaderLine("HTTP/1.1 100 Continue\r\n", headers);
  cs::takeHeaderLine("X-Interim: 1\r\n", headers);
  cs::takeHeaderLine("HTTP/1.1 200 OK\r\n", headers);
  EXPECT_TRUE(headers.empty());
  cs::takeHeaderLine("Content-Type:  text/html \r\n", headers);
  cs::takeHeaderLine("Location: http://a.example:8080/x\r\n", headers);
  cs::takeHeaderLine(": no name\r\n", headers);
  cs::takeHeaderLine("no colon\r\n", headers);
  cs::takeHeaderLine("\r\n", headers);
  EXPECT_EQ(headers, (HttpHeaders{{"Content-Type", "text/html"}, {"Location", "http://a.example:8080/x"}}));
}

TEST(CurlSupport, HeadersThatWouldBreakTheBlockAreNotSent) {
  EXPECT_TRUE(cs::isSendableHeader("X-Key", "a: b"));
  EXPECT_FALSE(cs::isSendableHeader("X-Key", "a\r\nX-Other: b"));
  EXPECT_FALSE(cs::isSendableHeader("X-Key", "a\nb"));
  EXPECT_FALSE(cs::isSendableHeader("X:Key", "a"));
  EXPECT_FALSE(cs::isSendableHeader("X\rKey", "a"));
}

TEST(CurlSupport, TransferFailuresMapToUrlErrors) {
  const std::string url = "http://127.0.0.1:1/";
  struct Case {
    CURLcode code;
    bool tooLarge;
    int expected;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, false, UrlError::TimedOut},
      {CURLE_COULDNT_CONNECT, false, UrlError::CannotConnectToHost},
      {CURLE_COULDNT_RESOLVE_HOST, false, UrlError::CannotFindHost},
      {CURLE_RECV_ERROR, false, UrlError::NetworkConnectionLost},
      {CURLE_PARTIAL_FILE, false, UrlError::NetworkConnectionLost},
      {CURLE_ABORTED_BY_CALLBACK, false, UrlError::Cancelled},
      {CURLE_URL_MALFORMAT, false, UrlError::BadUrl},
      {CURLE_WRITE_ERROR, true, UrlError::DataLengthExceedsMaximum},
      {CURLE_WRITE_ERROR, false, UrlError::Unknown},
      {CURLE_SSL_CONNECT_ERROR, false, UrlError::Unknown},
  };
  for (const auto& c : cases) {
    const UrlError e = cs::errorFor(c.code, c.tooLarge, url);
    EXPECT_EQ(e.code, c.expected) << c.code;
    EXPECT_EQ(e.failingUrl, url);
    EXPECT_FALSE(e.localizedDescription.empty());
  }
}

}  // namespace
