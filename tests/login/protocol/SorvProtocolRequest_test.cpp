// The request side of the engine: the frame, the TGTGT ticket, the 0x144 body, reset, the
// connection, and every sub-command's records in their order, read back on the test side.

#include <gtest/gtest.h>

#include <functional>

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "tests/login/protocol/ProtocolFixture.h"

namespace sorvel::test {
namespace {

using Tags = std::vector<uint16_t>;

// 0x187 and 0x190 go out only when the machine has a MAC address and a vendor ID. The expected
// lists therefore ask the platform info while the test runs, and hold on machines with both, one
// or neither.
Tags macAndVendor() {
  Tags t;
  auto mac = sorvelPlatformInfo->sMacInfo();
  if (mac && !mac->empty()) t.push_back(0x187);
  auto vendor = sorvelPlatformInfo->sVendorID();
  if (vendor && !vendor->empty()) t.push_back(0x190);
  return t;
}
// Joins expected tag lists in wire order. Tags is only an alias of std::vector, so this operator
// is found because its callers are in the same namespace, not through the type of its arguments.
Tags operator+(Tags a, const Tags& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using RequestSorvProtocolTest = ProtocolTest;

// Framing the same body twice separates what is fixed from what is fresh: length, type, public key
// and plain text must agree with the input, while the key bytes must differ from frame to frame.
TEST_F(RequestSorvProtocolTest, FrameLengthKeyAndBothEncryptionTypes) {
  const Bytes body(30, 0xAB);
  Bytes first, second;
  ASSERT_EQ(engine->geneECDHReqPkg(body, first), 0);
  ASSERT_EQ(engine->geneECDHReqPkg(body, second), 0);
  auto a = decodeRequestFrameRaw(first);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->length, first.size());
  EXPECT_EQ(a->type, 1);
  EXPECT_EQ(a->pubKey, clientPubKeyForTests());
  EXPECT_EQ(a->plain, body);
  // The sixteen bytes from offset 30 hold the frame's own key. Two frames of one body must not
  // share it.
  EXPECT_NE(Bytes(first.begin() + 30, first.begin() + 46), Bytes(second.begin() + 30, second.begin() + 46));

  // In the key-agreement fallback the body travels under the frame's own key, with no public key.
  delegate.loginProcess = true;
  delegate.ecdhBack = 1;
  Bytes kc;
  ASSERT_EQ(engine->geneECDHReqPkg(body, kc), 0);
  // 51 bytes are fixed, the public key adds none in this mode, and the 30-byte body grows to 40
  // when enciphered, which makes 91.
  EXPECT_EQ(kc.size(), 91u);  // 51 + 0 + 40
  auto b = decodeRequestFrameRaw(kc);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->length, 91);
  EXPECT_EQ(b->type, 2);
  EXPECT_TRUE(b->pubKey.empty());
  EXPECT_EQ(b->plain, body);
}

TEST_F(RequestSorvProtocolTest, NoShareKeyMeansNothingIsFramed) {
  ResetSorvelPlatformInfoForTesting();
  // Starting the platform info afresh leaves it without the share key that the fixture had set up.
  InitSorvelPlatformInfo();  // no key agreement yet
  Bytes frame;
  EXPECT_EQ(engine->geneECDHReqPkg(Bytes(8, 1), frame), 4);
  EXPECT_TRUE(frame.empty());
  addBuff(0x104);
  // 0x104 was added just before, so the 4 comes from the missing key and not from a missing
  // record. The failure shows up after connecting, hence the checks that nothing was written,
  // nothing is in flight and the connection is closed again.
  EXPECT_EQ(engine->refreshPic(), 4);
  EXPECT_TRUE(adapter().writes.empty());
  EXPECT_EQ(engine->nowFunction(), 0);
  EXPECT_FALSE(adapter().connected);
}

// The two account numbers have different jobs: 987654321 goes into the key that enciphers the
// ticket, 123456 into the ticket's body. Swapping them would give a ticket that does not decipher
// here. The function returns 1 for success, unlike the request calls, which return 0.
TEST_F(RequestSorvProtocolTest, TgtgtUsesMuinForTheKeyAndKeepsTheUinInside) {
  engine->setSrcAppid(7, 1, 42, 3);
  const Bytes md5(16, 0x33);
  MemSig out;
  ASSERT_EQ(engine->genTGTGTbyPasswd(md5, 123456, 1, &out, 3, 987654321), 1);
  EXPECT_EQ(out.sigName, "TGTGT");
  EXPECT_EQ(out.dwAppid, 42u);
  ASSERT_TRUE(out.sig && out.sigKey);
  kuile::test::RecordWriter keySource;
  // The key is the MD5 of the 16-byte password hash followed by the number as eight big-endian
  // bytes, 24 bytes in all.
  keySource.bytes(md5).u64(987654321);
  auto key = SorvelMd5HashBuffer(keySource.data());
  auto plain = kuile::test::teaChainDecrypt(*out.sig, teaKey(key));
  ASSERT_TRUE(plain);
  // The fields read below add up to this: 26 bytes through the account number, 9 to the flag, 32
  // for the hash and the new key, 21 through the GUID and 8 for the last two numbers.
  ASSERT_EQ(plain->size(), 96u);
  kuile::test::RecordReader r(*plain);
  EXPECT_EQ(r.u16(), 3);
  // Fields read without a check are there to move the reader on to the next one.
  r.u32();
  EXPECT_EQ(r.u32(), 0u);   // wDBBufVer
  EXPECT_EQ(r.u32(), 42u);  // dwAppID
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.u64(), 123456u);
  r.u32();
  r.u32();
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.bytes(16), md5);
  const auto a1 = r.bytes(16);
  EXPECT_EQ(*a1, Bytes(engine->A1_Key().begin(), engine->A1_Key().end()));
  // One new key appears in three places: inside the ticket, in the engine and in the signature
  // handed back. They have to agree, because the reply's 0x119 is deciphered under the engine's
  // copy.
  EXPECT_EQ(*a1, *out.sigKey);
  EXPECT_EQ(r.u32(), 0u);
  r.u8();
  EXPECT_EQ(r.bytes(16), sorvelPlatformInfo->guid());
  EXPECT_EQ(r.u32(), 3u);  // dwSubAppID
  EXPECT_EQ(r.u32(), 3u);  // sigSrc
  // With no place to put the ticket the call returns 0.
  EXPECT_EQ(engine->genTGTGTbyPasswd(md5, 1, 1, nullptr, 1, 0), 0);
}

