#pragma once
// The main thread (the process's first), where main-queue work runs, and a check for code that
// may run there alone (GTK and WebKit are not thread-safe).

namespace platform {

bool isMainThread();

// Writes "kuile: <what> called off the main thread" to standard error and aborts.
[[noreturn]] void mainThreadViolation(const char* what);

// The check, built where KUILE_THREAD_CHECKS is defined (the ci and tsan presets): ends the process
// when called off the main thread.
inline void requireMainThread([[maybe_unused]] const char* what) {
#ifdef KUILE_THREAD_CHECKS
  if (!isMainThread()) mainThreadViolation(what);
#endif
}

}  // namespace platform

// At the entry of a function for the main thread alone.
#define KUILE_MAIN_THREAD_ONLY() ::platform::requireMainThread(__PRETTY_FUNCTION__)
