// The test login server itself, driven by the test side's codec playing the client: frames in over
// loopback TCP and HTTP POST, replies out, and what the server recorded.

#include "tests/login/protocol/LoginServerPeerClient.h"

namespace {

// Each test gets its own server with one account on it, once per road, so scripts, issued tickets
// and logged requests do not carry over between tests.
class LoginServerPeerTest : public ::testing::TestWithParam<Transport> {
 protected:
  // The account has to be known for the server to check a password login; a scripted reply goes
  // out whatever the password.
  void SetUp() override { server.addAccount(LoginTestAccount::withPassword(kUin, kPassword)); }

  LoginServerPeer server;
  // Initialized from server, so it must stay below it.
  TestKeyAgreement agreement = server.clientAgreement();
};

INSTANTIATE_TEST_SUITE_P(Roads, LoginServerPeerTest, ::testing::Values(Transport::Tcp, Transport::Http),
                         [](const auto& info) { return info.param == Transport::Tcp ? "Tcp" : "Http"; });

// The road of a password login with a picture prompt: what the server decoded, and that its replies
// read on the client side under the share key and the login's A1 key.
TEST_P(LoginServerPeerTest, PasswordLoginPicturePromptThenTickets) {
  // The two replies are used up in order: the prompt answers the login, the success answers the
  // picture check.
  server.script({LoginReply::picture({0x70, 0x74}, {1, 2, 3}), LoginReply::success()});
  TestClient client(server, GetParam());
  const PasswordLogin login = passwordLogin(kUin, kPassword);

  const ClientResult first = client.exchange(requestFrame(kUin, 9, login.records, agreement));
  // Replies to a type 1 request are enciphered under the agreed share key and not under the key in
  // the frame.
  auto prompt = readReply(first.bytes, agreement.shareKey);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->subCommand, 9);
  EXPECT_EQ(prompt->code, 2);
  const RawTlv* context = find(prompt->records, 0x104);
  ASSERT_NE(context, nullptr);
  // The context ties the follow-up to this login: the client receives it in 0x104 and sends it
  // back unchanged below.
  EXPECT_EQ(context->value, server.loginContext(kUin));
  ASSERT_NE(find(prompt->records, 0x105), nullptr);

  RecordWriter answer;
  // The answer holds the typed code and then, after their length, the two bytes the script gave to
  // the picture prompt.
  answer.u16(2).string16("abcd").u16(2).bytes(std::vector<uint8_t>{0x70, 0x74});
  const std::vector<Bytes> check = {record(0x104, context->value), record(0x2, answer.data()),
                                    record(0x116, {0, 0, 0, 0x7F, 0xFC, 0, 0, 0, 0, 0})};
  const ClientResult second = client.exchange(requestFrame(kUin, 2, check, agreement));
  auto success = readReply(second.bytes, agreement.shareKey);
  ASSERT_TRUE(success);
  EXPECT_EQ(success->code, 0);
  const RawTlv* tickets = find(success->records, 0x119);
  ASSERT_NE(tickets, nullptr);
  // The A1 key was drawn by the client and reached the server inside the password ticket, so
  // opening 0x119 with it shows that the server read that ticket.
  auto plain = teaChainDecrypt(tickets->value, login.a1);
  ASSERT_TRUE(plain) << "0x119 goes under the login's A1 key";
  auto inner = readCountedRecordList(*plain);
  ASSERT_TRUE(inner);
  // The picture prompt issued nothing; the one set comes from the success.
  ASSERT_EQ(server.issuedTickets().size(), 1u);
  const LoginIssuedTickets issued = server.issuedTickets()[0];
  EXPECT_EQ(issued.uin, kUin);
  EXPECT_EQ(issued.appId, kAppId);
  ASSERT_NE(find(*inner, 0x10a), nullptr);
  // The tickets inside 0x119 must be the very ones the server noted as issued: the TGT in 0x10a
  // and the D2 in 0x143.
  EXPECT_EQ(find(*inner, 0x10a)->value, issued.tgt);
  EXPECT_EQ(find(*inner, 0x143)->value, issued.d2);

