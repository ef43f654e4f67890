#pragma once
// What the program checks before the app starts: everything it writes from then on is owner-only
// (also the files libraries make on their own, such as the desktop engine's data), and its home and
// shared folder exist and take files.

#include <optional>
#include <string>
#include <vector>

// Sets the process's file-creation mask to owner-only, makes the home and the shared folder when
// missing and tries a file in each, and in each of the home's own folders that is there. None when
// the app can start; else what is wrong, for the person who started it. `notes` gets what the person
// should know though the app starts (an environment variable passed over, and the folder used).
std::optional<std::string> prepareAppFolders(std::vector<std::string>& notes);
