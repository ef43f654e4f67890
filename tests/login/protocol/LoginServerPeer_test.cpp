// The test login server itself, driven by the test side's codec playing the client: frames in over
// loopback TCP and HTTP POST, replies out, and what the server recorded.

#include "tests/peers/LoginServerPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/net/HttpClient.h"
#include "tests/support/login/RecordCodec.h"
#include "tests/support/login/ServerRecords.h"
#include "tests/support/login/TransferFrame.h"

namespace {

using namespace kuile::test;
using namespace std::chrono_literals;
using Transport = LoginRequestSeen::Transport;

constexpr uint32_t kUin = 10001;
constexpr uint32_t kAppId = 42;
const std::string kPassword = "correct horse";

TeaKey keyOf(std::span<const uint8_t> b) {
  TeaKey k{};
  std::copy_n(b.begin(), 16, k.begin());
  return k;
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the client side got back for one request.
struct ClientResult {
  Bytes bytes;          // every byte the server sent (the HTTP body over HTTP)
  bool reset = false;   // the connection was reset
  bool closed = false;  // the server ended the connection (after `bytes`)
  int httpStatus = 0;
};

// Reads until `want` bytes came, the connection ended, or `timeout` passed.
void readInto(int fd, ClientResult& out, std::size_t want, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.bytes.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      out.reset = errno == ECONNRESET;
      out.closed = true;
      return;
    }
    if (n == 0) {
      out.closed = true;
      return;
    }
    out.bytes.insert(out.bytes.end(), buf, buf + n);
  }
}

// The client side over one road: TCP keeps one connection for every exchange; HTTP posts each frame.
class TestClient {
 public:
  TestClient(const LoginServerPeer& server, Transport transport) : port_(server.port()), transport_(transport) {}
  ~TestClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends a frame and reads one reply frame (TCP: by its length field; HTTP: the whole body).
  ClientResult exchange(const Bytes& frame, std::chrono::milliseconds timeout = 5s) {
    ClientResult out;
    if (transport_ == Transport::Tcp) {
      if (fd_ < 0) fd_ = connectTo(port_);
      EXPECT_TRUE(sendBytes(fd_, frame));
      readInto(fd_, out, 3, timeout);
      if (out.bytes.size() >= 3 && !out.closed) {
        const std::size_t length = static_cast<std::size_t>(out.bytes[1] << 8 | out.bytes[2]);
        readInto(fd_, out, std::max<std::size_t>(length, 3), timeout);
      }
      return out;
    }
    const int fd = connectTo(port_);
    std::string request = "POST " + std::string(LoginServerPeer::kHttpPath) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(frame.size()) + "\r\n\r\n";
    request.append(frame.begin(), frame.end());
    EXPECT_TRUE(sendBytes(fd, Bytes(request.begin(), request.end())));
    ClientResult raw;
    readInto(fd, raw, SIZE_MAX, timeout);
    ::close(fd);
    out.reset = raw.reset;
    out.closed = true;
    const std::string text(raw.bytes.begin(), raw.bytes.end());
    const auto headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos) return out;
    out.httpStatus = std::atoi(text.c_str() + text.find(' ') + 1);
    out.bytes.assign(raw.bytes.begin() + static_cast<std::ptrdiff_t>(headEnd + 4), raw.bytes.end());
    return out;
  }

  int fd() const { return fd_; }

 private:
  static bool sendBytes(int fd, const Bytes& b) { return LoopbackListener::sendAll(fd, b.data(), b.size()); }
  uint16_t port_;
  Transport transport_;
  int fd_ = -1;
};

Bytes record(uint16_t tag, Bytes value) { return tlvBytes(tag, value); }

// A password login (sub-command 9) as the library builds it, with its password ticket and 0x144.
struct PasswordLogin {
  std::vector<Bytes> records;
  TeaKey a1{};
  TgtgtPlain tgtgt;
};

