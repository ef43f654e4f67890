#pragma once
// What a test may ask of a queue beyond what its users need.

#include <cstddef>

#include "platform/dispatch/Dispatch.h"

namespace platform {

// How many syncs onto `queue` have posted their work and wait for it to run: so a test can tell
// that a sync is waiting behind work it holds back, without sleeping.
std::size_t waitingSyncsForTesting(const DispatchQueue& queue);

}  // namespace platform
