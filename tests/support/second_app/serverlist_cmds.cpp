// Server-list commands of the second app: a fresh process that loads the list files of its home
// (KUILE_HOME), so tests see what a restarted app reads back.
//
//   serverlist-print <state 1|2> <type 0|1>        prints "slot<i>=<host>:<port>:<timeout>" for the
//                                                  five slots of that list, then "index=<n>"
//   serverlist-record <state 1|2> <type 0|1> <ip> <port> [<next ip> <next port>]
//                                                  records a reply in that list; prints "ok=<0|1>"
// The random source is seeded with 1 and the carrier is "Unknown". Exit status: 0, 2 for usage.

#include <cstdio>
#include <random>
#include <string>

#include "login/core/SorvLog.h"
#include "login/transport/RemortServerList.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

std::unique_ptr<sorvel::RemortServerList> makeList(int state) {
  sorvel::sorvel_innerlog_ctl = 0;
  auto engine = std::make_shared<std::mt19937>(1);
  sorvel::RemortServerList::Sources sources;
  sources.random = [engine] { return static_cast<uint32_t>((*engine)()); };
  sources.netState = [state] { return state; };
  sources.carrier = "Unknown";
  return std::make_unique<sorvel::RemortServerList>(sources);
}

sorvel::TryServerSet listOf(const sorvel::RemortServerList& list, int state, int type) {
  if (type == 0) return state == 2 ? list.stServerSetForWifi() : list.stServerSetFor3G();
  return state == 2 ? list.stServerSetForWifiHttp() : list.stServerSetFor3GHttp();
}

int print(const Args& args) {
  if (args.size() != 2) return 2;
  const int state = std::stoi(args[0]);
  const int type = std::stoi(args[1]);
  auto list = makeList(state);
  const auto set = listOf(*list, state, type);
  for (std::size_t i = 0; i < set.astHostList.size(); ++i) {
    const auto& h = set.astHostList[i];
    std::printf("slot%zu=%s:%u:%u\n", i, h.acHostName.c_str(), static_cast<unsigned>(h.wPort),
                static_cast<unsigned>(h.wTimeout));
  }
  std::printf("index=%u\n", static_cast<unsigned>(set.wNextHostIndex));
  return 0;
}

int record(const Args& args) {
  if (args.size() != 4 && args.size() != 6) return 2;
  const int state = std::stoi(args[0]);
  const int type = std::stoi(args[1]);
  auto list = makeList(state);
  list->setWHostType(state);
  std::optional<std::string> next;
  uint16_t port2 = 0;
  if (args.size() == 6) {
    next = args[4];
    port2 = static_cast<uint16_t>(std::stoi(args[5]));
  }
  const bool ok = list->setNextIP(args[2], static_cast<uint16_t>(std::stoi(args[3])), next, port2, type);
  std::printf("ok=%d\n", ok ? 1 : 0);
  return 0;
}

KUILE_SECOND_APP_COMMAND("serverlist-print", print);
KUILE_SECOND_APP_COMMAND("serverlist-record", record);

}  // namespace
}  // namespace kuile::second_app
