#pragma once
// Process-wide recursive locks found by name, for code in different libraries that guards one
// shared resource (a database file two clients write) without either owning the other.

#include <memory>
#include <mutex>
#include <string_view>

namespace platform {

// The lock of that name, made on first use and kept for the life of the process: every caller
// that names it gets the same mutex.
std::shared_ptr<std::recursive_mutex> namedRecursiveLock(std::string_view name);

}  // namespace platform
