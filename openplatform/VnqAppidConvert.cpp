/*
 * Converts an app id between its decimal and "Jy" forms, using the pair table where it has an
 * entry and the same 32-bit number in both forms where it has none. The wrapper methods lock one
 * shared converter, so a getter returns the last conversion made through any wrapper object.
 */
#include "openplatform/VnqAppidConvert.h"

#include <cstdio>
#include <cstring>

namespace openplatform {
namespace {

const uint32_t arAppIdTable[][2] = {
#include "openplatform/AppIdTable.inc"
};

// The process-wide instance and the lock every wrapper takes around it.
CVnqAppidConvert ac;
std::mutex acMutex;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const uint32_t (*CVnqAppidConvert::GetAppIdTable())[2] { return arAppIdTable; }

int CVnqAppidConvert::IsConnectionAppId(const char* appId) {
  if (!appId) return 0;
  std::size_t n = 0;
  for (; appId[n]; ++n) {
    // The eleventh character is refused, which keeps the value well inside the 64 bits used for
    // parsing.
    if (n >= 10 || appId[n] < '0' || appId[n] > '9') return 0;
  }
  return 1;
}

int CVnqAppidConvert::IsRUzAppId(const char* appId) {
  if (!appId || appId[0] != 'J' || appId[1] != 'y') return 0;
  for (int i = 2; i < 10; ++i) {
    if (hexDigit(appId[i]) < 0) return 0;  // also stops at the end of a short text
  }
  return appId[10] == '\0' ? 1 : 0;
}

int CVnqAppidConvert::InitWithAppId(const char* appId) {
  // Cleared first, so a failed conversion leaves empty buffers, which the wrapper getters turn
  // into nullopt.
  std::memset(connectionAppId_, 0, sizeof connectionAppId_);
  std::memset(ruzAppId_, 0, sizeof ruzAppId_);
  uint32_t p = 0, m = 0;
  if (IsConnectionAppId(appId)) {
    uint64_t value = 0;
    for (const char* c = appId; *c; ++c) value = value * 10 + static_cast<uint64_t>(*c - '0');
    // Ten digits can exceed 32 bits; such an id has no messenger form and would wrap silently.
    if (value > 0xFFFFFFFFu) return 0;
    p = static_cast<uint32_t>(value);
    m = p;
    // The first matching row wins. Without one, m stays equal to p: 100393032 would become
    // "Jy05FBE048".
    for (auto* e = arAppIdTable; e[0][0] != 0 || e[0][1] != 0; ++e) {
      if (e[0][1] == p) {
        m = e[0][0];
        break;
      }
    }
  } else if (IsRUzAppId(appId)) {
    for (int i = 2; i < 10; ++i) m = (m << 4) | static_cast<uint32_t>(hexDigit(appId[i]));
    p = m;
    for (auto* e = arAppIdTable; e[0][0] != 0 || e[0][1] != 0; ++e) {
      if (e[0][0] == m) {
        p = e[0][1];
        break;
      }
    }
  } else {
    return 0;
  }
  std::snprintf(connectionAppId_, sizeof connectionAppId_, "%u", p);
  // Eight padded digits in upper case, so "Jy05fbe048" is returned as "Jy05FBE048".
  std::snprintf(ruzAppId_, sizeof ruzAppId_, "Jy%08X", m);
  return 1;
}

bool VnqAppidConvert::InitWithAppId(const std::optional<std::string>& appId) {
  std::lock_guard lock(acMutex);
  // An embedded zero byte would cut the text short at c_str() and let its prefix pass as an id.
  // Passing nullptr clears the previous result.
  if (!appId || appId->find('\0') != std::string::npos) {
    ac.InitWithAppId(nullptr);
    return false;
  }
  return ac.InitWithAppId(appId->c_str()) == 1;
}

std::optional<std::string> VnqAppidConvert::GetConnectionAppId() const {
  std::lock_guard lock(acMutex);
  if (!ac.connectionAppId()[0]) return std::nullopt;
  return std::string(ac.connectionAppId());
}

std::optional<std::string> VnqAppidConvert::GetRUzAppId() const {
  std::lock_guard lock(acMutex);
  if (!ac.ruzAppId()[0]) return std::nullopt;
  return std::string(ac.ruzAppId());
}

}  // namespace openplatform
