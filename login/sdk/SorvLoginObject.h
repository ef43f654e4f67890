#pragma once
// The login object the transfer carrier and the side flows are given: the main login object itself
// (not owned; it outlives them) or a public interface object, whose main object is taken at each use.
// The main object's name and ticket stores change on its run queue only, so whoever reads them runs
// there, whichever of the two it was given.

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

namespace platform {
class DispatchQueue;
}

namespace sorvel {

class SorvSdk;
class SorvSdk_v2;

using SorvLoginObject = std::variant<SorvSdk*, std::weak_ptr<SorvSdk_v2>>;

// The main login object now, or none; `holder` keeps one reached through an interface object alive.
SorvSdk* SorvMainObjectOf(const SorvLoginObject& object, std::shared_ptr<SorvSdk>& holder);

// The run queue of the object's main login object; none when it has none or the interface is gone.
std::shared_ptr<platform::DispatchQueue> SorvLoginQueueOf(const SorvLoginObject& object);

// Runs `body` on that queue and gives its result: in place when already there or when there is no
// queue, else with `sync`. `refused` when the queue does not take it (logged with `what`).
int32_t SorvRunOnLoginQueue(const SorvLoginObject& object, const std::function<int32_t()>& body, int32_t refused,
                            const char* what);

}  // namespace sorvel