PasswordLogin passwordLogin(uint32_t uin, const std::string& password, bool withBackSig = false) {
  PasswordLogin out;
  out.a1 = keyOf(testRandomBytes(16));
  out.tgtgt.appId = kAppId;
  out.tgtgt.uin = uin;
  out.tgtgt.flag = 1;
  out.tgtgt.passwordMd5 = testMd5(std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
  out.tgtgt.a1Key = out.a1;
  out.tgtgt.subAppId = 1;
  out.tgtgt.sigSrc = 1;
  const Bytes ticket = teaEncryptRandom(out.tgtgt.encode(), tgtgtKey(out.tgtgt.passwordMd5, uin));
  RecordWriter app;
  app.u16(0).u32(1).u32(kAppId).u32(1).u32(1).u32(0xC0);
  const Bytes inner144 = countedRecordList({record(0x128, Bytes(31, 0x28)), record(0x124, Bytes(12, 0))});
  out.records = {record(0x100, app.data()), record(0x107, {0, 1, 1, 0, 0, 1}),
                 record(0x116, {0, 0, 0, 0x7F, 0xFC, 0, 0, 0, 0, 0}), record(0x142, {0, 0, 0, 3, 'a', 'p', 'p'}),
                 record(0x16e, {'d', 'e', 'v'})};
  if (withBackSig) out.records.push_back(record(0x172, {0xB1, 0xB2}));
  out.records.push_back(record(0x144, teaEncryptRandom(inner144, out.a1)));
  out.records.push_back(record(0x145, Bytes(16, 0x45)));
  out.records.push_back(record(0x106, ticket));
  out.records.push_back(record(0x191, {1}));
  return out;
}

Bytes requestFrame(uint32_t uin, uint16_t subCommand, const std::vector<Bytes>& records,
                   const TestKeyAgreement& agreement, uint8_t type = 1, TeaKey* sKeyOut = nullptr) {
  ClientPkgHead head;
  head.uin = uin;
  const TeaKey sKey = keyOf(testRandomBytes(16));
  if (sKeyOut) *sKeyOut = sKey;
  return buildLoginRequestFrame(head, type, sKey, agreement.clientPublicKey, buildLoginRequestBody(subCommand, records),
                                agreement.shareKey);
}

// The reply's body, deciphered under `key`.
std::optional<LoginReplyBody> readReply(const Bytes& frame, const TeaKey& key) {
  auto f = parseLoginReplyFrame(frame);
  if (!f) return std::nullopt;
  auto plain = teaChainDecrypt(f->cipher, key);
  if (!plain) return std::nullopt;
  return parseLoginReplyBody(*plain);
}

const RawTlv* find(const std::vector<RawTlv>& records, uint16_t tag) {
  for (const auto& r : records) {
    if (r.tag == tag) return &r;
  }
  return nullptr;
}

std::vector<uint16_t> tagsOf(const std::vector<Bytes>& records) {
  std::vector<uint16_t> out;
  for (const auto& r : records) out.push_back(static_cast<uint16_t>(r[0] << 8 | r[1]));
  return out;
}

class LoginServerPeerTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { server.addAccount(LoginTestAccount::withPassword(kUin, kPassword)); }

  LoginServerPeer server;
  TestKeyAgreement agreement = server.clientAgreement();
};

INSTANTIATE_TEST_SUITE_P(Roads, LoginServerPeerTest, ::testing::Values(Transport::Tcp, Transport::Http),
                         [](const auto& info) { return info.param == Transport::Tcp ? "Tcp" : "Http"; });

