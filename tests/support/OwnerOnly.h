#pragma once
// The check that everything the app and the tests leave in a home or data folder is owner-only
// (the app's files hold accounts, tickets and keys). In the end-to-end test programs, TempHome runs it on its
// home, shared folder and other apps' homes before removing them (a test that makes a wider file there on purpose
// removes or narrows it before it ends), the test main on the process's own folders.

#include <filesystem>
#include <string>
#include <vector>

namespace kuile::test {

// Whether TempHome and the test main check: on in the end-to-end test programs (those that run the
// app and its peers as a person would), which the test main turns on by its program's name. Unit
// tests build broken homes on purpose (a file where a folder belongs, a folder made by hand).
bool ownerOnlyChecks();
void setOwnerOnlyChecks(bool on);

// Every file and folder under `root` (not `root` itself) that anyone but its owner may read, write
// or enter, as "path (mode)"; links are not followed.
std::vector<std::string> notOwnerOnly(const std::filesystem::path& root);

}  // namespace kuile::test
