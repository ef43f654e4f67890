#pragma once
// Included by exactly one file of each test program (the test main, the second app's main): it
// defines the sanitizer's hook.
// Leaks LeakSanitizer may report from libraries, never from our code: OpenSSL keeps per-thread state
// for the queue threads that touch it, and a thread still running when the process ends leaves it
// behind (our own OpenSSL objects are held by owning wrappers); the C library's record of a thread's
// thread-local destructors, when that thread (a queue's worker with no room to wait) is still ending
// as the process ends; GTK, fontconfig and WebKit keep process-lifetime allocations they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:__cxa_thread_atexit_impl\n"
         "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2\n"
         "leak:libgobject-2\nleak:libgio-2\nleak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libharfbuzz\n"
         "leak:libatk\nleak:libatspi\nleak:libdbus\nleak:libsoup\nleak:libX11\nleak:libepoxy\nleak:libEGL\n"
         "leak:libGLX\nleak:libgbm\nleak:libgdk_pixbuf\nleak:libfreetype\nleak:libgstreamer\nleak:libLLVM\n"
         "leak:libmesa\nleak:libgallium\nleak:libwpe\n";
}