  // Waits until both requests are in the log before the log is copied.
  ASSERT_TRUE(server.waitForRequests(2, 5s));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].ok()) << seen[0].error;
  EXPECT_EQ(seen[0].transport, GetParam());
  EXPECT_EQ(seen[0].subCommand, 9);
  EXPECT_EQ(seen[0].head.uin, kUin);
  EXPECT_EQ(seen[0].encryptionType, 1);
  EXPECT_EQ(seen[0].keyUsed, LoginBodyKey::ShareKey);
  EXPECT_EQ(seen[0].bodyKey, agreement.shareKey);
  EXPECT_EQ(seen[0].clientPublicKey, agreement.clientPublicKey);
  // Compares the tags in order, so a record lost, added or moved on the way would show.
  EXPECT_EQ(seen[0].tags(), tagsOf(login.records));
  EXPECT_EQ(seen[0].declaredCount, login.records.size());
  ASSERT_TRUE(seen[0].tgtgt);
  EXPECT_EQ(seen[0].tgtgt->uin, kUin);
  EXPECT_EQ(seen[0].tgtgt->appId, kAppId);
  EXPECT_EQ(seen[0].a1Key, login.a1);
  // 0x144 is enciphered under the A1 key, so its list can be read only after the password ticket
  // has yielded that key.
  ASSERT_TRUE(seen[0].inner144);
  ASSERT_EQ(seen[0].inner144->size(), 2u);
  EXPECT_EQ((*seen[0].inner144)[0].tag, 0x128);
  EXPECT_EQ((*seen[0].inner144)[1].tag, 0x124);
  EXPECT_EQ(seen[0].replyCode, 2);
  EXPECT_EQ(seen[1].subCommand, 2);
  EXPECT_EQ(seen[1].value(0x104), context->value);
  // The follow-up carries neither 0x106 nor 0x144, so the server can know the key only from the
  // login before it.
  EXPECT_EQ(seen[1].a1Key, login.a1) << "a follow-up keeps the login's key";
  EXPECT_EQ(seen[1].replyCode, 0);
  if (GetParam() == Transport::Tcp) {
    // TestClient keeps one TCP connection open for all its exchanges, while over HTTP it opens a
    // new one for each.
    EXPECT_EQ(seen[0].connection, seen[1].connection) << "several requests on one connection";
  } else {
    EXPECT_EQ(seen[0].httpPath, LoginServerPeer::kHttpPath);
  }
}

// Without a script the server checks the password itself.
TEST_P(LoginServerPeerTest, BuiltInPasswordCheck) {
  TestClient client(server, GetParam());
  // The key that seals 0x106 is derived from the password's MD5 and the uin, so a wrong password
  // gives a ticket the server's account does not match.
  auto wrong = readReply(client.exchange(requestFrame(kUin, 9, passwordLogin(kUin, "wrong").records, agreement)).bytes,
                         agreement.shareKey);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->code, 1);
  ASSERT_NE(find(wrong->records, 0x146), nullptr);
  // A refused login brings the error text in 0x146 and no ticket record.
  EXPECT_EQ(find(wrong->records, 0x119), nullptr);

  const PasswordLogin login = passwordLogin(kUin, kPassword);
  auto right = readReply(client.exchange(requestFrame(kUin, 9, login.records, agreement)).bytes, agreement.shareKey);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->code, 0);
  ASSERT_NE(find(right->records, 0x119), nullptr);
  // This login has its own A1 key, different from the refused one's, and the tickets must open
  // under it.
  EXPECT_TRUE(teaChainDecrypt(find(right->records, 0x119)->value, login.a1));

  // The stored password ticket the server issued logs in without the password (flag 16).
  const LoginIssuedTickets issued = server.issuedTickets().back();
  // Starts from the accepted records and swaps two of them in place, so the order and everything
  // else stay the same.
  std::vector<Bytes> again = login.records;
  for (auto& r : again) {
    // A record begins with its tag, high byte first, so 0x106 shows as the bytes 0x01 and 0x06.
    if (r[0] == 0x01 && r[1] == 0x06) r = record(0x106, issued.passwordTicket);
    if (r[0] == 0x01 && r[1] == 0x44) {
      // The server now takes the key from the stored ticket, so 0x144 has to be enciphered under
      // that ticket's key instead of the login's A1 key.
      r = record(0x144, teaEncryptRandom(countedRecordList({record(0x128, {})}), keyOf(issued.passwordTicketKey)));
    }
  }
  auto stored = readReply(client.exchange(requestFrame(kUin, 9, again, agreement)).bytes, agreement.shareKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->code, 0);
  ASSERT_TRUE(server.waitForRequests(3, 5s));
  const auto seen = server.requests();
  // No password ticket was sent, so there is none to decode, and the key noted for the request is
  // the one belonging to the stored ticket.
  EXPECT_FALSE(seen[2].tgtgt);
  EXPECT_EQ(seen[2].a1Key, keyOf(issued.passwordTicketKey));
  ASSERT_TRUE(seen[2].inner144);
}

