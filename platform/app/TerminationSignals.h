#pragma once
// SIGTERM, SIGINT and SIGHUP (the terminal gone) end the app the ordinary way: the first one
// terminates the application on the main queue (Application::terminate, with the exit status 128 +
// the signal's number), so its ending runs as for any other end, within its bound (boundTheEnd,
// started as the signal is read). Any second one, of any of them, ends the process at once (the
// system's default). SIGPIPE does not end the process: a write to a reader that went fails instead.

namespace platform {

// Installs the handlers (once; later calls do nothing). applicationMain calls it.
void watchTerminationSignals();

// Catches SIGPIPE, so a write to a pipe or socket whose reader went fails with EPIPE instead of
// killing the process. The program's main calls it first; watchTerminationSignals too.
void catchBrokenPipe();

}  // namespace platform