// The counts follow a simple sum. One GUID and no domains give 2 records, a second GUID adds one,
// and 0x16b adds one, so two GUIDs with domains give 4. Sub-command 11 leaves out the record for
// the second GUID and stays at 2.
TEST_F(RequestSorvProtocolTest, Body144IsMadeOnceWithItsCountByGuidsAndDomains) {
  struct Case {
    int guids;
    bool domains;
    uint16_t sub;
    uint16_t count;
  };
  for (const Case c :
       {Case{1, false, 9, 2}, Case{2, false, 9, 3}, Case{2, true, 9, 4}, Case{2, false, 11, 2}, Case{1, true, 9, 3}}) {
    SCOPED_TRACE(testing::Message() << c.guids << " guids, domains " << c.domains << ", sub " << c.sub);
    // 0x144 is made only once until a reset, so without this each later row would find the body of
    // the first.
    engine->resetProtocol();
    // The GUIDs written to the pasteboard are files that outlive the reset. Left there, those of
    // one row would be counted in the next.
    std::filesystem::remove_all(home.shared() / "Pasteboards");
    for (int i = 0; i < c.guids; ++i) (void)sorvelPlatformInfo->writeGuidToPasteBoard(Bytes(16, uint8_t(0x70 + i)));
    if (c.domains) addBuff(0x16b, {0, 0});
    auto sig = ticket(0x21);
    ASSERT_EQ(engine->genEncryptBody_0x144(*sig, c.sub), 1);
    auto stored = std::dynamic_pointer_cast<SorvTlv_Buff>(engine->basicTlvByTag(0x144));
    ASSERT_TRUE(stored);
    auto plain = kuile::test::teaChainDecrypt(
        stored->acSigBuff, kuile::test::TeaKey{0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21,
                                               0x21, 0x21, 0x21, 0x21});
    ASSERT_TRUE(plain);
    kuile::test::RecordReader r(*plain);
    // The body opens with a record count that is written apart from the records. Reading the list
    // to its end and comparing both catches a count that was not raised along with an added
    // record.
    EXPECT_EQ(r.u16(), c.count);
    auto list = kuile::test::readTlvList(*r.bytes(r.left()));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.count);
    // Made once: another ticket and sub-command leave it as it is.
    const Bytes before = stored->acSigBuff;
    // The call still reports success when the body is already there. A caller that wants one under
    // a new ticket has to reset first.
    ASSERT_EQ(engine->genEncryptBody_0x144(*ticket(0x99), 13), 1);
    EXPECT_EQ(std::dynamic_pointer_cast<SorvTlv_Buff>(engine->basicTlvByTag(0x144))->acSigBuff, before);
  }
}

