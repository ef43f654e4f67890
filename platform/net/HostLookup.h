#pragma once
// IPv4 host lookup with a bounded wait. The system resolver cannot be interrupted safely, so the
// lookup runs on a helper thread of its own; a caller whose limit runs out gets nothing at once
// and the late answer is dropped when it comes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// The first IPv4 address of `host` (network byte order), or nullopt when the lookup fails or does
// not finish within `limit`.
std::optional<uint32_t> lookupIPv4(const std::string& host, std::chrono::milliseconds limit);

// What tests put in place of the system resolver (it runs on the helper thread, like the real
// one); nullopt restores getaddrinfo.
using HostResolver = std::function<std::optional<uint32_t>(const std::string& host)>;
void setHostResolverForTesting(std::optional<HostResolver> resolver);

}  // namespace platform