// The road of a password login with a picture prompt: what the server decoded, and that its replies
// read on the client side under the share key and the login's A1 key.
TEST_P(LoginServerPeerTest, PasswordLoginPicturePromptThenTickets) {
  server.script({LoginReply::picture({0x70, 0x74}, {1, 2, 3}), LoginReply::success()});
  TestClient client(server, GetParam());
  const PasswordLogin login = passwordLogin(kUin, kPassword);

  const ClientResult first = client.exchange(requestFrame(kUin, 9, login.records, agreement));
  auto prompt = readReply(first.bytes, agreement.shareKey);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->subCommand, 9);
  EXPECT_EQ(prompt->code, 2);
  const RawTlv* context = find(prompt->records, 0x104);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->value, server.loginContext(kUin));
  ASSERT_NE(find(prompt->records, 0x105), nullptr);

  RecordWriter answer;
  answer.u16(2).string16("abcd").u16(2).bytes(std::vector<uint8_t>{0x70, 0x74});
  const std::vector<Bytes> check = {record(0x104, context->value), record(0x2, answer.data()),
                                    record(0x116, {0, 0, 0, 0x7F, 0xFC, 0, 0, 0, 0, 0})};
  const ClientResult second = client.exchange(requestFrame(kUin, 2, check, agreement));
  auto success = readReply(second.bytes, agreement.shareKey);
  ASSERT_TRUE(success);
  EXPECT_EQ(success->code, 0);
  const RawTlv* tickets = find(success->records, 0x119);
  ASSERT_NE(tickets, nullptr);
  auto plain = teaChainDecrypt(tickets->value, login.a1);
  ASSERT_TRUE(plain) << "0x119 goes under the login's A1 key";
  auto inner = readCountedRecordList(*plain);
  ASSERT_TRUE(inner);
  ASSERT_EQ(server.issuedTickets().size(), 1u);
  const LoginIssuedTickets issued = server.issuedTickets()[0];
  EXPECT_EQ(issued.uin, kUin);
  EXPECT_EQ(issued.appId, kAppId);
  ASSERT_NE(find(*inner, 0x10a), nullptr);
  EXPECT_EQ(find(*inner, 0x10a)->value, issued.tgt);
  EXPECT_EQ(find(*inner, 0x143)->value, issued.d2);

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
  EXPECT_EQ(seen[0].tags(), tagsOf(login.records));
  EXPECT_EQ(seen[0].declaredCount, login.records.size());
  ASSERT_TRUE(seen[0].tgtgt);
  EXPECT_EQ(seen[0].tgtgt->uin, kUin);
  EXPECT_EQ(seen[0].tgtgt->appId, kAppId);
  EXPECT_EQ(seen[0].a1Key, login.a1);
  ASSERT_TRUE(seen[0].inner144);
  ASSERT_EQ(seen[0].inner144->size(), 2u);
  EXPECT_EQ((*seen[0].inner144)[0].tag, 0x128);
  EXPECT_EQ((*seen[0].inner144)[1].tag, 0x124);
  EXPECT_EQ(seen[0].replyCode, 2);
  EXPECT_EQ(seen[1].subCommand, 2);
  EXPECT_EQ(seen[1].value(0x104), context->value);
  EXPECT_EQ(seen[1].a1Key, login.a1) << "a follow-up keeps the login's key";
  EXPECT_EQ(seen[1].replyCode, 0);
  if (GetParam() == Transport::Tcp) {
    EXPECT_EQ(seen[0].connection, seen[1].connection) << "several requests on one connection";
  } else {
    EXPECT_EQ(seen[0].httpPath, LoginServerPeer::kHttpPath);
  }
}

