// The test login server's faults on demand, a stream that does not start a frame, and the test side's
// key agreement.

#include "tests/login/protocol/LoginServerPeerClient.h"

namespace {

class LoginServerFaultTest : public ::testing::TestWithParam<Transport> {
 protected:
  // Declared before agreement, whose initializer calls it; members are initialized in the order of
  // declaration.
  LoginServerPeer server;
  TestKeyAgreement agreement = server.clientAgreement();
};

INSTANTIATE_TEST_SUITE_P(Roads, LoginServerFaultTest, ::testing::Values(Transport::Tcp, Transport::Http),
                         [](const auto& info) { return info.param == Transport::Tcp ? "Tcp" : "Http"; });

// Each fault as the client sees it, on both roads.
TEST_P(LoginServerFaultTest, FaultsOnDemand) {
  // Every call builds a new request with its own random frame key. It has no records, because only
  // the reply matters here.
  auto frameFor = [&] { return requestFrame(kUin, 3, {}, agreement); };
  const bool http = GetParam() == Transport::Http;
  {
    SCOPED_TRACE("bad start byte");
    server.script({LoginReply::faulty(LoginFault::BadStartByte)});
    // A client for one exchange only, so a connection damaged or ended by one fault is not used
    // for the next.
    const auto r = TestClient(server, GetParam()).exchange(frameFor());
    ASSERT_FALSE(r.bytes.empty());
    EXPECT_EQ(r.bytes.front(), 0x05);
    // The end byte is still the regular 0x03, so just the start is spoiled; the next block shows
    // the reverse.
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
    // The length field says 10 while the frame really has 33 bytes.
    server.script({LoginReply::faulty(LoginFault::BadLength, 10)});
    TestClient client(server, GetParam());
    auto r = client.exchange(frameFor());
    ASSERT_GE(r.bytes.size(), 3u);
    EXPECT_EQ(r.bytes[1] << 8 | r.bytes[2], 10);
    // Over TCP exchange trusts the length field and may stop after 10 bytes, so the rest is read
    // here. Over HTTP the whole body has already been taken.
    if (!http) readInto(client.fd(), r, 33, 5s);  // the whole frame still comes (33 bytes for an empty reply)
    EXPECT_GT(r.bytes.size(), 17u);
    EXPECT_EQ(r.bytes.back(), 0x03);
  }
  {
    SCOPED_TRACE("truncated");
    server.script({LoginReply::faulty(LoginFault::Truncate, 20)});
    TestClient client(server, GetParam());
    auto r = client.exchange(frameFor());
    // With no reachable byte count, this read ends only when the server closes or the time runs
    // out, so closed below shows a real end of the connection.
    if (!http) readInto(client.fd(), r, SIZE_MAX, 5s);
    EXPECT_EQ(r.bytes.size(), 20u);
    EXPECT_TRUE(r.closed);
    // The HTTP client sets closed in any case, so the status is checked too: the response head
    // arrives whole and only the body is cut short.
    if (http) {
      EXPECT_EQ(r.httpStatus, 200);
    }
  }
  {
    SCOPED_TRACE("reset");
    server.script({LoginReply::faulty(LoginFault::Reset)});
    const auto r = TestClient(server, GetParam()).exchange(frameFor());
    EXPECT_TRUE(r.bytes.empty());
    // A reset shows as ECONNRESET from recv, whereas the clean close in the next block shows as a
    // read of zero bytes.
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
    // The short limit bounds the wait, as no answer is coming and the default would take five
    // seconds.
    const auto r = TestClient(server, GetParam()).exchange(frameFor(), 150ms);
    EXPECT_TRUE(r.bytes.empty());
    // Over HTTP exchange reports closed whatever the server did, so only TCP can show that the
    // connection stayed open.
    if (!http) {
      EXPECT_FALSE(r.closed);
    }
  }
  {
    SCOPED_TRACE("delay");
    server.script({LoginReply::withCode(0).after(100ms)});
    // The clock starts before connecting, so the measured time covers the whole delay, and the
    // default limit of five seconds leaves room for it.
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
  // Eight blocks run on both roads with one request each; the status block adds a ninth over HTTP.
  ASSERT_TRUE(server.waitForRequests(http ? 9 : 8, 5s));
  // The faults touch the replies only, so each request must have been read without an error.
  for (const auto& seen : server.requests()) EXPECT_TRUE(seen.ok()) << seen.error;
}

// Over TCP a stream that does not start a frame is noted and ended.
TEST(LoginServerPeerStream, BadStartOfStream) {
  LoginServerPeer server;
  const int fd = connectTo(server.port());
  // A frame starts with 0x02. Three bytes with another first byte are enough for the server to
  // give up without waiting for more.
  const Bytes junk = {0x07, 0x00, 0x10};
  ASSERT_TRUE(LoopbackListener::sendAll(fd, junk.data(), junk.size()));
  ClientResult r;
  // Asks for one byte that should never come. Had the server answered, the read would stop with
  // closed still false.
  readInto(fd, r, 1, 5s);
  ::close(fd);
  EXPECT_TRUE(r.closed);
  // Even a stream that never became a frame gets an entry in the log, with the reason as its
  // error.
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
  // A compressed point: one prefix byte, 0x02 or 0x03, and a 24-byte x coordinate.
  ASSERT_EQ(pair->clientPublicKey.size(), 25u);
  EXPECT_TRUE(pair->clientPublicKey[0] == 0x02 || pair->clientPublicKey[0] == 0x03);
  // The server derives the key from the client's public key alone and must arrive at what the
  // client computed.
  EXPECT_EQ(server.shareKey(pair->clientPublicKey), pair->shareKey);
  auto secret = server.sharedSecret(pair->clientPublicKey);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 24u);
  // The share key is the MD5 of the 24-byte shared secret, which gives the 16 bytes a TEA key
  // needs.
  EXPECT_EQ(testMd5(*secret), pair->shareKey);

  Bytes notAPoint = pair->clientPublicKey;
  // 0x05 is not a prefix of an encoded point, so the otherwise good key must be refused.
  notAPoint[0] = 0x05;
  EXPECT_FALSE(server.shareKey(notAPoint));
  // 49 bytes starting with 0x04 have the form of an uncompressed point, 1 + 24 + 24, so here the
  // coordinates have to be rejected and not the shape.
  EXPECT_FALSE(server.shareKey(Bytes(49, 0x04)));
  // Zero is not a valid private key on a curve.
  EXPECT_FALSE(TestEcdhKey::fromPrivateHex("00"));
}

}  // namespace