// Reset clears what belongs to one login attempt and keeps the seven records the engine needs for
// the next. Of the three added here only 0x149 survives; 0x104 and 0x16b go.
TEST_F(RequestSorvProtocolTest, ResetKeepsTheSevenRecordsAndTheKeys) {
  addBuff(0x104);
  addBuff(0x149);
  addBuff(0x16b);
  // The pointer is held across the reset, so the checks below show that the kept 0x116 is cleared
  // in place: the two other appids and the 0xF0 bits are gone, though the record remains.
  auto t116 = std::dynamic_pointer_cast<SorvTlv_0x116>(engine->basicTlvByTag(0x116));
  std::vector<uint32_t> others{5, 6};
  engine->setOtherAppidList(&others, 2, 0xF0);
  EXPECT_EQ(t116->cAppidNum, 2);
  MemSig out;
  ASSERT_EQ(engine->genTGTGTbyPasswd(Bytes(16, 1), 1, 1, &out, 1, 0), 1);
  const auto a1 = engine->A1_Key();
  EXPECT_EQ(engine->resetProtocol(), 1);
  std::vector<std::string> kept;
  for (const auto& [k, v] : engine->basicInfoTlvList()) kept.push_back(k);
  // The keys are sorted as text and not as numbers, which is why 0x18 comes after 0x149.
  EXPECT_EQ(kept, (std::vector<std::string>{"0x100", "0x107", "0x116", "0x142", "0x147", "0x149", "0x18"}));
  EXPECT_EQ(t116->dwGetAppSig, 0u);
  EXPECT_EQ(t116->cAppidNum, 0);
  // The A1 key outlasts the reset, so code that wants a new one has to make or hand over a new
  // ticket.
  EXPECT_EQ(engine->A1_Key(), a1);
}

TEST_F(RequestSorvProtocolTest, ConnectionTakesTheNextServerOverTheOtherTransportOnRetry) {
  addBuff(0x104);
  ASSERT_EQ(engine->refreshPic(), 0);
  // cConn tells whether the request had to open a connection: 1 for the first, 0 for the second,
  // which finds the adapter connected and adds a write without another connect.
  EXPECT_EQ(engine->stInfo().cConn, 1);
  EXPECT_EQ(adapter().host, "login.test");
  EXPECT_EQ(adapter().timeout, 3);
  ASSERT_EQ(engine->refreshPic(), 0);
  EXPECT_EQ(engine->stInfo().cConn, 0);  // already connected
  EXPECT_EQ(adapter().connects, 1);
  EXPECT_EQ(adapter().writes[0].service, "sorvel.login");

  // A password login that fails on the socket is sent once more: switch first, then the next server.
  adapter().fail(54);
  // Drops what the failed refresh left behind, so that the list compared below covers only the
  // login and its re-send.
  servers->events.clear();
  ASSERT_EQ(engine->loginWithPasswd(ticket(), std::nullopt, 1), 0);
  adapter().fail(54);
  EXPECT_EQ(servers->events, (std::vector<std::string>{"switch", "next"}));
  EXPECT_EQ(adapter().host, "login2.test");
  EXPECT_EQ(engine->stInfo().wTry, 1);
}

