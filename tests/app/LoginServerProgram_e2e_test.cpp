// The test login server as a person starts it for signing in by hand (scripts/login-server): the
// lines it prints first name its accounts and what a sign-in asks of them, and the end of its input
// ends it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/peers/ChildProcess.h"

namespace {
using namespace std::chrono_literals;
using kuile::test::ChildProcess;

TEST(LoginServerProgramE2E, NamesAPictureCodeOnlyWhereASignInAsksForThePicture) {
  struct Case {
    std::vector<std::string> args;
    std::string accountLine;  // the whole line naming the account
  };
  for (const Case& c : {
           Case{{}, "  account 10001 password kuile-pass picture code 4821"},
           Case{{"--no-picture"}, "  account 10001 password kuile-pass"},
           Case{{"--account", "20001:pw-2:5678"}, "  account 20001 password pw-2 picture code 5678"},
           Case{{"--account", "20001:pw-2:5678", "--no-picture"}, "  account 20001 password pw-2"},
       }) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("kuile_login_server" + shown);
    std::vector<std::string> argv{KUILE_LOGIN_SERVER_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess server(argv);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForLine("KUILE_LOGIN_SERVER=127.0.0.1:", 60s)) << server.output();
    server.closeInput();
    EXPECT_EQ(server.wait(30s), 0) << server.output();
    const std::string& out = server.output();
    EXPECT_NE(out.find("\n" + c.accountLine + "\n"), std::string::npos) << out;
  }
}

}  // namespace
