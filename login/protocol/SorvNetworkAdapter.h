#pragma once
// What the protocol engine needs of the transport, which sits above it in login_sdk: the network
// adapter (connect, write one frame, read exactly N bytes under a tag, disconnect), the server list
// (which host to try, the network type, the addresses a reply names) and the diagnostic log's day
// upload. login_sdk implements these interfaces and installs them with setSorvProtocolTransport();
// tests install fakes the same way.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace sorvel {

// The parameter map handed with every write ("cmd": the service name); neither transport puts it
// on the wire. The same alias as the transport's own.
using SorvParamDict = std::map<std::string, std::string>;
// The transport's error type; the engine passes none where one may be asked for.
struct SorvNetworkError;
class SorvNetworkAdapter;

// The adapter's delegate as the engine sees it; every method is required. The first argument is the
// adapter that reports, so a delegate can drop the events of an adapter it has let go.
class SorvNetworkAdapterDelegate {
 public:
  virtual ~SorvNetworkAdapterDelegate() = default;
  // A read is satisfied with exactly the length asked.
  virtual void onSocketRead(SorvNetworkAdapter& sock, std::vector<uint8_t> data, int32_t tag) = 0;
  // The connection ended with an error: its code and its description.
  virtual void onSocketError(SorvNetworkAdapter& sock, int code, const std::string& description) = 0;
  // The connection ended without an error.
  virtual void onSocketDidDisconnect(SorvNetworkAdapter& sock) = 0;
  // Connected (over HTTP: the response head arrived), with the peer's address text.
  virtual void onSocketConnected(SorvNetworkAdapter& sock, const std::string& host, uint16_t port) = 0;
};

// The network adapter. Its events reach the delegate on the queue set with setSocketDispatchQueue.
class SorvNetworkAdapter {
 public:
  virtual ~SorvNetworkAdapter() = default;
  virtual void setSocketDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) = 0;
  virtual bool isConnected() = 0;
  // True when the connection started; its outcome comes later through the delegate.
  virtual bool connectToHost(const std::string& host, uint16_t port, double timeout, SorvNetworkError* error) = 0;
  virtual void writeData(std::vector<uint8_t> data, double timeout, const std::optional<SorvParamDict>& param,
                         int32_t tag) = 0;
  virtual void readDataToLength(uint32_t length, double timeout, int32_t tag) = 0;
  virtual void disconnect() = 0;
};

// The server list as the engine uses it (the platform information's `stServerinfo`).
class SorvServerChoice {
 public:
  virtual ~SorvServerChoice() = default;
  virtual bool getRemortHost(std::string& host, uint16_t& port, uint16_t& timeout) = 0;
  virtual bool getNextRemortHost(std::string& host, uint16_t& port, uint16_t& timeout) = 0;
  virtual bool setNextIP(const std::optional<std::string>& ip, uint16_t port, const std::optional<std::string>& nextIp,
                         uint16_t port2, int32_t mode) = 0;
  virtual bool setNowIp(const std::optional<std::string>& ip, uint16_t port, const std::optional<std::string>& nextIp,
                        uint16_t port2) = 0;
  virtual bool setHostType(int32_t hostType, const std::optional<std::string>& host, uint16_t port) = 0;
  virtual bool switchNetworkType() = 0;
  virtual int32_t wHostType() const = 0;
  virtual void setWHostType(int32_t type) = 0;
  virtual int32_t wNetworkType() const = 0;
};

// The transport services the engine reaches. Every slot may be empty: without an adapter maker or a
// server list a request finds no server (5); without an uploader the server's upload request is
// logged only.
struct SorvProtocolTransport {
  std::function<std::shared_ptr<SorvNetworkAdapter>(std::weak_ptr<SorvNetworkAdapterDelegate>)> makeAdapter;
  std::function<std::shared_ptr<SorvServerChoice>()> serverList;
  // `uploadLogWithDay:` of the diagnostic log, with a day text "YYYYMMDD".
  std::function<void(const std::string& day)> uploadLogWithDay;
};

// Process-wide; replaces what was installed. Read on the run queue at each use.
void setSorvProtocolTransport(SorvProtocolTransport transport);
SorvProtocolTransport sorvProtocolTransport();

}  // namespace sorvel