// The stored password ticket is the server's to read by the account alone, as the servers' is: the
// server started again takes it; started again with another password for the account, it refuses it.
TEST_P(LoginServerPeerTest, AStoredPasswordTicketOutlastsARestartUntilThePasswordChanges) {
  const PasswordLogin login = passwordLogin(kUin, kPassword);
  {
    // This login serves only to obtain a stored ticket from the first server.
    TestClient client(server, GetParam());
    auto first = readReply(client.exchange(requestFrame(kUin, 9, login.records, agreement)).bytes, agreement.shareKey);
    ASSERT_TRUE(first && first->code == 0);
  }
  ASSERT_EQ(server.issuedTickets().size(), 1u);
  const LoginIssuedTickets issued = server.issuedTickets().back();
  const TeaKey ticketKey = keyOf(issued.passwordTicketKey);
  // The same swap as in the test before: the stored ticket in 0x106, and 0x144 under its key.
  std::vector<Bytes> stored = login.records;
  for (auto& r : stored) {
    if (r[0] == 0x01 && r[1] == 0x06) r = record(0x106, issued.passwordTicket);
    if (r[0] == 0x01 && r[1] == 0x44)
      r = record(0x144, teaEncryptRandom(countedRecordList({record(0x128, {})}), ticketKey));
  }

  struct Case {
    const char* name;
    std::string password;  // the account's, as the server starts again
    uint8_t code;
  };
  // The ticket and the request are the same in both cases; only the account's password differs, so
  // that alone decides between code 0 and code 1.
  for (const Case& c : {Case{"same password", kPassword, 0}, Case{"another password", "a new one", 1}}) {
    SCOPED_TRACE(c.name);
    // A new server stands for the restarted one and is given nothing of what the first issued.
    LoginServerPeer again;
    again.addAccount(LoginTestAccount::withPassword(kUin, c.password));
    TestClient client(again, GetParam());
    // The agreement was made with the first server. It works here only because both servers hold
    // the same key pair.
    auto reply = readReply(client.exchange(requestFrame(kUin, 9, stored, agreement)).bytes, agreement.shareKey);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, c.code);
    ASSERT_TRUE(again.waitForRequests(1, 5s));
    const LoginRequestSeen seen = again.requests()[0];
    EXPECT_FALSE(seen.tgtgt);
    if (c.code == 0) {
      EXPECT_EQ(seen.a1Key, ticketKey);
      EXPECT_TRUE(seen.inner144);
      ASSERT_NE(find(reply->records, 0x119), nullptr);
      // The new tickets come under the stored ticket's key, not under the A1 key of the original
      // login.
      EXPECT_TRUE(teaChainDecrypt(find(reply->records, 0x119)->value, ticketKey)) << "0x119 under the ticket's key";
    } else {
      // A refused ticket yields no key, and so no tickets either.
      EXPECT_FALSE(seen.a1Key);
      EXPECT_EQ(find(reply->records, 0x119), nullptr);
    }
  }
}

// The picture and SMS checks against the account's expected answers.
TEST_P(LoginServerPeerTest, PictureAndSmsCodesChecked) {
  LoginTestAccount account = LoginTestAccount::withPassword(kUin, kPassword);
  account.pictureCode = "abcd";
  account.smsCode = "123456";
  // Takes the place of the account SetUp added for the same uin, now with the codes the server
  // should expect.
  server.addAccount(account);
  // Scripted for sub-command 9 alone, so the checks with sub-commands 2 and 7 reach the server's
  // own logic.
  server.scriptFor(9, {LoginReply::picture()});
  TestClient client(server, GetParam());
  const PasswordLogin login = passwordLogin(kUin, kPassword);
  // The reply is not looked at. The exchange is needed because it makes the server open the login
  // context that send reads below.
  client.exchange(requestFrame(kUin, 9, login.records, agreement));
  auto send = [&](uint16_t sub, uint16_t tag, const Bytes& value) {
    const std::vector<Bytes> records = {record(0x104, *server.loginContext(kUin)), record(tag, value)};
    auto r = readReply(client.exchange(requestFrame(kUin, sub, records, agreement)).bytes, agreement.shareKey);
    // A reply code fits in a byte, so -1 cannot be mistaken for one; it stands for a reply that
    // could not be read.
    return r ? int{r->code} : -1;
  };
  // The same layout as a real picture answer, here with an empty last field.
  auto picture = [](const std::string& code) {
    RecordWriter w;
    w.u16(2).string16(code).u16(0);
    return w.data();
  };
  auto sms = [](const std::string& code) {
    RecordWriter w;
    w.string16(code);
    return w.data();
  };
  // A wrong picture code brings the prompt again, code 2, and the login stays open for the right
  // one.
  EXPECT_EQ(send(2, 0x2, picture("abce")), 2);
  EXPECT_EQ(send(2, 0x2, picture("abcd")), 0);
  // A wrong SMS code gives 163 and does not end the login either: the next try on the same context
  // succeeds.
  EXPECT_EQ(send(7, 0x17c, sms("000000")), 163);
  EXPECT_EQ(send(7, 0x17c, sms("123456")), 0);
}

