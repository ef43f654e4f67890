#pragma once
// Name lookups made very slow, for tests of what must never wait for one: a cancel, a client that
// goes, the app's end. A test-only library put in front of the C library (tests/peers/slow_lookup)
// makes getaddrinfo of every host that is not an address sleep far longer than any such test waits,
// and then fail; it never asks the network.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempHome.h"

namespace kuile::test {

// How long a slow lookup takes: far beyond every bound of the tests that use it.
inline constexpr std::chrono::seconds kSlowLookup{300};

// The environment of a program whose lookups are slow. `log`, when given: a file that each lookup
// appends its host to, as a line, when it begins.
ProcessEnv slowLookupEnv(const std::filesystem::path& log = {});

// The environment of a program whose lookups of names fail at once, each logged to `log`: which
// names a program looks up, with no answer from the network.
ProcessEnv failingLookupEnv(const std::filesystem::path& log);

// The hosts whose lookup has begun, in order, as `log` names them.
std::vector<std::string> lookupsBegun(const std::filesystem::path& log);

// For a test that must run with slow lookups. In the test's own process: runs that test again in a
// child process of this program with slow lookups, fails the test unless it passes there within
// `limit` (its process's end included), and returns false. In the child: true, and the test goes on.
bool runsWithSlowLookups(std::chrono::seconds limit = std::chrono::seconds(90));

// In that child: waits (bounded) until `n` lookups of the process have begun.
bool waitForLookupsBegun(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kuile::test
