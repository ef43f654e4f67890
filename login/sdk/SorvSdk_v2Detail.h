#pragma once
// Helpers shared by the public interface's files (not for other users).

#include <memory>
#include <string>

#include "login/protocol/SorvErrInfo.h"

namespace sorvel {
class SorvSdk;
}

namespace sorvel::sdk_v2_detail {

// The library's stores keep their writes from its start and from each request until it settles.
void holdStores();
// Ends the hold, committing what it kept.
void releaseStores();
// On the run queue: settled once no login is under way.
void settleStores(SorvSdk& sdk);
// Once a callback was heard: settles on the run queue behind what is queued there.
void settleStoresSoon();

inline std::string errText(const std::shared_ptr<SorvErrInfo>& e) {
  return e ? e->sErrorMsg().value_or("(null)") : "(null)";
}
inline unsigned errCode(const std::shared_ptr<SorvErrInfo>& e) { return e ? e->wErrorCode() : 0; }

}  // namespace sorvel::sdk_v2_detail
