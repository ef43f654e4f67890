#pragma once
// The login library's own start: the platform information, and the hooks of the layers below that
// reach this one (the message table's language, record 0x165's texts). Runs once per process, from
// the first engine, pool or whoever starts the library first; later calls do nothing.

#include <cstdint>

namespace sorvel {

void SorvStartProtocolLibrary();

// The message table's language: the language id the app set in the platform information (1033
// English, 1028 traditional Chinese; 0, none set, and any other id give simplified Chinese). The
// machine's locale plays no part: what the library shows a person is in the app's language.
int32_t SorvLibraryLanguage();

}  // namespace sorvel
