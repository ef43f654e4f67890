#pragma once
// What the program checks before the app starts: everything it writes from then on is owner-only
// (also the files libraries make on their own, such as the desktop engine's data), and its home and
// shared folder exist and take files.

#include <optional>
#include <string>

// Sets the process's file-creation mask to owner-only, makes the home and the shared folder when
// missing and tries a file in each. None when the app can start; else what is wrong, for the person
// who started it.
std::optional<std::string> prepareAppFolders();