// The challenge: the server checks that the answer is to its own challenge and that G^X mod N = Y.
TEST_P(LoginServerPeerTest, ChallengeAnswerChecked) {
  ServerTlv0x122 challenge;
  // Small numbers that can be followed by hand: 2^5 = 32, and 32 - 23 = 9, so the exponent 5
  // solves it.
  challenge.g = {2};
  challenge.n = {23};
  challenge.y = {9};  // 2^5 mod 23
  server.scriptFor(9, {LoginReply::challenge(challenge)});
  TestClient client(server, GetParam());
  const PasswordLogin login = passwordLogin(kUin, kPassword);
  auto asked = readReply(client.exchange(requestFrame(kUin, 9, login.records, agreement)).bytes, agreement.shareKey);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->code, 3);
  auto answer = [&](uint8_t x) {
    RecordWriter w;
    // Sends g, n and y of the challenge back, each after its length, then the exponent x. The
    // server needs the first three to see that the answer is to its own challenge.
    w.u16(1).u8(2).u16(1).u8(23).u16(1).u8(9).u16(1).u8(x).u32(12).u16(0);
    const std::vector<Bytes> records = {record(0x104, *server.loginContext(kUin)), record(0x123, w.data())};
    auto r = readReply(client.exchange(requestFrame(kUin, 6, records, agreement)).bytes, agreement.shareKey);
    return r ? int{r->code} : -1;
  };
  // 2^4 mod 23 is 16 and not 9, so the answer is refused with code 6.
  EXPECT_EQ(answer(4), 6);
  EXPECT_EQ(answer(5), 0);
  ASSERT_TRUE(server.waitForRequests(3, 5s));
  // Entry 0 is the login, so the two answers are entries 1 and 2.
  EXPECT_EQ(server.requests()[1].challengeAnswerHolds, false);
  EXPECT_EQ(server.requests()[2].challengeAnswerHolds, true);
  EXPECT_EQ(server.requests()[2].a1Key, login.a1);
}

// Code 180 goes under the frame key with 0x161{0x172}; the re-send as a type 2 frame (body under the
// sKey it carries, no public key) is read under that key.
TEST_P(LoginServerPeerTest, KeyAgreementRefusedThenFrameKeyRequest) {
  const Bytes backSig = {0xB1, 0xB2, 0xB3};
  server.script({LoginReply::keyAgreementRefused(backSig), LoginReply::success()});
  TestClient client(server, GetParam());
  // requestFrame draws a new frame key for every frame and writes it here, which lets the test
  // read replies enciphered under it.
  TeaKey sKey{};
  const PasswordLogin login = passwordLogin(kUin, kPassword);
  const ClientResult refused = client.exchange(requestFrame(kUin, 9, login.records, agreement, 1, &sKey));
  EXPECT_FALSE(readReply(refused.bytes, agreement.shareKey)) << "not under the share key";
  // With the key agreement refused, the two sides have no share key to rely on. The frame key
  // travelled in the request, so both know it.
  auto reply = readReply(refused.bytes, sKey);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 180);
  const RawTlv* outer = find(reply->records, 0x161);
  ASSERT_NE(outer, nullptr);
  auto inner = readCountedRecordList(outer->value);
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].tag, 0x172);
  EXPECT_EQ((*inner)[0].value, backSig);

  // The helper adds a 0x172 record with two fixed bytes of its own, not the three bytes of
  // backSig, which is why the check at the end expects two.
  const PasswordLogin resend = passwordLogin(kUin, kPassword, true);
  // Overwrites sKey with the key of the new frame, so the reply below is read under this request's
  // key and not under the first one's.
  const ClientResult done = client.exchange(requestFrame(kUin, 9, resend.records, agreement, 2, &sKey));
  auto success = readReply(done.bytes, sKey);
  ASSERT_TRUE(success) << "a type 2 request is answered under its own key";
  EXPECT_EQ(success->code, 0);

  ASSERT_TRUE(server.waitForRequests(2, 5s));
  const auto seen = server.requests();
  EXPECT_EQ(seen[1].encryptionType, 2);
  EXPECT_EQ(seen[1].keyUsed, LoginBodyKey::FrameKey);
  EXPECT_TRUE(seen[1].clientPublicKey.empty());
  EXPECT_EQ(seen[1].value(0x172), Bytes({0xB1, 0xB2}));
  // The re-send is a complete password login with a new A1 key, and the server must use that one.
  EXPECT_EQ(seen[1].a1Key, resend.a1);
}