// Without a script the server checks the password itself.
TEST_P(LoginServerPeerTest, BuiltInPasswordCheck) {
  TestClient client(server, GetParam());
  auto wrong = readReply(client.exchange(requestFrame(kUin, 9, passwordLogin(kUin, "wrong").records, agreement)).bytes,
                         agreement.shareKey);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->code, 1);
  ASSERT_NE(find(wrong->records, 0x146), nullptr);
  EXPECT_EQ(find(wrong->records, 0x119), nullptr);

  const PasswordLogin login = passwordLogin(kUin, kPassword);
  auto right = readReply(client.exchange(requestFrame(kUin, 9, login.records, agreement)).bytes, agreement.shareKey);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->code, 0);
  ASSERT_NE(find(right->records, 0x119), nullptr);
  EXPECT_TRUE(teaChainDecrypt(find(right->records, 0x119)->value, login.a1));

  // The stored password ticket the server issued logs in without the password (flag 16).
  const LoginIssuedTickets issued = server.issuedTickets().back();
  std::vector<Bytes> again = login.records;
  for (auto& r : again) {
    if (r[0] == 0x01 && r[1] == 0x06) r = record(0x106, issued.passwordTicket);
    if (r[0] == 0x01 && r[1] == 0x44) {
      r = record(0x144, teaEncryptRandom(countedRecordList({record(0x128, {})}), keyOf(issued.passwordTicketKey)));
    }
  }
  auto stored = readReply(client.exchange(requestFrame(kUin, 9, again, agreement)).bytes, agreement.shareKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->code, 0);
  ASSERT_TRUE(server.waitForRequests(3, 5s));
  const auto seen = server.requests();
  EXPECT_FALSE(seen[2].tgtgt);
  EXPECT_EQ(seen[2].a1Key, keyOf(issued.passwordTicketKey));
  ASSERT_TRUE(seen[2].inner144);
}

// The picture and SMS checks against the account's expected answers.
TEST_P(LoginServerPeerTest, PictureAndSmsCodesChecked) {
  LoginTestAccount account = LoginTestAccount::withPassword(kUin, kPassword);
  account.pictureCode = "abcd";
  account.smsCode = "123456";
  server.addAccount(account);
  server.scriptFor(9, {LoginReply::picture()});
  TestClient client(server, GetParam());
  const PasswordLogin login = passwordLogin(kUin, kPassword);
  client.exchange(requestFrame(kUin, 9, login.records, agreement));
  auto send = [&](uint16_t sub, uint16_t tag, const Bytes& value) {
    const std::vector<Bytes> records = {record(0x104, *server.loginContext(kUin)), record(tag, value)};
    auto r = readReply(client.exchange(requestFrame(kUin, sub, records, agreement)).bytes, agreement.shareKey);
    return r ? int{r->code} : -1;
  };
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
  EXPECT_EQ(send(2, 0x2, picture("abce")), 2);
  EXPECT_EQ(send(2, 0x2, picture("abcd")), 0);
  EXPECT_EQ(send(7, 0x17c, sms("000000")), 163);
  EXPECT_EQ(send(7, 0x17c, sms("123456")), 0);
}

// The challenge: the server checks that the answer is to its own challenge and that G^X mod N = Y.
TEST_P(LoginServerPeerTest, ChallengeAnswerChecked) {
  ServerTlv0x122 challenge;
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
    w.u16(1).u8(2).u16(1).u8(23).u16(1).u8(9).u16(1).u8(x).u32(12).u16(0);
    const std::vector<Bytes> records = {record(0x104, *server.loginContext(kUin)), record(0x123, w.data())};
    auto r = readReply(client.exchange(requestFrame(kUin, 6, records, agreement)).bytes, agreement.shareKey);
    return r ? int{r->code} : -1;
  };
  EXPECT_EQ(answer(4), 6);
  EXPECT_EQ(answer(5), 0);
  ASSERT_TRUE(server.waitForRequests(3, 5s));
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
  TeaKey sKey{};
  const PasswordLogin login = passwordLogin(kUin, kPassword);
  const ClientResult refused = client.exchange(requestFrame(kUin, 9, login.records, agreement, 1, &sKey));
  EXPECT_FALSE(readReply(refused.bytes, agreement.shareKey)) << "not under the share key";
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

  const PasswordLogin resend = passwordLogin(kUin, kPassword, true);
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
  EXPECT_EQ(seen[1].a1Key, resend.a1);
}

