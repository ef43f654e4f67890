/*
 * Holds one process-wide hook table; a reset empties its slots in place.
 */
#include "app/AppHooks.h"

AppHooks& AppHooks::shared() {
  static AppHooks hooks;
  return hooks;
}

void AppHooks::resetForTesting() { shared() = AppHooks{}; }
