/*
 * Keeps one set of transport hooks for the whole process behind a mutex, and hands out copies, so
 * a caller can use its hooks without holding the lock.
 */
#include "login/protocol/SorvNetworkAdapter.h"

#include <mutex>

namespace sorvel {

namespace {
std::mutex& transportMutex() {
  static std::mutex m;
  return m;
}
SorvProtocolTransport& installed() {
  static SorvProtocolTransport transport;
  return transport;
}
}  // namespace

void setSorvProtocolTransport(SorvProtocolTransport transport) {
  std::lock_guard lock(transportMutex());
  installed() = std::move(transport);
}

SorvProtocolTransport sorvProtocolTransport() {
  std::lock_guard lock(transportMutex());
  return installed();
}

}  // namespace sorvel