// The reply key on demand: a forged reply to a type 1 request under the frame key, or a wrong key.
TEST_P(LoginServerPeerTest, ReplyKeyOnDemand) {
  server.script(
      {LoginReply::withCode(0).under(LoginReplyKey::FrameKey), LoginReply::withCode(0).under(LoginReplyKey::Wrong)});
  TestClient client(server, GetParam());
  TeaKey sKey{};
  const ClientResult forged = client.exchange(requestFrame(kUin, 3, {}, agreement, 1, &sKey));
  EXPECT_FALSE(readReply(forged.bytes, agreement.shareKey));
  EXPECT_TRUE(readReply(forged.bytes, sKey));
  const ClientResult wrong = client.exchange(requestFrame(kUin, 3, {}, agreement, 1, &sKey));
  ASSERT_TRUE(parseLoginReplyFrame(wrong.bytes));
  EXPECT_FALSE(readReply(wrong.bytes, agreement.shareKey));
  EXPECT_FALSE(readReply(wrong.bytes, sKey));
}

// Damaged lists and a ticket record under another key, for the client's damaged-reply table.
TEST_P(LoginServerPeerTest, DamagedListsAndForeignTicketKey) {
  LoginReply damagedOuter = LoginReply::withCode(0);
  damagedOuter.add(LoginReply::damagedRecord());
  LoginReply damagedInner = LoginReply::success();
  damagedInner.addInner119(LoginReply::damagedRecord());
  LoginReply foreignKey = LoginReply::success();
  foreignKey.ticketKey = keyOf(testRandomBytes(16));
  server.script({damagedOuter, damagedInner, foreignKey});
  TestClient client(server, GetParam());
  const PasswordLogin login = passwordLogin(kUin, kPassword);
  auto plainOf = [&](const ClientResult& r) {
    return teaChainDecrypt(parseLoginReplyFrame(r.bytes)->cipher, agreement.shareKey);
  };
  auto outer = plainOf(client.exchange(requestFrame(kUin, 9, login.records, agreement)));
  ASSERT_TRUE(outer);
  EXPECT_FALSE(parseLoginReplyBody(*outer));
  auto inner = parseLoginReplyBody(*plainOf(client.exchange(requestFrame(kUin, 9, login.records, agreement))));
  ASSERT_TRUE(inner);
  auto tickets = teaChainDecrypt(find(inner->records, 0x119)->value, login.a1);
  ASSERT_TRUE(tickets);
  EXPECT_FALSE(readCountedRecordList(*tickets));
  auto foreign = parseLoginReplyBody(*plainOf(client.exchange(requestFrame(kUin, 9, login.records, agreement))));
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(teaChainDecrypt(find(foreign->records, 0x119)->value, login.a1));
}

// Scripts per sub-command come before the general script, which comes before a handler.
TEST_P(LoginServerPeerTest, ScriptsThenHandlers) {
  server.setHandler(kLoginCommand, 4, [](const LoginRequestSeen& seen, LoginServerPeer&) {
    LoginReply r = LoginReply::withCode(0);
    r.add(ServerTlv0x113{kUin, 0, "by handler"}.encode());
    return r;
  });
  server.script({LoginReply::withCode(7)});
  server.scriptFor(4, {LoginReply::withCode(5)});
  TestClient client(server, GetParam());
  auto send = [&](uint16_t sub) {
    auto r = readReply(client.exchange(requestFrame(kUin, sub, {record(0x112, {'n'})}, agreement)).bytes,
                       agreement.shareKey);
    return r ? int{r->code} : -1;
  };
  EXPECT_EQ(send(4), 5);  // its own script
  EXPECT_EQ(send(4), 7);  // the general script
  EXPECT_EQ(send(4), 0);  // the handler
  ASSERT_TRUE(server.waitForRequests(3, 5s));
  EXPECT_EQ(server.requests()[2].replyCode, 0);
}

