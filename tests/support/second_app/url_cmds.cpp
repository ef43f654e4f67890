// App-URL commands of the second app, which plays any app of the machine by bundle identifier.
//   url-register <bundle-id> <scheme>...   registers the schemes for that app
//   url-can-open <url>                     exit 0 when some app handles the URL, 1 when none does
//   url-open <source-bundle-id> <url>      opens the URL in the app that handles its scheme
//   url-wait <bundle-id> <timeout-ms>      waits for URLs opened in that app; prints each as
//                                          "<url> <source or ->" on a line of its own
// Exit status: 0 success, 1 refused (no handler, nothing came), 2 usage.

#include <cstdio>
#include <string>

#include "platform/urls/AppUrls.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

int urlRegister(const Args& args) {
  if (args.size() < 2) return 2;
  return registerApp(args[0], Args(args.begin() + 1, args.end())) ? 0 : 1;
}

int urlCanOpen(const Args& args) {
  if (args.size() != 1) return 2;
  auto url = platform::Url::parse(args[0]);
  if (!url) return 2;
  return platform::AppUrls::canOpenURL(*url) ? 0 : 1;
}

int urlOpen(const Args& args) {
  if (args.size() != 2) return 2;
  auto url = platform::Url::parse(args[1]);
  if (!url) return 2;
  return platform::AppUrls::openURL(*url, args[0]) ? 0 : 1;
}

int urlWait(const Args& args) {
  if (args.size() != 2) return 2;
  const auto timeout = millisecondsArg(args[1]);
  if (!timeout) return fail(2, "the timeout '" + args[1] + "' is not a number of milliseconds");
  const auto got = platform::AppUrls::waitForInbox(args[0], *timeout);
  for (const auto& m : got)
    std::printf("%s %s\n", m.url.c_str(), m.sourceApplication ? m.sourceApplication->c_str() : "-");
  return got.empty() ? 1 : 0;
}

}  // namespace

KUILE_SECOND_APP_COMMAND("url-register", urlRegister);
KUILE_SECOND_APP_COMMAND("url-can-open", urlCanOpen);
KUILE_SECOND_APP_COMMAND("url-open", urlOpen);
KUILE_SECOND_APP_COMMAND("url-wait", urlWait);

}  // namespace kuile::second_app
