/*
 * Keeps one upload dispatcher in a resettable slot and builds it from the open-platform
 * descriptor; the upload behaviour itself is inherited.
 */
#include "analytics/Kwd4YdzDispatcher.h"

#include "platform/sync/SingletonSlot.h"

namespace {

platform::SingletonSlot<Kwd4YdzDispatcher> gDispatcher;

}  // namespace

Kwd4YdzDispatcher& Kwd4YdzDispatcher::getInstance() { return gDispatcher.get(); }

void Kwd4YdzDispatcher::resetForTesting() { gDispatcher.reset(); }

Kwd4YdzDispatcher::Kwd4YdzDispatcher() : KwdDispatcher(kKwd4YdzBuild) {}