// A request the server cannot read is recorded with the reason and never answered.
TEST_P(LoginServerPeerTest, UnreadableRequestRecordedAndLeftUnanswered) {
  TestClient client(server, GetParam());
  TestKeyAgreement stranger = agreement;
  stranger.shareKey = keyOf(testRandomBytes(16));
  const ClientResult result = client.exchange(requestFrame(kUin, 9, {}, stranger), 2s);
  EXPECT_TRUE(result.closed);
  EXPECT_FALSE(parseLoginReplyFrame(result.bytes));
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  EXPECT_EQ(server.requests()[0].error, "body does not decipher");
  EXPECT_FALSE(server.requests()[0].replyCode);
}

// The library's fallback pair: a public key the server registered goes with its fixed share key.
TEST_P(LoginServerPeerTest, FallbackPair) {
  TestKeyAgreement fallback{Bytes(25, 0x02), keyOf(testRandomBytes(16))};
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
  challenge.y = {0x08};
  struct Case {
    LoginReply reply;
    uint8_t code;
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
  for (const auto& c : cases) script.push_back(c.reply);
  server.script(script);
  TestClient client(server, Transport::Tcp);
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.code});
    TeaKey sKey{};
    const ClientResult r =
        client.exchange(requestFrame(kUin, 9, passwordLogin(kUin, kPassword).records, agreement, 1, &sKey));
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
  reply.add(list).add(host).add(ServerTlv0x150{5, 0});
  reply.addInner119(ServerTlv0x186{0, 1}.encode());
  reply.addInner119(ServerTlv0x149{1, "title", "content", "https://example.org/"}.encode());
  server.script({reply});
  server.setTicketLifetimes(ServerTlv0x138{{{0x10a, 3600, 0}, {0x11c, 600, 0}}});

  PasswordLogin login = passwordLogin(kUin, kPassword);
  login.records.push_back(record(0x187, Bytes(3000, 0x87)));
  platform::HttpClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + LoginServerPeer::kHttpPath;
  request.body = requestFrame(kUin, 9, login.records, agreement);
  request.timeoutSeconds = 10;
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
  ASSERT_GE(inner->size(), 3u);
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
  ASSERT_EQ(readReply(client.exchange(requestFrame(kUin, 9, login.records, agreement)).bytes, agreement.shareKey)->code,
            0);
  const LoginIssuedTickets issued = server.issuedTickets().back();

  server.setHandler(kTransferCommand, 85, [](const LoginRequestSeen&, LoginServerPeer&) {
    LoginReply r = LoginReply::withCode(0);
    r.subCommand = 1;
    r.reserved = {0xEE};
    r.data = {'o', 'k'};
    return r;
  });
  LoginReply refused = LoginReply::withCode(180);
  refused.records = {tlvBytes(0x100, Bytes{1}), tlvBytes(0x172, Bytes{0xC1, 0xC2})};
  server.scriptFor(kTransferCommand, 7, {refused});  // the transfer command's sub-command is its role

  ClientPkgHead head;
  head.uin = kUin;
  auto send = [&](bool ecdh, uint8_t type, const TransferBody& body, TeaKey& sKey) {
    sKey = keyOf(testRandomBytes(16));
    return client.exchange(buildTransferRequestFrame(head, ecdh, type, sKey, agreement.clientPublicKey,
                                                     buildTransferBody(body), agreement.shareKey));
  };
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
  data.u32(1700000000).bytes(Bytes{'l', 's', 't'});
  report.data = teaEncryptRandom(data.data(), keyOf(issued.stKey));
  TeaKey sKey{};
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
  plainReport.data = {0, 0, 0, 1, 'x'};
  auto second = plainOf(send(true, 3, plainReport, sKey), sKey);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, 180);
  auto records = readCountedRecordList(second->data);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[1].tag, 0x172);

  // The other form: sKey in front; the built-in answer.
  plainReport.backSig.reset();
  auto third = plainOf(send(false, 0, plainReport, sKey), sKey);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->code, 0);

  ASSERT_TRUE(server.waitForRequests(4, 5s));
  const auto seen = server.requests();
  ASSERT_TRUE(seen[1].ok()) << seen[1].error;
  ASSERT_TRUE(seen[1].transfer);
  EXPECT_EQ(seen[1].head.command, kTransferCommand);
  EXPECT_EQ(seen[1].head.cmdVer, 6);
  EXPECT_EQ(seen[1].keyUsed, LoginBodyKey::ShareKey);
  EXPECT_EQ(seen[1].transfer->role, 85u);
  EXPECT_EQ(seen[1].transfer->appId, kAppId);
  EXPECT_EQ(seen[1].transfer->serverTime, 1700000000u);
  EXPECT_EQ(seen[1].transfer->payload, Bytes({'l', 's', 't'}));
  ASSERT_TRUE(seen[2].transfer);
  EXPECT_EQ(seen[2].encryptionType, 3);
  EXPECT_EQ(seen[2].keyUsed, LoginBodyKey::FrameKey);
  EXPECT_TRUE(seen[2].clientPublicKey.empty());
  EXPECT_EQ(seen[2].transfer->backSig, Bytes({0xC1, 0xC2}));
  EXPECT_EQ(seen[2].transfer->payload, Bytes{'x'});
  ASSERT_TRUE(seen[3].transfer);
  EXPECT_EQ(seen[3].head.cmdVer, 0);
  EXPECT_EQ(seen[3].keyUsed, LoginBodyKey::FrameKey);
  EXPECT_FALSE(seen[3].transfer->backSig);
}

