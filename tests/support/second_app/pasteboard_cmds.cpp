// Pasteboard commands of the second app. <name> "-" is the general pasteboard.
//   pb-set <name> <type> <hex> [transient]  creates a named pasteboard when missing and marks it
//                                           persistent, unless "transient"
//   pb-get <name> <type>                    prints the data as hex
//   pb-types <name>                         prints the types, one a line
//   pb-remove <name>
//   pb-hammer <name> <type> <count>         sets "<type>:<i>" for i = 0..count-1, one set at a time
// Exit status: 0 success, 1 no such pasteboard, 2 usage, 3 no data of that type or a failed set.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/pasteboard/Pasteboard.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

std::shared_ptr<platform::Pasteboard> board(const std::string& name, bool create) {
  if (name == "-") return platform::Pasteboard::generalPasteboard();
  return platform::Pasteboard::pasteboardWithName(name, create);
}

int pbSet(const Args& args) {
  if (args.size() < 3 || args.size() > 4 || (args.size() == 4 && args[3] != "transient")) return 2;
  const auto data = fromHex(args[2]);
  if (data.size() * 2 != args[2].size()) return 2;
  auto pb = board(args[0], true);
  if (!pb) return 1;
  if (args.size() == 3 && !pb->setPersistent(true)) return 3;
  return pb->setData(data, args[1]) ? 0 : 3;
}

int pbGet(const Args& args) {
  if (args.size() != 2) return 2;
  auto pb = board(args[0], false);
  if (!pb) return 1;
  auto data = pb->dataForPasteboardType(args[1]);
  if (!data) return 3;
  std::printf("%s\n", toHex(*data).c_str());
  return 0;
}

int pbTypes(const Args& args) {
  if (args.size() != 1) return 2;
  auto pb = board(args[0], false);
  if (!pb) return 1;
  for (const auto& t : pb->pasteboardTypes()) std::printf("%s\n", t.c_str());
  return 0;
}

int pbRemove(const Args& args) {
  if (args.size() != 1) return 2;
  return platform::Pasteboard::removePasteboardWithName(args[0]) ? 0 : 1;
}

int pbHammer(const Args& args) {
  if (args.size() != 3) return 2;
  const int count = std::atoi(args[2].c_str());
  auto pb = board(args[0], false);
  if (!pb) return 1;
  for (int i = 0; i < count; ++i) {
    if (!pb->setString(args[1] + ":" + std::to_string(i), args[1])) return 3;
  }
  return 0;
}

}  // namespace

KUILE_SECOND_APP_COMMAND("pb-set", pbSet);
KUILE_SECOND_APP_COMMAND("pb-get", pbGet);
KUILE_SECOND_APP_COMMAND("pb-types", pbTypes);
KUILE_SECOND_APP_COMMAND("pb-remove", pbRemove);
KUILE_SECOND_APP_COMMAND("pb-hammer", pbHammer);

}  // namespace kuile::second_app
