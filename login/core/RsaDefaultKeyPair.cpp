#include "login/core/RsaDefaultKeyPair.h"

#include <mutex>

namespace sorvel {
namespace {

// Not a secret of this device: every peer of quick login ships the same pair.
constexpr char kBuiltInPrivateKeyPem[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXQIBAAKBgQDLvWMW8hNhHwBzEJQneUnXjS/UIC6pGEMM0H8IpHSfVPkk92iX\n"
    "os6DfXCnWTlIvwoD6OmB4nwLfZXVi6AW1Kb9fi7c8Z1B5U8mPprwmAVCxwTtlE8U\n"
    "1hIR+kniGFcqRPqyXSsvU4W7tOk5G0p0Ruq91/pyoc/V4J84WsQnJ1YXDQIDAQAB\n"
    "AoGAJvvqBe3z/1VrRJkbgCIZGwGM8U3nH7vguIb8h67QEdy0f3pHrRwd39MUxzCv\n"
    "YVgMlorug0fO7HPvQ5kf3L575RWmwQ0DTkyPFxy0CRsdTBHO7TtshEof6FyX0eHS\n"
    "d+PiK/Ztb3i2XcqoKLgLJNruSkxiyyQObDIePtXpsa4uHpECQQD2LtH5fm02WtQ7\n"
    "KsyDJ2NWfXjkF+JiAmbnUhPJ1YpPRiZPpIURaovVu7a4s+R02MINRepwEA+LGUIT\n"
    "9FgHKLQDAkEA091IYZ2+ERRrQAvTvyhcuOYzEYRe0l96zbe8JRkl/s8W3EHeo6ab\n"
    "4qY2rvEaWmBE50NxwvzulK1iOeYcNs0DrwJBALAOA7O9KjU495XooaEZxfzQdmgI\n"
    "fKlCtnyvQd+RivvuWu+R5Gf0HlSXjbDBVZwKd5wuZ94EXllHku3aTCmyfikCQQCQ\n"
    "faIXsRUnYN2kWGyZOlXCZHz/vV9N6oA+PMi8JGKdXW8h2GqXAdHeya0Rsq1eZbmY\n"
    "X47+hLHSBE2xXxZu6XNRAkB9d3MAkvPkPljVnDoNjpj8QQ4N9dUh6O/qCyu1+1fr\n"
    "OytEHKIPmDKRoFXvuyu0FCh7d+gXJJGHw/SnD/FsgH4k\n"
    "-----END RSA PRIVATE KEY-----\n";

constexpr char kBuiltInPublicKeyBase64[] =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDLvWMW8hNhHwBzEJQneUnXjS/UIC6pGEMM0H8IpHSfVPkk92iX"
    "os6DfXCnWTlIvwoD6OmB4nwLfZXVi6AW1Kb9fi7c8Z1B5U8mPprwmAVCxwTtlE8U1hIR+kniGFcqRPqyXSsvU4W7"
    "tOk5G0p0Ruq91/pyoc/V4J84WsQnJ1YXDQIDAQAB";

std::mutex gMutex;
std::optional<RsaDefaultKeyPair> gCurrent;

}  // namespace

const RsaDefaultKeyPair& RsaDefaultKeyPair::builtIn() {
  static const RsaDefaultKeyPair pair{kBuiltInPrivateKeyPem, kBuiltInPublicKeyBase64};
  return pair;
}

RsaDefaultKeyPair RsaDefaultKeyPair::current() {
  std::lock_guard lock(gMutex);
  return gCurrent ? *gCurrent : builtIn();
}

void RsaDefaultKeyPair::setCurrent(std::optional<RsaDefaultKeyPair> pair) {
  std::lock_guard lock(gMutex);
  gCurrent = std::move(pair);
}

}  // namespace sorvel