class LoginServerFaultTest : public ::testing::TestWithParam<Transport> {
 protected:
  LoginServerPeer server;
  TestKeyAgreement agreement = server.clientAgreement();
};

INSTANTIATE_TEST_SUITE_P(Roads, LoginServerFaultTest, ::testing::Values(Transport::Tcp, Transport::Http),
                         [](const auto& info) { return info.param == Transport::Tcp ? "Tcp" : "Http"; });

// Each fault as the client sees it, on both roads.
TEST_P(LoginServerFaultTest, FaultsOnDemand) {
  auto frameFor = [&] { return requestFrame(kUin, 3, {}, agreement); };
  const bool http = GetParam() == Transport::Http;
  {
    SCOPED_TRACE("bad start byte");
    server.script({LoginReply::faulty(LoginFault::BadStartByte)});
    const auto r = TestClient(server, GetParam()).exchange(frameFor());
    ASSERT_FALSE(r.bytes.empty());
    EXPECT_EQ(r.bytes.front(), 0x05);
    EXPECT_EQ(r.bytes.back(), 0x03);
  }
  {
    SCOPED_TRACE("bad end byte");
    server.script({LoginReply::faulty(LoginFault::BadEndByte)});
    const auto r = TestClient(server, GetParam()).exchange(frameFor());
    ASSERT_FALSE(r.bytes.empty());
    EXPECT_EQ(r.bytes.front(), 0x02);
    EXPECT_EQ(r.bytes.back(), 0x04);
  }
  {
    SCOPED_TRACE("bad length");
    server.script({LoginReply::faulty(LoginFault::BadLength, 10)});
    TestClient client(server, GetParam());
    auto r = client.exchange(frameFor());
    ASSERT_GE(r.bytes.size(), 3u);
    EXPECT_EQ(r.bytes[1] << 8 | r.bytes[2], 10);
    if (!http) readInto(client.fd(), r, 33, 5s);  // the whole frame still comes (33 bytes for an empty reply)
    EXPECT_GT(r.bytes.size(), 17u);
    EXPECT_EQ(r.bytes.back(), 0x03);
  }
  {
    SCOPED_TRACE("truncated");
    server.script({LoginReply::faulty(LoginFault::Truncate, 20)});
    TestClient client(server, GetParam());
    auto r = client.exchange(frameFor());
    if (!http) readInto(client.fd(), r, SIZE_MAX, 5s);
    EXPECT_EQ(r.bytes.size(), 20u);
    EXPECT_TRUE(r.closed);
    if (http) {
      EXPECT_EQ(r.httpStatus, 200);
    }
  }
  {
    SCOPED_TRACE("reset");
    server.script({LoginReply::faulty(LoginFault::Reset)});
    const auto r = TestClient(server, GetParam()).exchange(frameFor());
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_TRUE(r.reset);
  }
  {
    SCOPED_TRACE("clean close");
    server.script({LoginReply::faulty(LoginFault::Close)});
    const auto r = TestClient(server, GetParam()).exchange(frameFor());
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_TRUE(r.closed);
    EXPECT_FALSE(r.reset);
  }
  {
    SCOPED_TRACE("silence");
    server.script({LoginReply::faulty(LoginFault::Silence)});
    const auto r = TestClient(server, GetParam()).exchange(frameFor(), 150ms);
    EXPECT_TRUE(r.bytes.empty());
    if (!http) {
      EXPECT_FALSE(r.closed);
    }
  }
  {
    SCOPED_TRACE("delay");
    server.script({LoginReply::withCode(0).after(100ms)});
    const auto start = std::chrono::steady_clock::now();
    const auto r = TestClient(server, GetParam()).exchange(frameFor());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_TRUE(readReply(r.bytes, agreement.shareKey));
  }
  if (http) {
    SCOPED_TRACE("HTTP status");
    LoginReply reply = LoginReply::withCode(0);
    reply.httpStatus = 503;
    server.script({reply});
    const auto r = TestClient(server, GetParam()).exchange(frameFor());
    EXPECT_EQ(r.httpStatus, 503);
  }
  ASSERT_TRUE(server.waitForRequests(http ? 9 : 8, 5s));
  for (const auto& seen : server.requests()) EXPECT_TRUE(seen.ok()) << seen.error;
}