// The server is looked for before the records are checked. nameToUin has no 0x112 here and would
// otherwise give 4, yet it gives 5 like the rest. Since the list must stay as it was, a caller can
// try again later without a reset.
TEST_F(RequestSorvProtocolTest, EveryBuilderWithoutAServerSendsNothingAndLeavesTheListAlone) {
  servers->available = false;
  addBuff(0x104);
  // A copy, not a reference, so that it keeps the state from before the calls.
  const auto before = engine->basicInfoTlvList();
  // exchangeSig stands here three times because its overloads are separate requests: the ticket
  // alone is sub-command 10, optional picture bytes make it 15, and a second ticket makes it 11.
  const std::vector<std::function<int()>> builders = {
      [&] { return engine->loginWithPasswd(ticket(), std::nullopt, 1); },
      [&] { return engine->checkPic(); },
      [&] { return engine->refreshPic(); },
      [&] { return engine->checkSmsCode(); },
      [&] { return engine->refreshSmsCode(); },
      [&] { return engine->nameToUin(); },
      [&] { return engine->exchangeSig(ticket()); },
      [&] { return engine->exchangeSig(ticket(), std::optional<Bytes>()); },
      [&] { return engine->exchangeSig(ticket(), ticket()); },
      [&] { return engine->checkChallenge(5); },
      [&] { return engine->quickLogin(ticket(), std::nullopt); },
      [&] { return engine->checkSmsVerifyLoginAccount(); },
      [&] { return engine->checkSmsVerifyLoginCode(); },
      [&] { return engine->refreshSmsVerifyLoginCode(); },
      [&] { return engine->negotiateSecGUID(); },
  };
  for (size_t i = 0; i < builders.size(); ++i) {
    EXPECT_EQ(builders[i](), 5) << "builder " << i;
    EXPECT_EQ(engine->basicInfoTlvList(), before) << "builder " << i;
  }
  for (const auto& a : adapters) EXPECT_TRUE(a->writes.empty());
}

// Each row: what the basic list holds, the call, and the records the server must find, in order.
struct RequestCase {
  const char* name;
  // Runs after the reset and may be null, which leaves just the records that a reset keeps.
  std::function<void(ProtocolTest&)> setup;
  std::function<int(SorvProtocol&)> call;
  uint16_t subCmd;
  const char* service;
  // A function and not a plain list, because some rows depend on the platform info and have to
  // read it once the fixture is up.
  std::function<Tags()> expected;
};

// Runs a table of requests against one engine. Each row resets it, makes its single call and reads
// the frame back with the test side's decoder, so the order compared is the order on the wire.
class RecordOrderSorvProtocolTest : public ProtocolTest {
 protected:
  void run(const RequestCase& c) {
    SCOPED_TRACE(c.name);
    engine->resetProtocol();
    // With the earlier adapters gone, adapter() is the one this row's call opened, and the count
    // of one write below belongs to it alone.
    adapters.clear();
    if (c.setup) c.setup(*this);
    ASSERT_EQ(c.call(*engine), 0);
    ASSERT_EQ(adapter().writes.size(), 1u);
    EXPECT_EQ(adapter().writes.back().service, c.service);
    auto frame = lastFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->command, 0x810);
    EXPECT_EQ(frame->subCmd, c.subCmd);
    EXPECT_EQ(frame->tags(), c.expected());
    // The count in the frame is written apart from the records, so it is compared with what was
    // really found.
    EXPECT_EQ(frame->count, frame->records.size());
    // Closes the connection so that the next row has to open its own.
    adapter().disconnect();
  }
};

