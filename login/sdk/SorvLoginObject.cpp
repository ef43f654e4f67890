/*
 * Finds the main login object and its run queue behind either form of `SorvLoginObject`, and runs
 * a body on that queue while the caller waits for its result.
 */
#include "login/sdk/SorvLoginObject.h"

#include <string>

#include "login/core/SorvLog.h"
#include "login/sdk/SorvSdk.h"
#include "login/sdk/SorvSdk_v2.h"
#include "platform/dispatch/Dispatch.h"

namespace sorvel {

// Pass an empty `holder`: when the interface object is gone, whatever it holds is returned. A
// pointer reached through an interface object is good only while `holder` lives; for a raw one
// `holder` stays untouched.
SorvSdk* SorvMainObjectOf(const SorvLoginObject& object, std::shared_ptr<SorvSdk>& holder) {
  if (const auto* raw = std::get_if<SorvSdk*>(&object)) return *raw;
  if (auto api = std::get<std::weak_ptr<SorvSdk_v2>>(object).lock()) holder = api->globalSorvelSdk();
  return holder.get();
}

std::shared_ptr<platform::DispatchQueue> SorvLoginQueueOf(const SorvLoginObject& object) {
  if (const auto* raw = std::get_if<SorvSdk*>(&object)) return *raw ? (*raw)->sdkDispatchQueue() : nullptr;
  if (auto api = std::get<std::weak_ptr<SorvSdk_v2>>(object).lock()) return api->runQueue();
  return nullptr;
}

int32_t SorvRunOnLoginQueue(const SorvLoginObject& object, const std::function<int32_t()>& body, int32_t refused,
                            const char* what) {
  const auto queue = SorvLoginQueueOf(object);
  // The body also runs in place when the interface object is gone, so it must itself cope with
  // finding no main object.
  if (!queue || queue->isCurrent()) return body();
  int32_t code = refused;
  const auto result = queue->sync([&] { code = body(); });
  if (result != platform::SyncResult::Ok) {
    SORV_LOG(1, "%s not run: %s", what, std::string(platform::describe(result)).c_str());
    return refused;
  }
  return code;
}

}  // namespace sorvel
