#pragma once
// The app's login settings handed to the login library: the server's public key, the fallback
// pair and the HTTP port (before the first interface object, which agrees the share key when it is
// made), and one login server in place of the library's lists. Each setting is checked for form;
// one that is malformed is logged and the library keeps its own value.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct AppSettings;
class LoginHelper;

// "host:port" with a port from 1 to 65535; none otherwise.
std::optional<std::pair<std::string, uint16_t>> parseLoginServer(const std::string& text);

// Server key, fallback pair and HTTP port. Answers the names of the settings it refused.
std::vector<std::string> applyLoginKeySettings(const AppSettings& settings);
// KUILE_LOGIN_SERVER, once `helper` exists.
void applyLoginServer(const AppSettings& settings, LoginHelper& helper);
