#pragma once
// The headers most files of the tree parse (about half of a library file's compile time went to them):
// the standard headers in wide use and the platform's value types (property lists, keyed archives, JSON),
// which most libraries include. The libraries share one precompiled copy (kuile_pch), the test programs
// another that adds GoogleTest (tests/support/TestPch.h). Other project headers stay out, so a change to
// one rebuilds only the files that include it.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/Json.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PlistValue.h"
