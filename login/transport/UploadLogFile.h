#pragma once
// The log package and its upload. A package is a 33-byte inner head and the log data, enciphered
// under the "ST" ticket's key or the built-in inner key (a setting), then the account number, app
// id and ticket in front of that, enciphered under 16 fresh random bytes sent ahead of it. It is
// posted to the log server's "/cgi-bin/sorv_proxy_log"; a 2xx status is success.
//
// Uploads of the whole process run one at a time on the serial queue "com.sorvel.uploadlog", each
// waiting for its response; the outcome runs there too.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/net/HttpClient.h"

namespace sorvel {

class MemSig;

class UploadLogFile : public std::enable_shared_from_this<UploadLogFile> {
 public:
  static constexpr std::array<uint8_t, 4> kMagic{0x67, 0x89, 0x23, 0x45};
  static constexpr std::size_t kInnerHeadLength = 33;
  static constexpr int32_t kTypeProcessReport = 0;
  static constexpr int32_t kTypeDayFile = 1;
  static constexpr const char* kLogPath = "/cgi-bin/sorv_proxy_log";
  static constexpr const char* kQueueLabel = "com.sorvel.uploadlog";
  // The platform's default request time-out.
  static constexpr double kRequestTimeout = 60;

  // `init`: the request to the log server of the current settings.
  static std::shared_ptr<UploadLogFile> init();

  // The package, or none when the ticket's key is not 16 bytes, the ticket is longer than a 16-bit
  // length can say, or the secure generator fails.
  std::optional<std::vector<uint8_t>> makeLogPkg(int32_t type, std::span<const uint8_t> data, uint32_t uin,
                                                 uint32_t appid, const std::shared_ptr<MemSig>& st,
                                                 uint32_t createTime) const;

  // Queues the upload and returns at once. With a delegate, `succSel` or `faildSel` runs on the
  // upload queue by the outcome (an empty one is a selector the delegate does not answer); the
  // delegate and the uploader are held until the upload has finished.
  void uploadLogPkg(std::vector<uint8_t> pkg, std::shared_ptr<void> delegate, std::function<void()> succSel,
                    std::function<void()> faildSel);

  const platform::HttpClientRequest& urlRequest_() const { return urlRequest; }
  void setUrlRequest_(platform::HttpClientRequest request) { urlRequest = std::move(request); }

  // The shared upload queue, made at the first upload.
  static std::shared_ptr<platform::DispatchQueue> uploadQueue();
  // Lets the queue go once its work is done; the next upload makes a new one.
  static void resetQueueForTesting();

  struct Private {};
  explicit UploadLogFile(Private);

 private:
  platform::HttpClientRequest urlRequest;
};

}  // namespace sorvel
