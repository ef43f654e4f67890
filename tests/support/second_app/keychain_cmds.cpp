// Keychain commands of the second app. Attributes are given as name=hex (the names of
// platform/keychain/Keychain.h, e.g. service=6b63 valueData=00ff), so binary values cross unchanged.
//   kc-add <attr=hex>...                      prints the status; exit 0 on success
//   kc-get <attr=hex>...                      prints the item as sorted name=hex lines
//   kc-update <query attr=hex>... -- <changes attr=hex>...
//   kc-delete <attr=hex>...
// Exit status: 0 success, 1 item not found, 2 usage, 3 any other status.

#include <algorithm>
#include <cstdio>

#include "platform/keychain/Keychain.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

bool parseAttributes(Args::const_iterator begin, Args::const_iterator end, platform::KeychainItem* out) {
  for (auto it = begin; it != end; ++it) {
    const auto eq = it->find('=');
    if (eq == std::string::npos || eq == 0) return false;
    const std::string hex = it->substr(eq + 1);
    auto bytes = fromHex(hex);
    if (bytes.size() * 2 != hex.size()) return false;
    (*out)[it->substr(0, eq)] = std::move(bytes);
  }
  return true;
}

int finish(platform::KeychainStatus status) {
  std::printf("%s\n", platform::keychainStatusName(status));
  switch (status) {
    case platform::KeychainStatus::Success: return 0;
    case platform::KeychainStatus::ItemNotFound: return 1;
    default: return 3;
  }
}

int kcAdd(const Args& args) {
  platform::KeychainItem item;
  if (!parseAttributes(args.begin(), args.end(), &item)) return 2;
  return finish(platform::Keychain::add(item));
}

int kcGet(const Args& args) {
  platform::KeychainItem query, found;
  if (!parseAttributes(args.begin(), args.end(), &query)) return 2;
  const auto status = platform::Keychain::load(query, &found);
  if (status != platform::KeychainStatus::Success) return finish(status);
  for (const auto& [name, value] : found) std::printf("%s=%s\n", name.c_str(), toHex(value).c_str());
  return 0;
}

int kcUpdate(const Args& args) {
  const auto sep = std::find(args.begin(), args.end(), "--");
  if (sep == args.end()) return 2;
  platform::KeychainItem query, changes;
  if (!parseAttributes(args.begin(), sep, &query) || !parseAttributes(sep + 1, args.end(), &changes)) return 2;
  return finish(platform::Keychain::update(query, changes));
}

int kcDelete(const Args& args) {
  platform::KeychainItem query;
  if (!parseAttributes(args.begin(), args.end(), &query)) return 2;
  return finish(platform::Keychain::remove(query));
}

}  // namespace

KUILE_SECOND_APP_COMMAND("kc-add", kcAdd);
KUILE_SECOND_APP_COMMAND("kc-get", kcGet);
KUILE_SECOND_APP_COMMAND("kc-update", kcUpdate);
KUILE_SECOND_APP_COMMAND("kc-delete", kcDelete);

}  // namespace kuile::second_app
