#pragma once
// What the program prints on standard output goes through here. A write that fails (its reader
// gone, the disk full) is said once on standard error with the system's reason, and the program
// goes on without its output; exitProcess then ends with kOutputLostStatus instead of 0. A closed
// output never kills the process: SIGPIPE is caught (watchTerminationSignals), so the write fails
// instead.

#include <string_view>

namespace platform {

inline constexpr int kOutputLostStatus = 1;

// Writes `text` whole to standard output (no buffer of ours: what returned is written). Any thread.
void printOut(std::string_view text);

// True once a write to standard output has failed.
bool standardOutputLost();

}  // namespace platform