// The reply key on demand: a forged reply to a type 1 request under the frame key, or a wrong key.
TEST_P(LoginServerPeerTest, ReplyKeyOnDemand) {
  server.script(
      {LoginReply::withCode(0).under(LoginReplyKey::FrameKey), LoginReply::withCode(0).under(LoginReplyKey::Wrong)});
  TestClient client(server, GetParam());
  TeaKey sKey{};
  // The request is type 1, whose reply belongs under the share key; the script makes the server
  // use the frame key instead.
  const ClientResult forged = client.exchange(requestFrame(kUin, 3, {}, agreement, 1, &sKey));
  EXPECT_FALSE(readReply(forged.bytes, agreement.shareKey));
  EXPECT_TRUE(readReply(forged.bytes, sKey));
  const ClientResult wrong = client.exchange(requestFrame(kUin, 3, {}, agreement, 1, &sKey));
  // The frame itself is well formed, so the two failures below come from the key and not from the
  // framing.
  ASSERT_TRUE(parseLoginReplyFrame(wrong.bytes));
  EXPECT_FALSE(readReply(wrong.bytes, agreement.shareKey));
  EXPECT_FALSE(readReply(wrong.bytes, sKey));
}

// Damaged lists and a ticket record under another key, for the client's damaged-reply table.
TEST_P(LoginServerPeerTest, DamagedListsAndForeignTicketKey) {
  LoginReply damagedOuter = LoginReply::withCode(0);
  // The same damage is placed at two depths: here in the list of the reply body, in the next reply
  // in the list inside 0x119.
  damagedOuter.add(LoginReply::damagedRecord());
  LoginReply damagedInner = LoginReply::success();
  damagedInner.addInner119(LoginReply::damagedRecord());
  LoginReply foreignKey = LoginReply::success();
  // The third reply is sound throughout, but its tickets are enciphered under a key the client
  // never had.
  foreignKey.ticketKey = keyOf(testRandomBytes(16));
  server.script({damagedOuter, damagedInner, foreignKey});
  TestClient client(server, GetParam());
  const PasswordLogin login = passwordLogin(kUin, kPassword);
  // Stops after deciphering, so a test can tell a wrong key from a list that does not parse.
  auto plainOf = [&](const ClientResult& r) {
    return teaChainDecrypt(parseLoginReplyFrame(r.bytes)->cipher, agreement.shareKey);
  };
  auto outer = plainOf(client.exchange(requestFrame(kUin, 9, login.records, agreement)));
  ASSERT_TRUE(outer);
  // The body deciphers and only its record list is broken.
  EXPECT_FALSE(parseLoginReplyBody(*outer));
  auto inner = parseLoginReplyBody(*plainOf(client.exchange(requestFrame(kUin, 9, login.records, agreement))));
  ASSERT_TRUE(inner);
  auto tickets = teaChainDecrypt(find(inner->records, 0x119)->value, login.a1);
  ASSERT_TRUE(tickets);
  // The outer list and the cipher of 0x119 are both good; the damage appears only when the inner
  // list is read.
  EXPECT_FALSE(readCountedRecordList(*tickets));
  auto foreign = parseLoginReplyBody(*plainOf(client.exchange(requestFrame(kUin, 9, login.records, agreement))));
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(teaChainDecrypt(find(foreign->records, 0x119)->value, login.a1));
}

// Scripts per sub-command come before the general script, which comes before a handler.
TEST_P(LoginServerPeerTest, ScriptsThenHandlers) {
  // Registered first, yet asked last: the order of these three calls does not decide which reply
  // is used.
  server.setHandler(kLoginCommand, 4, [](const LoginRequestSeen& seen, LoginServerPeer&) {
    LoginReply r = LoginReply::withCode(0);
    r.add(ServerTlv0x113{kUin, 0, "by handler"}.encode());
    return r;
  });
  // Has no sub-command of its own, so it can answer any request that finds no script for its
  // sub-command.
  server.script({LoginReply::withCode(7)});
  server.scriptFor(4, {LoginReply::withCode(5)});
  TestClient client(server, GetParam());
  auto send = [&](uint16_t sub) {
    auto r = readReply(client.exchange(requestFrame(kUin, sub, {record(0x112, {'n'})}, agreement)).bytes,
                       agreement.shareKey);
    return r ? int{r->code} : -1;
  };
  // The three requests are alike, and each script holds one reply, so every call uses up a source
  // and the next falls through to the one behind it.
  EXPECT_EQ(send(4), 5);  // its own script
  EXPECT_EQ(send(4), 7);  // the general script
  EXPECT_EQ(send(4), 0);  // the handler
  ASSERT_TRUE(server.waitForRequests(3, 5s));
  EXPECT_EQ(server.requests()[2].replyCode, 0);
}

