#pragma once
// Where the login engine's driver gets its I/O: a network adapter, the server list and the
// diagnostic log's day upload. By default the real ones of this layer (SocketNetworkAdapter over the
// process-wide RemortServerList, ErrorLogUpload); tests replace them with doubles. Nothing above this
// layer installs anything here.

#include <functional>
#include <memory>
#include <string>

#include "login/transport/SocketNetworkAdapter.h"
#include "login/transport/SorvServerChoice.h"

namespace sorvel {

class RemortServerList;

struct SorvTransportServices {
  std::function<std::shared_ptr<SocketNetworkAdapter>(std::weak_ptr<SocketNetworkAdapterProtocol>)> makeAdapter;
  std::function<std::shared_ptr<SorvServerChoice>()> serverList;
  // `uploadLogWithDay:` of the diagnostic log, with a day text "YYYYMMDD".
  std::function<void(const std::string& day)> uploadLogWithDay;
};

// The real services; `serverList` nullptr: the process-wide list.
SorvTransportServices SorvRealTransportServices(std::shared_ptr<RemortServerList> serverList = nullptr);

// The services in use, read at each use. An empty slot stays empty: without an adapter maker or a
// server list a request finds no server; without an uploader the server's upload request is logged only.
SorvTransportServices sorvTransportServices();
// Tests: replaces the services in use (process-wide).
void setSorvTransportServices(SorvTransportServices services);
// Back to the real ones over the process-wide list.
void resetSorvTransportServices();

}  // namespace sorvel
