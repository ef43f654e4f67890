#pragma once
// SIGTERM and SIGINT end the app the ordinary way: the first one terminates the application on the
// main queue (Application::terminate, with the exit status 128 + the signal's number), so its
// ending runs as for any other end. Any second one, of either kind, should that ending hang, ends
// the process at once (the system's default).

namespace platform {

// Installs the handlers (once; later calls do nothing). applicationMain calls it.
void watchTerminationSignals();

}  // namespace platform
