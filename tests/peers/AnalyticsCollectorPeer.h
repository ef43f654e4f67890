#pragma once
// A fake analytics collector on loopback: takes the uploads on "/mstat/report" and
// "/jyconnectutil/sdk", checks their headers, deciphers and unpacks each body with the test-side
// codec, and records the events. Answers from a script (status, a configuration body optionally
// enciphered, a dropped connection, or silence past the client's time-out), or held until released.

#include <chrono>
#include <string>
#include <vector>

#include "platform/json/Json.h"
#include "tests/peers/HttpPeer.h"
#include "tests/support/analytics/CollectorCodec.h"

namespace kuile::test {

class AnalyticsCollectorPeer {
 public:
  static constexpr const char* kReportPath = "/mstat/report";
  static constexpr const char* kOpenPlatformPath = "/jyconnectutil/sdk";

  // `rc4Key`: the key the client is configured with; `address`: a loopback address, ::1 included.
  explicit AnalyticsCollectorPeer(std::string rc4Key, std::string address = "127.0.0.1");

  std::string reportUrl() const { return http_.url(kReportPath); }
  std::string openPlatformUrl() const { return http_.url(kOpenPlatformPath); }

  // Replies for both paths, in order; the last repeats. The default is an empty 200.
  void script(std::vector<HttpReply> replies);
  // A 200 whose body is `json`, enciphered and marked with `encodingHeader` unless it is empty.
  HttpReply configReply(const std::string& json, const std::string& encodingHeader = "rc4") const;

  // While held, uploads are recorded and their answers wait until releaseReplies (HttpPeer).
  void holdReplies() { http_.holdReplies(); }
  void releaseReplies() { http_.releaseReplies(); }

  struct Upload {
    std::string path;
    DecodedUpload decoded;  // its problems include any header that is off
  };
  std::vector<Upload> uploads() const;
  // Every event of every upload, in arrival order.
  std::vector<platform::Json> events() const;
  bool waitForUploads(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::string key_;
  HttpPeer http_;
};

}  // namespace kuile::test
