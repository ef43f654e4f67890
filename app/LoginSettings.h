#pragma once
// The app's login settings handed to the login library: the server's public key, the fallback
// pair, the HTTP and transfer ports and, with a login server set, where the diagnostic log goes
// (before the first interface object, which agrees the share key when it is made), and one login
// server in place of the library's lists. Each value is read by the library's own reader (its host
// field, the key agreement, its reading of a point); what the library refuses is answered, never
// replaced by the library's own value, which would send the sign-in elsewhere or seal it for another
// key: kuile's start applies them and stops on a refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings/SettingForms.h"
#include "platform/settings/Settings.h"

struct AppSettings;
class LoginHelper;

struct LoginSettingRefusal {
  platform::SettingName name;
  std::string why;  // the library's reason, as a refusal names it
};

// KUILE_LOGIN_SERVER's form, "host:port" with a port from 1 to 65535 (an IPv6 host in brackets);
// none otherwise.
std::optional<std::pair<platform::forms::HostName, uint16_t>> parseLoginServer(const std::string& text);
// What the login library refuses of the login server (its host field, what an HTTP sign-in can post
// to), asked before the server is handed over; none when it takes it or none is set.
std::optional<LoginSettingRefusal> loginServerRefusal(const AppSettings& settings);

// Server key, fallback pair, ports, and the diagnostic log's server: the login server's address
// at the HTTP port, where the library's HTTP sign-ins post, when one is set (else the library's
// own). Answers what was refused; the library's settings are left as they were then.
std::vector<LoginSettingRefusal> applyLoginKeySettings(const AppSettings& settings);
// KUILE_LOGIN_SERVER, once `helper` exists; false when the library refuses it (nothing changes).
[[nodiscard]] bool applyLoginServer(const AppSettings& settings, LoginHelper& helper);

// kuile's start: the environment's login settings applied, and each one the library refuses named
// as a problem that stops the program (platform::refusedSetting).
std::vector<platform::SettingProblem> applyLoginSettingsAtStart();