TEST_F(RecordOrderSorvProtocolTest, EverySubCommandSendsItsRecordsInOrder) {
  auto with = [](std::vector<uint16_t> tags) {
    return [tags](ProtocolTest& t) {
      for (uint16_t tag : tags) {
        // 0x112 is a text record and needs its own type. For the other tags two filler bytes do,
        // because the test compares tags and not contents.
        if (tag == 0x112) {
          auto name = std::make_shared<SorvTlv_String>(0x112);
          name->sString = "someone";
          t.engine->addBasicTlv(name);
        } else {
          t.engine->addBasicTlv(std::make_shared<SorvTlv_Buff>(tag, Bytes{1, 2}));
        }
      }
    };
  };
  auto tags = [](Tags t) { return [t] { return t; }; };
  // The flag picks the row's variant, with 32 adding 0x185 to the frame. Picture bytes, when
  // given, add 0x16a.
  auto login = [](uint8_t flag, bool noPic) {
    return [flag, noPic](SorvProtocol& e) {
      return e.loginWithPasswd(ticket(), noPic ? std::optional<Bytes>(Bytes{7, 7}) : std::nullopt, flag);
    };
  };
  // The builder sets the order, not the setup: the second row adds 0x8 before 0x166, yet 0x166
  // goes second and 0x8 only after 0x16a. Some records are held but not sent. 0x193 displaces 0x2
  // in sub-command 2, and 10 and 11 leave out 0x400, which 15 sends. Sub-command 13 needs 0x153
  // but does not send it under its own tag.
  const std::vector<RequestCase> cases = {
      {"9 plain", nullptr, login(1, false), 9, "sorvel.login",
       [] {
         return Tags{0x100, 0x107, 0x116, 0x142, 0x16e, 0x147, 0x144, 0x145, 0x18, 0x141, 0x106} + macAndVendor() +
                Tags{0x191};
       }},
      {"9 with 0x104, flag 1", with({0x104, 0x8, 0x166, 0x112, 0x16b, 0x400}), login(1, true), 9, "sorvel.login",
       [] {
         return Tags{0x104, 0x166, 0x112, 0x142, 0x16b, 0x16e, 0x147, 0x144,
                     0x145, 0x18,  0x141, 0x106, 0x16a, 0x8,   0x400} +
                macAndVendor() + Tags{0x191};
       }},
      {"9 with 0x104, flag 32", with({0x104}), login(32, false), 9, "sorvel.login",
       [] {
         return Tags{0x104, 0x100, 0x107, 0x116, 0x142, 0x16e, 0x147, 0x144, 0x145, 0x18, 0x185, 0x141, 0x106} +
                macAndVendor() + Tags{0x191};
       }},
      {"2 prefers 0x193", with({0x104, 0x2, 0x193, 0x8}), [](SorvProtocol& e) { return e.checkPic(); }, 2,
       "sorvel.login", tags({0x104, 0x193, 0x8, 0x116})},
      {"2 with 0x2", with({0x104, 0x2}), [](SorvProtocol& e) { return e.checkPic(); }, 2, "sorvel.login",
       tags({0x104, 0x2, 0x116})},
      {"3", with({0x104}), [](SorvProtocol& e) { return e.refreshPic(); }, 3, "sorvel.login", tags({0x104, 0x116})},
      {"7", with({0x104, 0x174, 0x17c, 0x401}), [](SorvProtocol& e) { return e.checkSmsCode(); }, 7, "sorvel.login",
       tags({0x104, 0x174, 0x17c, 0x116, 0x401})},
      {"8", with({0x104, 0x174, 0x17a}), [](SorvProtocol& e) { return e.refreshSmsCode(); }, 8, "sorvel.login",
       tags({0x104, 0x17a, 0x174, 0x116})},
      {"4", with({0x112, 0x8}), [](SorvProtocol& e) { return e.nameToUin(); }, 4, "sorvel.name2uin",
       tags({0x100, 0x107, 0x116, 0x112, 0x8, 0x191})},
      {"10 leaves out 0x400", with({0x8, 0x400, 0x166}), [](SorvProtocol& e) { return e.exchangeSig(ticket()); }, 10,
       "sorvel.exchange_emp", tags({0x166, 0x100, 0x142, 0x16e, 0x147, 0x144, 0x145, 0x116, 0x18, 0x141, 0x10a, 0x8})},
      {"15", with({0x8, 0x400}),
       [](SorvProtocol& e) { return e.exchangeSig(ticket(), std::optional<Bytes>(Bytes{3})); }, 15,
       "sorvel.exchange_emp",
       [] {
         return Tags{0x100, 0x142, 0x16e, 0x147, 0x144, 0x107, 0x145, 0x116, 0x18, 0x141, 0x106, 0x16a, 0x8, 0x400} +
                macAndVendor();
       }},
      {"11", with({0x8, 0x400}), [](SorvProtocol& e) { return e.exchangeSig(ticket(), ticket(0x55)); }, 11,
       "sorvel.exchange_emp", tags({0x100, 0x10a, 0x143, 0x116, 0x142, 0x16e, 0x147, 0x8})},
      {"6", with({0x104, 0x123, 0x8}), [](SorvProtocol& e) { return e.checkChallenge(77); }, 6, "sorvel.login",
       tags({0x104, 0x123, 0x8})},
      {"13", with({0x148, 0x153, 0x112, 0x400}),
       [](SorvProtocol& e) { return e.quickLogin(ticket(), std::optional<Bytes>(Bytes{4})); }, 13, "sorvel.login",
       [] {
         return Tags{0x106, 0x16e, 0x147, 0x144, 0x100, 0x116, 0x112, 0x142, 0x145, 0x18, 0x141, 0x16a, 0x400} +
                macAndVendor();
       }},
      {"17", with({0x112, 0x8}), [](SorvProtocol& e) { return e.checkSmsVerifyLoginAccount(); }, 17, "sorvel.login",
       tags({0x100, 0x112, 0x8, 0x116, 0x142, 0x145})},
      {"18 without 0x104", with({0x127, 0x184}), [](SorvProtocol& e) { return e.checkSmsVerifyLoginCode(); }, 18,
       "sorvel.login", tags({0x127, 0x184, 0x116, 0x142})},
      {"19", with({0x104}), [](SorvProtocol& e) { return e.refreshSmsVerifyLoginCode(); }, 19, "sorvel.login",
       tags({0x104, 0x116})},
      {"20", with({0x104, 0x401}), [](SorvProtocol& e) { return e.negotiateSecGUID(); }, 20, "sorvel.login",
       tags({0x104, 0x116, 0x401})},
  };
  for (const auto& c : cases) run(c);
}

