#pragma once
// The check that everything the app and the tests leave in a home or data folder is owner-only
// (the app's files hold accounts, tickets and keys). TempHome runs it on its home, shared folder and other
// apps' homes before removing them (a test that makes a wider file there on purpose removes or
// narrows it before it ends), the test main on the process's own folders.

#include <filesystem>
#include <string>
#include <vector>

namespace kuile::test {

// Every file and folder under `root` (not `root` itself) that anyone but its owner may read, write
// or enter, as "path (mode)"; links are not followed.
std::vector<std::string> notOwnerOnly(const std::filesystem::path& root);

}  // namespace kuile::test
