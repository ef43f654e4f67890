/*
 * Hands out the factories the login engine gets its I/O from: a replacement set if one is
 * installed, otherwise a real set built afresh on each call. One mutex guards the replacement
 * slot. Callers get a copy, so a later replace or reset leaves a set already handed out as it was.
 */
#include "login/transport/SorvTransportServices.h"

#include <mutex>
#include <optional>

#include "login/transport/ErrorLogUpload.h"
#include "login/transport/RemortServerList.h"

namespace sorvel {

namespace {
std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}
// Empty until replaced: the real services are made on first use.
std::optional<SorvTransportServices>& replaced() {
  static std::optional<SorvTransportServices> services;
  return services;
}
}  // namespace

SorvTransportServices SorvRealTransportServices(std::shared_ptr<RemortServerList> serverList) {
  SorvTransportServices services;
  services.makeAdapter = [serverList](std::weak_ptr<SocketNetworkAdapterProtocol> delegate) {
    return SocketNetworkAdapter::initWithDelegate(std::move(delegate), serverList);
  };
  services.serverList = [serverList]() -> std::shared_ptr<SorvServerChoice> {
    // With no list given, the process-wide one is looked up at each call, not when the set is
    // built.
    return serverList ? serverList : RemortServerList::shared();
  };
  services.uploadLogWithDay = [](const std::string& day) { (void)ErrorLogUpload::shared().uploadLogWithDay(day); };
  return services;
}

SorvTransportServices sorvTransportServices() {
  std::lock_guard lock(servicesMutex());
  // Runs under the lock, which is not recursive: SorvRealTransportServices must not call back into
  // these functions.
  if (!replaced()) return SorvRealTransportServices();
  return *replaced();
}

void setSorvTransportServices(SorvTransportServices services) {
  std::lock_guard lock(servicesMutex());
  replaced() = std::move(services);
}

void resetSorvTransportServices() {
  std::lock_guard lock(servicesMutex());
  replaced().reset();
}

}  // namespace sorvel