// The fallback changes the frame type of each request here to 2, but the signature goes only with
// those that carry a ticket: 9, 10 and 11. Sub-commands 6 and 19 must leave it out even though the
// delegate offers it.
TEST_F(RecordOrderSorvProtocolTest, BackSignatureModeAddsRecord172OnlyToTicketRequests) {
  delegate.loginProcess = true;
  delegate.ecdhBack = 1;
  delegate.backSig = Bytes{0xB, 0xB};
  auto check = [&](const char* name, std::function<int(SorvProtocol&)> call, bool has172) {
    SCOPED_TRACE(name);
    engine->resetProtocol();
    // 0x104 and 0x123 are added for the sake of sub-commands 6 and 19, which send them. The reset
    // takes both away, so they are added again for each call.
    addBuff(0x104);
    addBuff(0x123);
    ASSERT_EQ(call(*engine), 0);
    auto frame = lastFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, 2);
    EXPECT_EQ(frame->find(0x172) != nullptr, has172);
    if (has172) {
      EXPECT_EQ(frame->find(0x172)->value, delegate.backSig);
    }
    adapter().disconnect();
  };
  check(
      "9", [](SorvProtocol& e) { return e.loginWithPasswd(ticket(), std::nullopt, 1); }, true);
  check(
      "10", [](SorvProtocol& e) { return e.exchangeSig(ticket()); }, true);
  check(
      "11", [](SorvProtocol& e) { return e.exchangeSig(ticket(), ticket()); }, true);
  check(
      "6", [](SorvProtocol& e) { return e.checkChallenge(1); }, false);
  check(
      "19", [](SorvProtocol& e) { return e.refreshSmsVerifyLoginCode(); }, false);
}

