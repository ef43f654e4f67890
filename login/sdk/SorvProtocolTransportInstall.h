#pragma once
// Connects the protocol engine (login_protocol, below this library) to the transport here: the
// network adapter, the server list and the diagnostic log's day upload. The main login object calls
// it when it starts; tests call it with their own server list.

#include <memory>

namespace sorvel {

class RemortServerList;

// nullptr: the process-wide server list (the platform information's `stServerinfo`).
void installSorvProtocolTransport(std::shared_ptr<RemortServerList> serverList = nullptr);

}  // namespace sorvel
