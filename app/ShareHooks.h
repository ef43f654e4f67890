#pragma once
// Binds the share targets to the messenger bridge, the open-platform client and the chat bridge:
// each connected target gets a share handler (a news item to its bridge) and a URL handler (the
// bridge takes back the answers the other app opens this app with).

struct AppHooks;

void installShareHooks(AppHooks& hooks);