// A record found missing after the connection was opened must undo the whole attempt: result 4, no
// write, nothing in flight and the socket closed.
TEST_F(RequestSorvProtocolTest, AMissingRecordSendsNothingAndLeavesNothingInFlight) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<int()> call;
  };
  // The first row erases 0x142 through a cast because that record survives a reset, and the engine
  // gives out its list as read-only. The other rows need only leave their record out.
  const std::vector<Case> cases = {
      {"9 without 0x142", [&] { const_cast<SorvProtocol::TlvList&>(engine->basicInfoTlvList()).erase("0x142"); },
       [&] { return engine->loginWithPasswd(ticket(), std::nullopt, 1); }},
      {"4 without 0x112", nullptr, [&] { return engine->nameToUin(); }},
      {"19 without 0x104", nullptr, [&] { return engine->refreshSmsVerifyLoginCode(); }},
      {"20 without 0x104", [&] { addBuff(0x401); }, [&] { return engine->negotiateSecGUID(); }},
      {"13 without 0x153", [&] { addBuff(0x148); }, [&] { return engine->quickLogin(ticket(), std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->resetProtocol();
    if (c.setup) c.setup();
    EXPECT_EQ(c.call(), 4);
    EXPECT_TRUE(adapter().writes.empty());
    EXPECT_EQ(engine->nowFunction(), 0);
    EXPECT_FALSE(adapter().connected) << "the connection it opened is closed";
    EXPECT_GE(adapter().disconnects, 1);
    // A later socket error on that connection tells nobody.
    adapter().fail(54);
    // The delegate is not replaced between rows, so an event from any of them would also show in
    // the rows after it.
    EXPECT_TRUE(delegate.events.empty());
    adapters.clear();
  }
}

// Which key replies are deciphered under depends on the request. A login takes the ticket's own
// key. An exchange with two tickets takes the MD5 of the second ticket's key, and the first
// ticket's key plays no part.
TEST_F(RequestSorvProtocolTest, A1KeyFollowsTheTicketOfEachRequest) {
  auto tgtgt = ticket(0x61);
  ASSERT_EQ(engine->loginWithPasswd(tgtgt, std::nullopt, 1), 0);
  EXPECT_EQ(Bytes(engine->A1_Key().begin(), engine->A1_Key().end()), *tgtgt->sigKey);
  adapter().disconnect();

  auto d2 = ticket(0x62);
  ASSERT_EQ(engine->exchangeSig(ticket(0x63), d2), 0);
  const auto md5 = SorvelMd5HashBuffer(*d2->sigKey);
  EXPECT_EQ(engine->A1_Key(), md5);
  adapter().disconnect();

  // A short key overwrites only its own bytes.
  auto shortKey = ticket(0x64);
  // Four bytes are copied over the front of a 16-byte key: bytes 0 to 3 become 0x65 and bytes 4 to
  // 15 stay as they were. Code that hands over a short key therefore gets a mixture of old and
  // new.
  shortKey->sigKey = Bytes(4, 0x65);
  engine->resetProtocol();
  // Makes the 0x144 body under a full-length key first, as a body that exists is not made again.
  // The key noted next is the one the short key is then laid over.
  ASSERT_EQ(engine->genEncryptBody_0x144(*ticket(0x66), 10), 1);
  const auto before = engine->A1_Key();
  (void)engine->exchangeSig(shortKey);
  EXPECT_EQ(Bytes(engine->A1_Key().begin(), engine->A1_Key().begin() + 4), Bytes(4, 0x65));
  EXPECT_EQ(Bytes(engine->A1_Key().begin() + 4, engine->A1_Key().end()), Bytes(before.begin() + 4, before.end()));
}

TEST_F(RequestSorvProtocolTest, OperatorRecordSaysUnknownWithoutACarrier) {
  addBuff(0x104);
  ASSERT_EQ(engine->exchangeSig(ticket()), 0);
  auto frame = lastFrame();
  ASSERT_TRUE(frame);
  const auto* op = frame->find(0x141);
  ASSERT_TRUE(op);
  kuile::test::RecordReader r(op->value);
  r.u16();
  const std::string carrier = sorvelPlatformInfo->crtCarrierName();
  // The carrier depends on the machine, so the expected text is worked out here: its name where
  // there is one, otherwise "Unknown" and never an empty string.
  EXPECT_EQ(r.string16(), carrier.empty() ? "Unknown" : carrier);
  EXPECT_EQ(r.u16(), 2);  // the server list's host type
}

}  // namespace
}  // namespace sorvel::test
