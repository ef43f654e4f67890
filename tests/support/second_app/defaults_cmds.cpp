// User-defaults commands of the second app: app-group suites (shared with us) and the second
// app's own standard store (its own home).
//   suite-get <suite> <key>              prints the text value
//   suite-get-hex <suite> <key>          prints the bytes value as hex
//   suite-set <suite> <key> <text>       sets and synchronises
//   suite-set-hex <suite> <key> <hex>    sets bytes and synchronises
//   suite-remove <suite> <key>           removes and synchronises
//   suite-hammer <suite> <prefix> <count>
//                                        for i = 0..count-1 sets "<prefix><i>" = i and synchronises
//   defaults-get <key> / defaults-set <key> <text>   the standard store
// Exit status: 0 success, 1 no such value, 2 usage, 3 a failed synchronise.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/defaults/UserDefaults.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

using platform::UserDefaults;

int printText(UserDefaults& d, const std::string& key) {
  auto v = d.objectForKey(key);
  if (!v || !v->string()) return 1;
  std::printf("%s\n", v->string()->c_str());
  return 0;
}

int suiteGet(const Args& args) {
  if (args.size() != 2) return 2;
  auto d = UserDefaults::initWithSuiteName(args[0]);
  if (!d) return 2;
  return printText(*d, args[1]);
}

int suiteGetHex(const Args& args) {
  if (args.size() != 2) return 2;
  auto d = UserDefaults::initWithSuiteName(args[0]);
  if (!d) return 2;
  auto v = d->dataForKey(args[1]);
  if (!v) return 1;
  std::printf("%s\n", toHex(*v).c_str());
  return 0;
}

int suiteSet(const Args& args) {
  if (args.size() != 3) return 2;
  auto d = UserDefaults::initWithSuiteName(args[0]);
  if (!d) return 2;
  d->setObject(args[2], args[1]);
  return d->synchronize() ? 0 : 3;
}

int suiteSetHex(const Args& args) {
  if (args.size() != 3) return 2;
  const auto data = fromHex(args[2]);
  if (data.size() * 2 != args[2].size()) return 2;
  auto d = UserDefaults::initWithSuiteName(args[0]);
  if (!d) return 2;
  d->setObject(data, args[1]);
  return d->synchronize() ? 0 : 3;
}

int suiteRemove(const Args& args) {
  if (args.size() != 2) return 2;
  auto d = UserDefaults::initWithSuiteName(args[0]);
  if (!d) return 2;
  d->removeObjectForKey(args[1]);
  return d->synchronize() ? 0 : 3;
}

int suiteHammer(const Args& args) {
  if (args.size() != 3) return 2;
  const int count = std::atoi(args[2].c_str());
  auto d = UserDefaults::initWithSuiteName(args[0]);
  if (!d || count < 0) return 2;
  for (int i = 0; i < count; ++i) {
    d->setInteger(i, args[1] + std::to_string(i));
    if (!d->synchronize()) return 3;
  }
  return 0;
}

int defaultsGet(const Args& args) {
  if (args.size() != 1) return 2;
  return printText(UserDefaults::standardUserDefaults(), args[0]);
}

int defaultsSet(const Args& args) {
  if (args.size() != 2) return 2;
  auto& d = UserDefaults::standardUserDefaults();
  d.setObject(args[1], args[0]);
  return d.synchronize() ? 0 : 3;
}

}  // namespace

KUILE_SECOND_APP_COMMAND("suite-get", suiteGet);
KUILE_SECOND_APP_COMMAND("suite-get-hex", suiteGetHex);
KUILE_SECOND_APP_COMMAND("suite-set", suiteSet);
KUILE_SECOND_APP_COMMAND("suite-set-hex", suiteSetHex);
KUILE_SECOND_APP_COMMAND("suite-remove", suiteRemove);
KUILE_SECOND_APP_COMMAND("suite-hammer", suiteHammer);
KUILE_SECOND_APP_COMMAND("defaults-get", defaultsGet);
KUILE_SECOND_APP_COMMAND("defaults-set", defaultsSet);

}  // namespace kuile::second_app
