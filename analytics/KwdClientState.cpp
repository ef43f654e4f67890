/*
 * Holds a separate, never destroyed state object for each build; reset takes the page lock and the
 * path lock in turn, never together.
 */
#include "analytics/KwdClientState.h"

void KwdClientState::reset() {
  sessions.reset();
  timings.clear();
  {
    std::lock_guard guard(pageMutex);
    pages.clear();
  }
  std::lock_guard guard(pathMutex);
  waiting.clear();
}

KwdClientState& KwdFullClientState() {
  static auto* state = new KwdClientState();
  return *state;
}

KwdClientState& Kwd4YdzClientState() {
  static auto* state = new KwdClientState();
  return *state;
}
