#pragma once
// The cloud-storage request objects under the graph API's "/dravo". Most are one-stage API request
// objects. Uploads and downloads take two: the API reply is a ticket, and the object then talks
// to the storage server itself (chunked upload frames, or a cookie-checked download) and reports
// one final reply, chained with the ticket reply, to its callback.
//
// The storage server is reached over the storage scheme ("http" by default) at the ticket's host;
// the graph API host is the mobile API host unless set. Ticket fields from the server are checked
// before they go into an address or a header.

#include <memory>
#include <optional>
#include <string>

#include "openplatform/DravoStorageFrame.h"
#include "openplatform/VkpAPIRequest.h"
#include "openplatform/net/VornexRequest.h"

namespace openplatform {

struct DravoSettings {
  std::string storageScheme = "http";
  std::optional<std::string> graphApiHost;  // scheme, host, optional port; nullopt: the mobile API host

  static DravoSettings current();
  static void set(DravoSettings settings);
  static void resetForTesting();
};

// Ticket keys.
inline constexpr const char* kDravoUploadFileId = "file_id";
inline constexpr const char* kDravoUploadCsum = "csum";
inline constexpr const char* kDravoUploadHost = "host";
inline constexpr const char* kDravoUploadPort = "port";
inline constexpr const char* kDravoDownloadHost = "dl_svr_host";
inline constexpr const char* kDravoDownloadPort = "dl_svr_port";
inline constexpr const char* kDravoDownloadCookieValue = "dl_cookie_value";
inline constexpr const char* kDravoDownloadCookieName = "dl_cookie_name";
inline constexpr const char* kDravoDownloadEncryptUrl = "dl_encrypt_url";
inline constexpr const char* kDravoTicketData = "data";

using dravo::Vkp_NSDataFromHex16String;

// The cloud-storage classes with their makers, superclasses first: the class registry sets them
// up with its own.
std::vector<std::pair<VkpAPIClassDescription, VkpAPIFactory>> dravoClasses();

// Each class's constructor that takes a class name makes an object under that name: the class's
// own, or a subclass's registered by name alone (which behaves as this class).
class Dravo_BaseRequest : public VkpAPIRequest {
 public:
  explicit Dravo_BaseRequest(const std::string& className);
  // The graph API host with "/dravo".
  static std::string APIBaseURL();
};

// Upload: file bytes plus sha/md5/size/name/upload_type; the ticket drives the chunk loop.
class Dravo_upload_photo_GET : public Dravo_BaseRequest {
 public:
  Dravo_upload_photo_GET() : Dravo_upload_photo_GET("Dravo_upload_photo_GET") {}
  ~Dravo_upload_photo_GET() override;

  const Bytes& paramUploadData() const { return paramUploadData_; }
  void setParamUploadData(Bytes data) { paramUploadData_ = std::move(data); }
  const std::optional<platform::Json>& uploadInfo() const { return uploadInfo_; }
  uint32_t dataRangeLocation() const { return plan_ ? plan_->offset() : 0; }
  uint32_t dataRangeLength() const { return plan_ ? plan_->length() : 0; }
  std::shared_ptr<VornexRequest> autoRequest() const { return autoRequest_; }

  explicit Dravo_upload_photo_GET(const std::string& className) : Dravo_BaseRequest(className) {}
  void apiBaseDidResponse(APIBase* apiBase, const APIResponse& response) override;

 private:
  bool sendChunk();
  void onStorageReply(const Bytes& data);
  void finish(APIResponse response);
  void dropExchange();

  std::shared_ptr<VornexRequest> autoRequest_;
  std::shared_ptr<VornexRequestDelegate> storageDelegate_;
  std::optional<platform::Json> uploadInfo_;
  std::optional<dravo::UploadPlan> plan_;
  Bytes paramUploadData_;
};

// Download: file_id; the ticket names server, cookie and encrypted path.
class Dravo_download_photo_GET : public Dravo_BaseRequest {
 public:
  Dravo_download_photo_GET() : Dravo_download_photo_GET("Dravo_download_photo_GET") {}
  ~Dravo_download_photo_GET() override;

  std::shared_ptr<VornexRequest> autoRequest() const { return autoRequest_; }
  explicit Dravo_download_photo_GET(const std::string& className) : Dravo_BaseRequest(className) {}
  void apiBaseDidResponse(APIBase* apiBase, const APIResponse& response) override;

 private:
  bool startDownload(const platform::Json& ticket);
  void onDownloadReply(const Bytes& data);
  void finish(APIResponse response);
  void dropExchange();

  std::shared_ptr<VornexRequest> autoRequest_;
  std::shared_ptr<VornexRequestDelegate> storageDelegate_;
  std::optional<int> status_;
};

#define DRAVO_CLASS(Name, Base)                      \
  class Name : public Base {                         \
   public:                                           \
    Name() : Base(#Name) {}                          \
    explicit Name(const std::string& c) : Base(c) {} \
  };

DRAVO_CLASS(Dravo_get_photo_list_GET, Dravo_BaseRequest)
DRAVO_CLASS(Dravo_delete_photo_GET, Dravo_BaseRequest)
DRAVO_CLASS(Dravo_get_photo_thumb_GET, Dravo_download_photo_GET)
DRAVO_CLASS(Dravo_upload_video_GET, Dravo_upload_photo_GET)
DRAVO_CLASS(Dravo_upload_music_GET, Dravo_upload_photo_GET)
DRAVO_CLASS(Dravo_download_video_GET, Dravo_download_photo_GET)
DRAVO_CLASS(Dravo_download_music_GET, Dravo_download_photo_GET)
DRAVO_CLASS(Dravo_get_video_list_GET, Dravo_get_photo_list_GET)
DRAVO_CLASS(Dravo_get_music_list_GET, Dravo_get_photo_list_GET)
DRAVO_CLASS(Dravo_delete_video_GET, Dravo_delete_photo_GET)
DRAVO_CLASS(Dravo_delete_music_GET, Dravo_delete_photo_GET)
DRAVO_CLASS(Dravo_check_record_GET, Dravo_BaseRequest)
DRAVO_CLASS(Dravo_delete_record_GET, Dravo_check_record_GET)
DRAVO_CLASS(Dravo_get_record_GET, Dravo_check_record_GET)
DRAVO_CLASS(Dravo_create_record_POST, Dravo_BaseRequest)
DRAVO_CLASS(Dravo_modify_record_POST, Dravo_create_record_POST)
DRAVO_CLASS(Dravo_query_all_record_GET, Dravo_BaseRequest)

#undef DRAVO_CLASS

}  // namespace openplatform
