#pragma once
// An error as the network adapter hands it to its delegate: the adapter's own (domain
// "com.vornex.sorvelsdk", negative codes), or the socket's or the HTTP client's, passed on unchanged.

#include <string>

#include "platform/net/TcpSocket.h"
#include "platform/net/UrlRequest.h"

namespace sorvel {

struct SorvNetworkError {
  static constexpr const char* kSorvelSdkDomain = "com.vornex.sorvelsdk";
  static constexpr const char* kUrlErrorDomain = "UrlErrorDomain";

  std::string domain;
  int code = 0;
  std::string localizedDescription;

  static SorvNetworkError sdk(int code, std::string message) { return {kSorvelSdkDomain, code, std::move(message)}; }
  static SorvNetworkError from(const platform::TcpSocketError& e) { return {e.domain, e.code, e.localizedDescription}; }
  static SorvNetworkError from(const platform::UrlError& e) {
    return {kUrlErrorDomain, e.code, e.localizedDescription};
  }
};

}  // namespace sorvel
