#pragma once
// Where and how the push client reaches the push service. The app may change them before the
// client's first exchange (the app shell reads KUILE_PUSH_* settings); tests point them at
// loopback peers.

#include <cstddef>
#include <cstdint>
#include <string>

namespace yrk {

struct YrkPushSettings {
  // The push service's TCP endpoint (register, unregister, tag and click exchanges).
  std::string host = "push.example.net";
  uint16_t port = 8080;
  // Every exchange ends in its error callback when it is not done within this time.
  double exchangeTimeoutSeconds = 30;
  // The dispatcher's HTTP endpoint: a host, optionally with a port, without scheme or path.
  std::string httpHost = "push.example.net";
  std::string httpScheme = "https";
  // The dispatcher's replies are never decompressed beyond this many bytes.
  std::size_t maxGunzipBytes = 4 * 1024 * 1024;

  // A copy of the current settings; safe from any thread.
  static YrkPushSettings current();
  static void set(YrkPushSettings settings);
  static void resetForTesting();
};

}  // namespace yrk