// A request the server cannot read is recorded with the reason and never answered.
TEST_P(LoginServerPeerTest, UnreadableRequestRecordedAndLeftUnanswered) {
  TestClient client(server, GetParam());
  // Keeps the real public key but gets a random share key. The server derives the true one from
  // the public key and cannot decipher the body.
  TestKeyAgreement stranger = agreement;
  stranger.shareKey = keyOf(testRandomBytes(16));
  const ClientResult result = client.exchange(requestFrame(kUin, 9, {}, stranger), 2s);
  // Over TCP this shows that the server ended the connection; over HTTP the client sets it in any
  // case, so the missing reply frame is the real check there.
  EXPECT_TRUE(result.closed);
  EXPECT_FALSE(parseLoginReplyFrame(result.bytes));
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  EXPECT_EQ(server.requests()[0].error, "body does not decipher");
  // An unset code, unlike code 0, means that no reply was sent.
  EXPECT_FALSE(server.requests()[0].replyCode);
}

// The library's fallback pair: a public key the server registered goes with its fixed share key.
TEST_P(LoginServerPeerTest, FallbackPair) {
  // This pair does not come from a key agreement: the public key is filler and the share key is
  // random, so the server can know the share key only by being told.
  TestKeyAgreement fallback{Bytes(25, 0x02), keyOf(testRandomBytes(16))};
  // Has to come before the request, as the server looks up the public key when it reads the frame.
  server.acceptFallbackPair(fallback.clientPublicKey, fallback.shareKey);
  server.script({LoginReply::withCode(0)});
  TestClient client(server, GetParam());
  EXPECT_TRUE(readReply(client.exchange(requestFrame(kUin, 9, {}, fallback)).bytes, fallback.shareKey));
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  EXPECT_EQ(server.requests()[0].keyUsed, LoginBodyKey::FallbackShareKey);
}

// Each reply builder: its code and its records, in order, as the client reads them (one TCP connection).
TEST(LoginServerPeerReplies, BuildersGiveTheirCodesAndRecords) {
  LoginServerPeer server;
  server.addAccount(LoginTestAccount::withPassword(kUin, kPassword));
  const TestKeyAgreement agreement = server.clientAgreement();
  ServerTlv0x122 challenge;
  challenge.g = {2};
  challenge.n = {0x17};
  // 2^3 mod 23 = 8. The challenge is only read here and never answered.
  challenge.y = {0x08};
  struct Case {
    LoginReply reply;
    uint8_t code;
    // The records of the outer list in the order they are sent; empty for a failure without error
    // text.
    std::vector<uint16_t> tags;
  };
  const std::vector<Case> cases = {
      {LoginReply::success(), 0, {0x119}},
      {LoginReply::picture(), 2, {0x104, 0x105}},
      {LoginReply::challenge(challenge), 3, {0x104, 0x122}},
      {LoginReply::smsNeeded(), 160, {0x104, 0x174, 0x178}},
      {LoginReply::failure(161), 161, {}},
      {LoginReply::failure(162, ServerTlv0x146{0, 162, "t", "m", 0, ""}), 162, {0x146}},
      {LoginReply::failure(163), 163, {}},
      {LoginReply::keyAgreementRefused({1}), 180, {0x161}},
      {LoginReply::negotiateSecGuid(), 204, {0x104, 0x402, 0x403}},
      {LoginReply::smsVerifyCodeNeeded(), 208, {0x104, 0x126, 0x182}},
      {LoginReply::failure(216), 216, {}},
      {LoginReply::failure(1, ServerTlv0x146{0, 1, "t", "m", 0, ""}), 1, {0x146}},
  };
  std::vector<LoginReply> script;
  // The script follows the order of the table, so the nth request gets the nth case's reply. A
  // case cannot be skipped without shifting all those after it.
  for (const auto& c : cases) script.push_back(c.reply);
  server.script(script);
  TestClient client(server, Transport::Tcp);
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.code});
    TeaKey sKey{};
    const ClientResult r =
        client.exchange(requestFrame(kUin, 9, passwordLogin(kUin, kPassword).records, agreement, 1, &sKey));
    // Code 180 is the one case that comes under the frame key; the others use the share key.
    auto reply = readReply(r.bytes, c.code == 180 ? sKey : agreement.shareKey);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, c.code);
    std::vector<uint16_t> tags;
    for (const auto& record : reply->records) tags.push_back(record.tag);
    EXPECT_EQ(tags, c.tags);
  }
}

