#pragma once
// A stand-in for the open platform's web API on loopback: scripted JSON (or any bytes) per path,
// the server policy at "/jyconnectopen/openapi/policy_conf", the action-report endpoint
// "/report/report", and a record of every call with its query, form fields or multipart parts
// decoded here, independently of the client's encoders.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/peers/HttpPeer.h"

namespace kuile::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> contentType;
  std::string body;
};

struct OpenPlatformCall {
  std::string method;
  std::string path;
  std::string rawQuery;  // as sent, without "?"
  bool hasQueryMark = false;
  Pairs query;                                 // decoded, in order
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Pairs form;  // a URL-encoded body, decoded
  std::optional<std::string> boundary;
  std::vector<MultipartPart> parts;  // a multipart body, decoded
  bool multipartWellFormed = false;

  std::optional<std::string> queryValue(std::string_view key) const;
  std::optional<std::string> formValue(std::string_view key) const;
  const MultipartPart* part(std::string_view name) const;
};

class OpenPlatformPeer {
 public:
  static constexpr const char* kPolicyPath = "/jyconnectopen/openapi/policy_conf";
  static constexpr const char* kReportPath = "/report/report";

  OpenPlatformPeer();  // serves {"ret":0} as policy and "ok" to reports until scripted otherwise

  // "http://127.0.0.1:<port>": the host of every endpoint.
  std::string host() const;
  std::string url(std::string_view path) const { return host() + std::string(path); }

  void script(const std::string& path, std::vector<HttpReply> replies) { http_.script(path, std::move(replies)); }
  void reply(const std::string& path, std::string body) { http_.serve(path, json(std::move(body))); }
  void serve(const std::string& path, HttpReply reply) { http_.serve(path, std::move(reply)); }

  static HttpReply json(std::string body, int status = 200);
  // The text converted to GB 18030 (the test's own iconv call), served as it is.
  static HttpReply gb18030(const std::string& utf8Text);
  static HttpReply slow(std::string body, std::chrono::milliseconds delay);

  std::vector<OpenPlatformCall> calls() const;
  std::vector<OpenPlatformCall> calls(std::string_view path) const;
  std::size_t callCount(std::string_view path) const { return http_.requestCount(path); }

  // Decoders (independent of the client's).
  static std::optional<std::string> percentDecode(std::string_view text);
  static Pairs decodePairs(std::string_view text);
  static std::optional<std::vector<MultipartPart>> decodeMultipart(std::string_view body, std::string_view boundary);

 private:
  HttpPeer http_;
};

}  // namespace kuile::test
