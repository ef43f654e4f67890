#pragma once
// Binds the share targets to the messenger bridge, the open-platform client and the chat bridge:
// each connected target gets a share handler (a news item to its bridge) and a URL handler (the
// bridge takes back the answers the other app opens this app with).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct AppHooks;

void installShareHooks(AppHooks& hooks);

// Shares waiting in line behind one handed to another app, until that app answers it (or the wait
// for its answer runs out): their result, an alert among them, is still to come. Main thread.
std::size_t sharesWaitingInLine();

// A share handed to another app whose answer has not come back yet (nor the wait for it, 30 s, run
// out): its result, an alert among them, is still to come. Main thread.
bool shareAwaitingAnswer();

// A picture the chat app takes as a thumbnail: a picture within the record's limit as it is, a
// larger one scaled down and stored as JPEG, anything that is not a picture left out (the record
// refuses it, and the share would fail for it).
std::optional<std::vector<uint8_t>> chatThumbnail(const std::optional<std::vector<uint8_t>>& bytes);
