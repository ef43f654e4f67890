#pragma once
// A stand-alone HTTP channel: posts one body to the default login server's
// "/cgi-bin/sorv_proxy_login" and reports the whole response body. Nothing in the library uses it;
// the network adapter answers its callbacks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/transport/SorvNetworkError.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/HttpClient.h"

namespace sorvel {

class PxrConnect;

// A parameter dictionary of the transport's calls (the protocol engine passes its service name
// under "cmd"); none of the transport's operations reads it.
using SorvParamDict = std::map<std::string, std::string>;

// The channel's callbacks; each is sent only when the slot is set. The parameter is always none.
struct PxrConnectProtocol {
  std::function<void(PxrConnect&, const std::string& host, uint16_t port, const std::optional<SorvParamDict>&)>
      didConnectToHost;
  std::function<void(PxrConnect&, const std::vector<uint8_t>& data, const std::optional<SorvParamDict>&)>
      didReceiveData;
  std::function<void(PxrConnect&, const SorvNetworkError& error, const std::optional<SorvParamDict>&)> didFailWithError;
};

class PxrConnect : public std::enable_shared_from_this<PxrConnect> {
 public:
  static constexpr const char* kLoginPath = "/cgi-bin/sorv_proxy_login";

  // `init`. The channel's events run on `queue` (nullptr: the main queue).
  static std::shared_ptr<PxrConnect> init(std::shared_ptr<platform::DispatchQueue> queue = nullptr);
  ~PxrConnect();

  // Posts `data` at once and answers 0; the time-out and the parameters are not used. The delegate
  // is held weakly.
  int sendData(std::vector<uint8_t> data, double timeout, const std::optional<SorvParamDict>& param,
               std::weak_ptr<PxrConnectProtocol> delegate);
  // Does nothing besides its trace line.
  void cancel(int32_t tag);

  const std::vector<uint8_t>& rspData() const { return rspData_; }

  explicit PxrConnect(std::shared_ptr<platform::DispatchQueue> queue);  // use init()

 private:
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::weak_ptr<PxrConnectProtocol> pxrDelegate_;
  std::vector<uint8_t> rspData_;
  std::optional<platform::HttpClientRequest> urlRequest_;
  std::shared_ptr<platform::HttpConnection> httpRequest_;
};

}  // namespace sorvel