// The road the library's HTTP client takes (curl, and a body long enough for it to ask to continue),
// with server-list, upload and inner ticket records in the reply.
TEST(LoginServerPeerReplies, ThroughTheHttpClientWithListUploadAndInnerRecords) {
  LoginServerPeer server;
  server.addAccount(LoginTestAccount::withPassword(kUin, kPassword));
  const TestKeyAgreement agreement = server.clientAgreement();
  ServerTlv0x173 list;
  list.entries = {{1, "127.0.0.2", 8000}, {2, "127.0.0.3", 8080}};
  ServerTlv0x140 host;
  host.host = "127.0.0.4";
  host.port = 14000;
  LoginReply reply = LoginReply::success();
  // These go into the outer list, ahead of the ticket record, as the tag check below shows.
  reply.add(list).add(host).add(ServerTlv0x150{5, 0});
  // These go into the list inside 0x119 and can be read only with the login's A1 key.
  reply.addInner119(ServerTlv0x186{0, 1}.encode());
  reply.addInner119(ServerTlv0x149{1, "title", "content", "https://example.org/"}.encode());
  server.script({reply});
  // The lifetimes become record 0x138, which stands between the tickets and the two records added
  // above.
  server.setTicketLifetimes(ServerTlv0x138{{{0x10a, 3600, 0}, {0x11c, 600, 0}}});

  PasswordLogin login = passwordLogin(kUin, kPassword);
  // Only the size of this record matters: it makes the body long. The last check confirms that all
  // 3000 bytes arrived.
  login.records.push_back(record(0x187, Bytes(3000, 0x87)));
  platform::HttpClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + LoginServerPeer::kHttpPath;
  request.body = requestFrame(kUin, 9, login.records, agreement);
  request.timeoutSeconds = 10;
  // Blocks until the response is there or the ten seconds are over, so the result can be checked
  // at once.
  const platform::HttpClientResult result = platform::HttpClient::sendSynchronous(request);
  ASSERT_FALSE(result.error);
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode, 200);
  auto body = readReply(result.data, agreement.shareKey);
  ASSERT_TRUE(body);
  std::vector<uint16_t> tags;
  for (const auto& r : body->records) tags.push_back(r.tag);
  EXPECT_EQ(tags, (std::vector<uint16_t>{0x173, 0x140, 0x150, 0x119}));
  auto inner = readCountedRecordList(*teaChainDecrypt(find(body->records, 0x119)->value, login.a1));
  ASSERT_TRUE(inner);
  // At least three records are required before counting back from the end, because size() is
  // unsigned and size() - 3 would wrap around.
  ASSERT_GE(inner->size(), 3u);
  // Counted from the end, so the test does not depend on how many tickets come first.
  EXPECT_EQ(inner->at(inner->size() - 3).tag, 0x138);
  EXPECT_EQ(inner->at(inner->size() - 2).tag, 0x186);
  EXPECT_EQ(inner->back().tag, 0x149);
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  EXPECT_EQ(server.requests()[0].value(0x187), Bytes(3000, 0x87));
}

