// The test login server as a person starts it for signing in by hand (scripts/login-server): the
// lines it prints first name its accounts and what a sign-in asks of them, the end of its input
// ends it, and an option it cannot take is said with its value.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/peers/ChildProcess.h"
#include "tests/peers/TcpPeer.h"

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
           Case{{"--port", "0"}, "  account 10001 password kuile-pass picture code 4821"},  // a free port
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

// A mistaken option, or a port another program holds, ends the server at once with status 2 and a
// sentence naming the option and its value (for the port, also the system's reason), never with an
// exception's abort or the usage alone.
TEST(LoginServerProgramE2E, ABadOptionOrAPortInUseIsSaidWithItsValueAndEndsWithStatusTwo) {
  // A port this test holds: listening on it, as another program would.
  kuile::test::TcpPeer holder;
  const std::string held = std::to_string(holder.port());
  struct Case {
    std::vector<std::string> args;
    std::string says;  // the whole line on standard error
  };
  for (const Case& c : {
           Case{{"--port", held},
                "kuile_login_server: cannot listen on 127.0.0.1:" + held + ": Address already in use (--port " + held +
                    ")"},
           Case{{"--port", "99999"},
                "kuile_login_server: --port takes a port from 1 to 65535 (or 0 for a free one), "
                "not '99999'"},
           Case{{"--port", "80x"},
                "kuile_login_server: --port takes a port from 1 to 65535 (or 0 for a free one), "
                "not '80x'"},
           Case{{"--port", "-1"},
                "kuile_login_server: --port takes a port from 1 to 65535 (or 0 for a free one), "
                "not '-1'"},
           Case{{"--port", ""}, "kuile_login_server: --port was given an empty value"},
           Case{{"--no-picture", "--port"}, "kuile_login_server: --port needs a value"},
           Case{{"--account", "foo"},
                "kuile_login_server: --account 'foo': no ':' between the account number and the password"},
           Case{{"--account", "1:"}, "kuile_login_server: --account '1:': the password is empty"},
           Case{{"--account", "0:pw"},
                "kuile_login_server: --account '0:pw': the account number '0' is not a number from 1 to 4294967295"},
           Case{{"--account", "x:pw"},
                "kuile_login_server: --account 'x:pw': the account number 'x' is not a number from 1 to 4294967295"},
           Case{{"--account", "1:pw:"},
                "kuile_login_server: --account '1:pw:': the picture code '' is not 1 to 16 digits"},
           Case{{"--account", "1:pw:12a"},
                "kuile_login_server: --account '1:pw:12a': the picture code '12a' is not 1 to 16 digits"},
           Case{{"--account", "1:pw", "--account", "1:other"}, "kuile_login_server: --account 1 is given twice"},
           Case{{"--account", ""}, "kuile_login_server: --account was given an empty value"},
           Case{{"--account"}, "kuile_login_server: --account needs a value"},
           Case{{"--ports", "5000"}, "kuile_login_server: unknown option '--ports'"},
       }) {
    std::string shown;
    for (const auto& a : c.args) shown += " '" + a + "'";
    SCOPED_TRACE("kuile_login_server" + shown);
    // Standard error joined to the output, where these sentences go.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KUILE_LOGIN_SERVER_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess server(argv);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.waitForLine("kuile_login_server: ", 60s), c.says) << server.output();
    // Read to the end of its output: it never listened.
    EXPECT_FALSE(server.waitForLine("KUILE_LOGIN_SERVER=", 60s)) << server.output();
    EXPECT_EQ(server.wait(60s), 2) << server.output();
    EXPECT_EQ(server.output().find("terminate called"), std::string::npos) << server.output();
  }
}

}  // namespace
