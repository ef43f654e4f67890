#pragma once
// The sign-in a person goes through, scripted on the test login server: a password login is asked
// for a picture first (the account's picture code drawn as a PNG), a new picture is sent for every
// refresh, a wrong answer gets a new picture, and a success issues tickets whose "LSKEY" is readable
// text. A login with a remembered password ticket succeeds at once. Used by the tests of the page's
// sign-in and by the kuile_login_server program.

#include <string>

#include "tests/peers/LoginServerPeer.h"
#include "tests/support/image/TestPng.h"
#include "tests/support/login/ClientRecords.h"

namespace kuile::test {

// The message of a refused password.
inline constexpr const char* kSignInRefused = "帐号或密码错误，请重新输入。";

struct SignInScript {
  uint32_t appId = 0;  // the app id the issued tickets are noted with
  std::string lsKeyText = "kuile-lskey-0001";
  bool pictureFirst = true;    // a password login is asked for a picture first
  bool opaquePicture = false;  // send the picture without an alpha channel
};

inline Bytes signInPictureFor(const LoginServerPeer& server, uint32_t uin, bool opaque) {
  const auto account = server.account(uin);
  const std::string code = account && !account->pictureCode.empty() ? account->pictureCode : "0000";
  return testPngEncode(testCodePicture(code), opaque);
}

inline void installSignInScript(LoginServerPeer& server, SignInScript script) {
  auto success = [script](const LoginRequestSeen& seen, LoginServerPeer& self) {
    LoginIssuedTickets tickets = self.issueTickets(seen.head.uin, script.appId);
    tickets.lsKey.assign(script.lsKeyText.begin(), script.lsKeyText.end());
    LoginReply reply;
    reply.inner119 = LoginServerPeer::ticketRecords(tickets);
    return reply;
  };
  auto picture = [script](const LoginRequestSeen& seen, LoginServerPeer& self) {
    return LoginReply::picture({0x50, 0x49, 0x43}, signInPictureFor(self, seen.head.uin, script.opaquePicture));
  };
  server.setHandler(kLoginCommand, 9, [=](const LoginRequestSeen& seen, LoginServerPeer& self) {
    if (!seen.a1Key) {
      // In the servers' own language: the page shows this text as it comes.
      return LoginReply::failure(1, ServerTlv0x146{0, 1, "登录失败", kSignInRefused, 0, ""});
    }
    // A password in the request (not a remembered ticket): the picture first.
    if (script.pictureFirst && seen.tgtgt) return picture(seen, self);
    return success(seen, self);
  });
  server.setHandler(kLoginCommand, 3, picture);
  server.setHandler(kLoginCommand, 2, [=](const LoginRequestSeen& seen, LoginServerPeer& self) {
    const auto account = self.account(seen.head.uin);
    const auto value = seen.value(0x2);
    const auto answer = value ? ClientTlv0x2::decode(*value) : std::nullopt;
    const bool right = account && answer && (account->pictureCode.empty() || answer->code == account->pictureCode);
    if (!right) return picture(seen, self);
    return seen.a1Key ? success(seen, self) : LoginReply::withCode(0);
  });
}

}  // namespace kuile::test