// The transfer command on the same roads: the three body forms, the data under the "ST" ticket the
// server issued, handlers by role, and a refusal (180) whose record list carries 0x172.
TEST_P(LoginServerPeerTest, TransferCommand) {
  TestClient client(server, GetParam());
  const PasswordLogin login = passwordLogin(kUin, kPassword);
  // The login is needed for its tickets: the first transfer below sends the ST and uses its key.
  ASSERT_EQ(readReply(client.exchange(requestFrame(kUin, 9, login.records, agreement)).bytes, agreement.shareKey)->code,
            0);
  const LoginIssuedTickets issued = server.issuedTickets().back();

  // For the transfer command the second argument is the role, so this handler answers requests for
  // role 85.
  server.setHandler(kTransferCommand, 85, [](const LoginRequestSeen&, LoginServerPeer&) {
    LoginReply r = LoginReply::withCode(0);
    r.subCommand = 1;
    r.reserved = {0xEE};
    r.data = {'o', 'k'};
    return r;
  });
  LoginReply refused = LoginReply::withCode(180);
  // 0x172 comes second on purpose: the client has to search the list for it and cannot just take
  // the first record.
  refused.records = {tlvBytes(0x100, Bytes{1}), tlvBytes(0x172, Bytes{0xC1, 0xC2})};
  server.scriptFor(kTransferCommand, 7, {refused});  // the transfer command's sub-command is its role

  ClientPkgHead head;
  head.uin = kUin;
  // Draws a new frame key for each request and hands it back through sKey, so the caller can read
  // replies enciphered under it.
  auto send = [&](bool ecdh, uint8_t type, const TransferBody& body, TeaKey& sKey) {
    sKey = keyOf(testRandomBytes(16));
    return client.exchange(buildTransferRequestFrame(head, ecdh, type, sKey, agreement.clientPublicKey,
                                                     buildTransferBody(body), agreement.shareKey));
  };
  // Empty when the frame, the key or the body is wrong. The return type is spelled out because
  // nullopt and an optional would not deduce to one type.
  auto plainOf = [](const ClientResult& r, const TeaKey& key) -> std::optional<TransferReplyBody> {
    auto frame = parseLoginReplyFrame(r.bytes);
    if (!frame) return std::nullopt;
    auto plain = teaChainDecrypt(frame->cipher, key);
    if (!plain) return std::nullopt;
    return parseTransferReplyBody(*plain);
  };

  // ECDH type 1, with the ticket: the data goes under the ticket's key and so does the reply's.
  TransferBody report;
  report.tranType = 1;
  report.appId = kAppId;
  report.role = 85;
  report.ticket = issued.st;
  RecordWriter data;
  // The plain data is a four-byte time followed by the payload; the server splits it, and both
  // parts are checked at the end.
  data.u32(1700000000).bytes(Bytes{'l', 's', 't'});
  report.data = teaEncryptRandom(data.data(), keyOf(issued.stKey));
  TeaKey sKey{};
  // Two layers of cipher: the body opens under the share key, and the data inside it opens under
  // the ticket's key.
  auto first = plainOf(send(true, 1, report, sKey), agreement.shareKey);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, 0);
  EXPECT_EQ(first->subCommand, 1);
  EXPECT_EQ(first->reserved, Bytes{0xEE});
  EXPECT_EQ(teaChainDecrypt(first->data, keyOf(issued.stKey)), Bytes({'o', 'k'}));

  // ECDH type 3 with the back-signature, no ticket: refused by script, under sKey.
  TransferBody plainReport;
  plainReport.role = 7;
  plainReport.backSig = Bytes{0xC1, 0xC2};
  // Without a ticket the data goes in its plain form: four bytes of time with the value 1, then
  // the payload x.
  plainReport.data = {0, 0, 0, 1, 'x'};
  auto second = plainOf(send(true, 3, plainReport, sKey), sKey);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, 180);
  // A refusal puts a counted record list in the data field, not enciphered a second time.
  auto records = readCountedRecordList(second->data);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[1].tag, 0x172);

  // The other form: sKey in front; the built-in answer.
  plainReport.backSig.reset();
  // Role 7 again, but its one scripted refusal is used up, so the server gives its built-in
  // answer.
  auto third = plainOf(send(false, 0, plainReport, sKey), sKey);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->code, 0);

  // Four requests in all: the login is entry 0 and the three transfers are entries 1 to 3.
  ASSERT_TRUE(server.waitForRequests(4, 5s));
  const auto seen = server.requests();
  ASSERT_TRUE(seen[1].ok()) << seen[1].error;
  ASSERT_TRUE(seen[1].transfer);
  EXPECT_EQ(seen[1].head.command, kTransferCommand);
  // The ECDH form has command version 6 and the form with sKey in front has 0.
  EXPECT_EQ(seen[1].head.cmdVer, 6);
  EXPECT_EQ(seen[1].keyUsed, LoginBodyKey::ShareKey);
  EXPECT_EQ(seen[1].transfer->role, 85u);
  EXPECT_EQ(seen[1].transfer->appId, kAppId);
  // The time and the payload come out apart, which shows that the server opened the data with the
  // key of the ticket it issued.
  EXPECT_EQ(seen[1].transfer->serverTime, 1700000000u);
  EXPECT_EQ(seen[1].transfer->payload, Bytes({'l', 's', 't'}));
  ASSERT_TRUE(seen[2].transfer);
  EXPECT_EQ(seen[2].encryptionType, 3);
  EXPECT_EQ(seen[2].keyUsed, LoginBodyKey::FrameKey);
  // Type 3 uses the frame key for the body and therefore carries no public key.
  EXPECT_TRUE(seen[2].clientPublicKey.empty());
  EXPECT_EQ(seen[2].transfer->backSig, Bytes({0xC1, 0xC2}));
  EXPECT_EQ(seen[2].transfer->payload, Bytes{'x'});
  ASSERT_TRUE(seen[3].transfer);
  EXPECT_EQ(seen[3].head.cmdVer, 0);
  EXPECT_EQ(seen[3].keyUsed, LoginBodyKey::FrameKey);
  EXPECT_FALSE(seen[3].transfer->backSig);
}

}  // namespace