// Over TCP a stream that does not start a frame is noted and ended.
TEST(LoginServerPeerStream, BadStartOfStream) {
  LoginServerPeer server;
  const int fd = connectTo(server.port());
  const Bytes junk = {0x07, 0x00, 0x10};
  ASSERT_TRUE(LoopbackListener::sendAll(fd, junk.data(), junk.size()));
  ClientResult r;
  readInto(fd, r, 1, 5s);
  ::close(fd);
  EXPECT_TRUE(r.closed);
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  EXPECT_EQ(server.requests()[0].error, "bad start byte");
}

// The test side's agreement: both halves reach the same share key; a non-point agrees nothing.
TEST(LoginServerPeerKeys, AgreementAndFixedKey) {
  const TestEcdhKey server = TestEcdhKey::testServerKey();
  EXPECT_EQ(server.publicUncompressedHex(), kTestLoginServerPublicKeyHex);
  EXPECT_EQ(server.privateHex(), kTestLoginServerPrivateKeyHex);
  auto pair = agreeWithServer(*bytesFromHex(kTestLoginServerPublicKeyHex));
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->clientPublicKey.size(), 25u);
  EXPECT_TRUE(pair->clientPublicKey[0] == 0x02 || pair->clientPublicKey[0] == 0x03);
  EXPECT_EQ(server.shareKey(pair->clientPublicKey), pair->shareKey);
  auto secret = server.sharedSecret(pair->clientPublicKey);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 24u);
  EXPECT_EQ(testMd5(*secret), pair->shareKey);

  Bytes notAPoint = pair->clientPublicKey;
  notAPoint[0] = 0x05;
  EXPECT_FALSE(server.shareKey(notAPoint));
  EXPECT_FALSE(server.shareKey(Bytes(49, 0x04)));
  EXPECT_FALSE(TestEcdhKey::fromPrivateHex("00"));
}

}  // namespace
