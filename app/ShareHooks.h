#pragma once
// Binds the share targets to the messenger bridge, the open-platform client and the chat bridge:
// each connected target gets a share handler (a news item to its bridge) and a URL handler (the
// bridge takes back the answers the other app opens this app with).

#include <cstdint>
#include <optional>
#include <vector>

struct AppHooks;

void installShareHooks(AppHooks& hooks);

// A picture the chat app takes as a thumbnail: a picture within the record's limit as it is, a
// larger one scaled down and stored as JPEG, anything that is not a picture left out (the record
// refuses it, and the share would fail for it).
std::optional<std::vector<uint8_t>> chatThumbnail(const std::optional<std::vector<uint8_t>>& bytes);
