#pragma once
// One call of an open-platform web API on top of VornexRequest: the common and credential
// parameters are added, the call is numbered from a process-wide counter (first 1001), and the
// reply becomes an APIResponse handed to the target's selector. A reply that asks for a missing
// permission ("ret" 100030) is first offered to the authorisation session for incremental
// authorisation. Everything runs on the main queue.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "openplatform/net/APIResponse.h"
#include "openplatform/net/RequestParams.h"
#include "openplatform/net/VornexRequest.h"

namespace openplatform {

class APIBase;

// What a call's target may be. The authorisation session answers the two session methods; any
// other target keeps their defaults.
class APIBaseTarget {
 public:
  virtual ~APIBaseTarget() = default;
  virtual bool isAuthorisationSession() const { return false; }
  // Asked before a "ret" 100030 reply is delivered; false drops the reply.
  virtual bool vornexNeedPerformIncrAuth(const std::vector<std::string>& permissions) { return true; }
  // Told when a reply of the session's call was not delivered (decimal sequence number).
  virtual void deleteAPIRequestBySeq(const std::string& seq) {}
};

// Progress receiver of a call (optional slots).
struct APIBaseDelegate {
  std::function<void(APIBase&, int32_t bytesWritten, int32_t totalBytesWritten, int32_t totalExpected)>
      apiBaseDidSendBodyData;
  std::function<void(APIBase&, int64_t bytesWritten, int64_t totalBytesWritten, int64_t expectedTotal)>
      apiBaseDidWriteData;
};

// The request object a call serves (the API request objects above this library).
class APIBaseCallback {
 public:
  virtual ~APIBaseCallback() = default;
  virtual void apiBaseDidResponse(APIBase* apiBase, const APIResponse& response) = 0;
  virtual void apiBaseDidSendBodyData(APIBase& apiBase, int32_t written, int32_t total, int32_t expected) = 0;
  virtual void apiBaseDidWriteData(APIBase& apiBase, int64_t written, int64_t total, int64_t expected) = 0;
  // Detaches it from its sender (session, request key, callback).
  virtual void reset() = 0;
  // The call that served it is gone: forget the request key and the session.
  virtual void forgetRequest() = 0;
};

class APIBase {
 public:
  using Selector = std::function<void(const APIResponse&)>;

  // Atomically advances the process-wide counter (1000 at start) and returns the new value.
  static int32_t getApiBaseSeq();

  // `target` is held weakly: once it is gone nothing is delivered. No target means the selector's
  // owner outlives the call (a process-wide object).
  APIBase(const std::shared_ptr<APIBaseTarget>& target, Selector selector, std::string httpMethod,
          std::any userData = {});
  APIBase(const std::shared_ptr<APIBaseTarget>& target, Selector selector, std::string httpMethod,
          const std::shared_ptr<APIBaseDelegate>& delegate, std::any userData = {});  // delegate held weakly
  ~APIBase();
  APIBase(const APIBase&) = delete;
  APIBase& operator=(const APIBase&) = delete;

  // Adds the parameters (see the .cpp) and starts the exchange; the previous one is let go.
  std::shared_ptr<VornexRequest> openUrl(const std::string& url, const std::optional<std::string>& token,
                                         const std::optional<std::string>& openid,
                                         const std::optional<std::string>& appid, Params params);
  // The same with a login key and account id ("skey", "uin"); detaches the request object first.
  std::shared_ptr<VornexRequest> openUrlBySkey(const std::string& url, const std::optional<std::string>& skey,
                                               const std::optional<std::string>& uin,
                                               const std::optional<std::string>& appid, Params params);
  void cancel();

  int32_t seq() const { return seq_; }
  const std::string& httpMethod() const { return httpMethod_; }
  const std::any& userData() const { return userData_; }
  std::shared_ptr<VornexRequest> request() const { return request_; }
  std::shared_ptr<APIBaseCallback> cgiRequest() const { return cgiRequest_; }
  void setCgiRequest(std::shared_ptr<APIBaseCallback> request) { cgiRequest_ = std::move(request); }
  bool allowProgress() const { return allowProgress_; }
  void setAllowProgress(bool allow) { allowProgress_ = allow; }

  // The permission a URL asks for: the text after its last "/" once "/", spaces and line breaks
  // are trimmed from both ends; nullopt when no "/" remains or nothing follows it.
  static std::optional<std::string> permissionFromUrl(std::string_view url);

 private:
  std::shared_ptr<VornexRequest> start(const std::string& url, const std::optional<std::string>& appid, Params params,
                                       const std::optional<std::string>& credentialA,
                                       const std::optional<std::string>& credentialB, const char* keyA,
                                       const char* keyB);
  void didLoad(VornexRequest& request, const std::optional<platform::Json>& object, const Bytes& data);
  void didFail(VornexRequest& request, const RequestError& error);
  bool deliver(const APIResponse& response);

  std::shared_ptr<VornexRequest> request_;
  std::string httpMethod_;
  std::weak_ptr<APIBaseTarget> target_;
  bool hasTarget_ = false;
  Selector selector_;
  int32_t seq_ = 0;
  std::weak_ptr<APIBaseDelegate> delegate_;
  std::any userData_;
  std::shared_ptr<APIBaseCallback> cgiRequest_;
  bool allowProgress_ = false;
  std::shared_ptr<VornexRequestDelegate> requestDelegate_;
  // Cleared on destruction, so a callback that destroys this object can tell.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class URLTools {
 public:
  static std::optional<std::string> GetURLWithParam(const std::optional<std::string>& base, const Params& params);
};

}  // namespace openplatform
