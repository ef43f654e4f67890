#pragma once
// The test login server: a loopback server that speaks the server side of the login command, built
// on the test side's own codec (tests/support/login), never on the library.
//
// One listening port serves both roads: a connection whose first bytes are "POST" is HTTP (one
// request frame per POST body, to "/cgi-bin/sorv_proxy_login", answered 200 with the reply frame);
// any other connection is the framed TCP stream (0x02 .. 0x03 frames, several per connection).
//
// For every frame it reads, the server
//   - splits the frame (start and end byte, length, 25-byte head, type, sKey, public key);
//   - picks the body key: type 1 -> the share key, MD5 of the secp192k1 shared secret with the
//     client's compressed public key (or a fallback pair the test registered); type 2 -> the sKey the
//     frame carries;
//   - deciphers and decodes the body (sub-command, records in order);
//   - for a ticket-carrying request recovers the login's A1 key: 0x106 deciphered with an account's
//     password (MD5(MD5(password) || uin or MUin)), or a ticket the server issued earlier (0x106,
//     0x10a; for 11 the MD5 of the D2 key), and deciphers 0x144 under it. The password ticket (0x106)
//     issued to an account it knows holds its key enciphered under a key of the account's password
//     and the server's own, so another run of the server that knows the account (a restart) takes it
//     too, as the servers do; the other tickets are known to the run that issued them;
//   - records all of that (LoginRequestSeen), so tests assert on what reached the server;
//   - answers: the next scripted reply for its sub-command, else the next of the general script,
//     else the handler of its command and sub-command (the built-in ones check the password, the
//     challenge answer, the picture and SMS codes, and look names up; see setHandler). A request the
//     server could not read is recorded with the reason and never answered (the connection ends).
//
// Use:
//   LoginServerPeer server;                       // listening on 127.0.0.1, ephemeral port
//   server.addAccount(LoginTestAccount::withPassword(10001, "secret"));
//   auto pair = server.clientAgreement();          // share key + client public key for the library
//   server.script({LoginReply::picture(), LoginReply::success()});
//   ... drive the client at server.port() (TCP, or HTTP with the HTTP port set to the same port) ...
//   server.waitForRequests(2, 5s);
//   auto seen = server.requests();                 // seen[0].subCommand == 9, seen[0].tags() ...
//
// A reply is enciphered under the share key for a type 1 request and under the frame's sKey for a
// type 2 request or a code 180 (LoginReplyKey::Auto), or under the key the script names. Its 0x119
// goes under the login's A1 key (LoginReply::ticketKey to choose another). Faults on demand: bad start
// or end byte, a wrong length field (L < 17 too), truncation, a reply cut short by a close, reset
// (SO_LINGER 0), silence, a clean close after reading the request, a delay, an HTTP status; the same
// fault for every request (faultEveryRequest); a damaged record (LoginReply::damagedRecord) in the
// outer list or in 0x119.
//
// The transfer command (0x812) is served on the same roads: both body forms are read (ECDH type 1
// or 3, or sKey in front), its data deciphered under an "ST" ticket the server issued, and it is
// recorded in LoginRequestSeen::transfer; its handlers go by role (setHandler(kTransferCommand, role,
// ...)); by default it answers code 0 with no data. Another command: decode it next to decodeLogin in
// handleFrame and register its handlers with setHandler(command, subCommand, ...).

#include <array>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/TcpPeer.h"
#include "tests/support/login/LoginFrame.h"
#include "tests/support/login/ServerRecords.h"
#include "tests/support/login/TestCipher.h"
#include "tests/support/login/TestEcdh.h"
#include "tests/support/login/TlvList.h"

namespace kuile::test {

struct LoginTestAccount {
  uint32_t uin = 0;
  std::string password;  // its MD5 is the password digest, unless passwordMd5 is given
  std::optional<std::array<uint8_t, 16>> passwordMd5;
  std::string name;            // for name-to-number; optional
  uint64_t smsVerifyMUin = 0;  // the account number of an SMS-verified login (sigSrc 3); 0: none
  std::string pictureCode;     // the answer the picture check (2) expects; empty: any
  std::string smsCode;         // the code the SMS check (7) expects; empty: any

  static LoginTestAccount withPassword(uint32_t uin, std::string password) {
    LoginTestAccount a;
    a.uin = uin;
    a.password = std::move(password);
    return a;
  }
  std::array<uint8_t, 16> digest() const;
};

// The tickets a successful reply issues, made fresh per success (random bytes) and remembered by
// the server so a later exchange with them is recognised.
struct LoginIssuedTickets {
  uint32_t uin = 0;
  uint32_t appId = 0;
  Bytes tgt, tgtKey;                        // 0x10a, 0x10d
  Bytes d2, d2Key;                          // 0x143, 0x305
  Bytes st, stKey;                          // 0x114, 0x10e
  Bytes lsKey;                              // 0x11c
  Bytes sKey;                               // 0x120
  Bytes passwordTicket, passwordTicketKey;  // 0x106, 0x10c
  Bytes noPicSig;                           // 0x16a
};

enum class LoginReplyKey {
  Auto,      // share key for a type 1 request, sKey for type 2 or for code 180
  ShareKey,  // the request's share key (fails back to sKey when there is none)
  FrameKey,  // the request frame's sKey
  Wrong,     // a random key: the client cannot decipher
  Given,     // LoginReply::givenKey
};

enum class LoginFault {
  None,
  BadStartByte,  // the reply's first byte is not 0x02
  BadEndByte,    // the reply's last byte is not 0x03
  BadLength,     // the length field is LoginReply::faultValue; the frame is sent whole
  Truncate,      // only the first faultValue bytes are sent (default: half), then a clean close
  Reset,         // the connection is reset (RST) instead of answering
  Silence,       // nothing is answered; the connection stays open until the client leaves
  Close,         // a clean close without answer
  CutShort,      // the first half of the reply, then a clean close; over HTTP the head announces the whole
                 // body, so the response ends before its length (Truncate sends a whole, shorter response)
};

struct LoginReply {
  uint8_t code = 0;
  std::optional<uint16_t> subCommand;             // echo of the request's by default
  std::vector<Bytes> records;                     // outer records, encoded, in order
  std::optional<std::vector<Bytes>> inner161;     // appended as 0x161 (clear inner list)
  std::optional<std::vector<Bytes>> inner119;     // appended as 0x119 under the ticket key
  bool issueTickets = false;                      // the server's fresh tickets go first into 0x119
  std::optional<ServerTlv0x122> challengeIssued;  // remembered for checking the answer (sub-command 6)
  std::optional<TeaKey> ticketKey;                // 0x119's key; none: the login's A1 key (random when unknown)
  std::optional<Bytes> plainBody;                 // the whole plain body instead of the fields above
  LoginReplyKey key = LoginReplyKey::Auto;
  TeaKey givenKey{};
  LoginFault fault = LoginFault::None;
  std::size_t faultValue = 0;
  std::chrono::milliseconds delay{0};  // before answering (or before the fault)
  int httpStatus = 200;                // over HTTP
  // Transfer command: the reply's reserved bytes and data (sub-commands 1 and 2: enciphered under the
  // request's ticket key, or ticketKey); code 180 carries `records` as its counted list instead.
  Bytes reserved;
  Bytes data;

  // Code 0 with the server's tickets (and user information 0x11a) in 0x119.
  static LoginReply success();
  // Code 2: the login context 0x104 and a picture 0x105 (ticket and image bytes).
  static LoginReply picture(Bytes picTicket = {0x50, 0x49, 0x43}, Bytes image = {0x89, 0x50, 0x4E, 0x47});
  // Code 3: 0x104 and the challenge 0x122.
  static LoginReply challenge(ServerTlv0x122 challenge);
  // Code 160: 0x104, 0x174 (SMS context) and 0x178 (the phone).
  static LoginReply smsNeeded(ServerTlv0x178 phone = {"86", "138****0000", 1, 3, 60});
  // Code 180: 0x161 holding 0x172 with `backSig`, under the frame key.
  static LoginReply keyAgreementRefused(Bytes backSig);
  // Code 204: 0x104, 0x402 (salt) and 0x403 (random seed).
  static LoginReply negotiateSecGuid(Bytes salt = Bytes(16, 0x5A), Bytes seed = Bytes(16, 0xA5));
  // Code 208: 0x104, 0x126 (version and random data) and 0x182.
  static LoginReply smsVerifyCodeNeeded();
  // Any code, with the server's error information 0x146 when given.
  static LoginReply failure(uint8_t code, std::optional<ServerTlv0x146> error = std::nullopt);
  static LoginReply withCode(uint8_t code);
  static LoginReply faulty(LoginFault fault, std::size_t value = 0);
  // A record whose length runs past the list it stands in (16 value bytes announced, 1 there): put
  // into `records` or `inner119` it damages the reply's list, or the ticket list.
  static Bytes damagedRecord(uint16_t tag = 0x11a) {
    return {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0x00, 0x10, 0x00};
  }

  LoginReply& add(Bytes record) {
    records.push_back(std::move(record));
    return *this;
  }
  // A server record of the test codec (ServerTlv0x173, ServerTlv0x140, ServerTlv0x150, ...).
  template <typename Record>
  requires requires(const Record& r) {
    { r.encode() } -> std::convertible_to<Bytes>;
  }
  LoginReply& add(const Record& record) { return add(Bytes(record.encode())); }
  LoginReply& addInner119(Bytes record) {
    if (!inner119) inner119.emplace();
    inner119->push_back(std::move(record));
    return *this;
  }
  LoginReply& under(LoginReplyKey k) {
    key = k;
    return *this;
  }
  LoginReply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

enum class LoginBodyKey { None, ShareKey, FallbackShareKey, FrameKey };

// One request as the server read it.
struct LoginRequestSeen {
  enum class Transport { Tcp, Http };
  Transport transport = Transport::Tcp;
  std::size_t connection = 0;  // the connection's number, in accept order from 0
  std::string httpPath;        // HTTP: the request's path
  Bytes frame;                 // the bytes as they came
  std::string error;           // empty when the frame split, deciphered and decoded; else what failed

  ClientPkgHead head;
  uint8_t encryptionType = 0;
  TeaKey sKey{};
  Bytes clientPublicKey;
  LoginBodyKey keyUsed = LoginBodyKey::None;
  TeaKey bodyKey{};

  uint16_t subCommand = 0;
  uint16_t declaredCount = 0;   // the count the body carried
  std::vector<RawTlv> records;  // every record, in order

  // What the server worked out for a ticket-carrying request.
  std::optional<TgtgtPlain> tgtgt;              // 0x106 deciphered with an account's password
  std::optional<TeaKey> a1Key;                  // the login's A1 key (0x119 of the answer goes under it)
  std::optional<std::vector<RawTlv>> inner144;  // 0x144 deciphered under the ticket key
  // Sub-command 6: whether 0x123 answers the challenge the server issued (G^X mod N = Y).
  std::optional<bool> challengeAnswerHolds;
  std::optional<uint8_t> replyCode;  // the code answered (none: no answer)

  // The transfer command: its body, and its data as the server could read it.
  struct Transfer {
    uint8_t tranType = 0;
    uint32_t appId = 0, role = 0;
    Bytes ticket;
    std::optional<Bytes> backSig;        // 0x172 of the back-signature list
    Bytes data;                          // the transfer data as it came
    std::optional<TeaKey> ticketKey;     // the key of the issued ticket it carried
    std::optional<Bytes> plainData;      // the data deciphered (as it came when no ticket)
    std::optional<uint32_t> serverTime;  // types 0 and 1: the leading server time
    std::optional<Bytes> payload;        // types 0 and 1: the caller's data after it
  };
  std::optional<Transfer> transfer;  // subCommand then holds the role's low 16 bits

  bool ok() const { return error.empty(); }
  std::vector<uint16_t> tags() const;
  const RawTlv* record(uint16_t tag) const;  // the first with that tag, or null
  std::optional<Bytes> value(uint16_t tag) const;
};

class LoginServerPeer {
 public:
  // Chooses the reply for a request; it runs on the connection's thread without the server's lock, so
  // it may call the server (tickets, accounts, scripts).
  using Handler = std::function<LoginReply(const LoginRequestSeen&, LoginServerPeer&)>;

  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    std::optional<TestEcdhKey> key;  // none: the fixed test key pair
    // Held closed on the server's address (ClosedPort; 0 takes a free one): a client's connections
    // there are refused, and reach no other program.
    std::vector<uint16_t> closedPorts;
    bool transfersHere = false;  // appEnv names this server's own port as the transfer port
  };
  LoginServerPeer();
  explicit LoginServerPeer(Options options);
  // For the app in another process: ports held closed for its transfer and HTTP roads (appEnv), so
  // that the app reaches no server but this one, and is refused on those roads as on a machine with
  // nothing there. With `transfersHere`, its transfers (the process report) come to this server.
  static Options forTheApp(bool transfersHere = false);
  // The app's login settings for this server: KUILE_LOGIN_SERVER; KUILE_LOGIN_TRANSFER_PORT, this
  // server's port or the first port held closed, and KUILE_LOGIN_HTTP_PORT at the next one, when
  // there are such; then `more`, each in place of a setting of the same name.
  std::vector<std::pair<std::string, std::string>> appEnv(
      std::vector<std::pair<std::string, std::string>> more = {}) const;
  ~LoginServerPeer();
  LoginServerPeer(const LoginServerPeer&) = delete;
  LoginServerPeer& operator=(const LoginServerPeer&) = delete;

  static constexpr const char* kHttpPath = "/cgi-bin/sorv_proxy_login";

  uint16_t port() const { return listener_->port(); }
  const std::string& address() const { return listener_->address(); }
  std::size_t connectionCount() const { return listener_->connectionCount(); }

  // The server key pair; the public half as the library's setting takes it (98 hexadecimal digits).
  const TestEcdhKey& key() const { return key_; }
  std::string publicKeyHex() const { return key_.publicUncompressedHex(); }
  // A fresh client side of the agreement with this server (what the library stores after agreeing).
  TestKeyAgreement clientAgreement() const;
  // Requests that carry `clientPublicKey` are deciphered under `shareKey` (the library's fallback pair).
  void acceptFallbackPair(Bytes clientPublicKey, const TeaKey& shareKey);

  void addAccount(LoginTestAccount account);
  std::optional<LoginTestAccount> account(uint32_t uin) const;

  // Replies for the coming requests, in order (the general script).
  void script(std::vector<LoginReply> replies);
  // Replies for the coming requests of one sub-command of the login command, taken before the general script.
  void scriptFor(uint16_t subCommand, std::vector<LoginReply> replies) {
    scriptFor(kLoginCommand, subCommand, std::move(replies));
  }
  // The same for any command (the transfer command's sub-command is its role).
  void scriptFor(uint16_t command, uint16_t subCommand, std::vector<LoginReply> replies);
  // The handler of a command's sub-command when no script entry is left; it replaces the built-in
  // one for the rest of the test. The built-in handlers: 9, 10, 11, 13, 15 succeed when the server
  // recovered the login's key (else 1, or 15 for an exchange, with 0x146); 4 looks the name of 0x112
  // up among the accounts (0x113, else 5); 6 succeeds when the answer holds (else 6 with 0x146); any
  // other sub-command of the login command succeeds; but a picture answer (2) other than the account's
  // pictureCode gets a new picture (2), and an SMS code (7) other than its smsCode gets 163.
  void setHandler(uint16_t command, uint16_t subCommand, Handler handler);

  // Every request read from now on is answered with `fault` (the request is still recorded), ahead of
  // any script or handler: every try of a client fails alike. LoginFault::None answers as before again.
  void faultEveryRequest(LoginFault fault);

  // While held, every answer waits (its request already recorded) until releaseReplies or the
  // server stops: a test looks at the client while its request is out.
  void holdReplies();
  void releaseReplies();

  std::vector<LoginRequestSeen> requests() const;
  // Waits (bounded) until `n` requests have been read; each is recorded before its answer goes out.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clearRequests();

  // The ticket lifetimes (0x138) every success puts into 0x119 after the tickets; none: no 0x138.
  void setTicketLifetimes(std::optional<ServerTlv0x138> lifetimes);

  // On: a success hands an account the set it was issued last for that app id (as a server does
  // while they are valid) instead of a fresh one.
  void setReissueTickets(bool on);

  // Tickets issued so far, oldest first; and a fresh set for an account (remembered like the others).
  std::vector<LoginIssuedTickets> issuedTickets() const;
  LoginIssuedTickets issueTickets(uint32_t uin, uint32_t appId);
  // The login context 0x104 last sent for the account (follow-ups must carry it back).
  std::optional<Bytes> loginContext(uint32_t uin) const;

  // The plain-body builder the server itself answers with (for tests that want the bytes).
  static std::vector<Bytes> ticketRecords(const LoginIssuedTickets& t);

 private:
  struct Session {
    std::optional<TeaKey> a1Key;
    std::optional<Bytes> context;
    uint32_t appId = 0;
    std::optional<ServerTlv0x122> challenge;
  };
  struct Answer {
    std::optional<Bytes> frame;  // none: no frame (a fault or a request that did not read)
    LoginReply reply;
  };

  class ConnectionReader;
  void serve(int fd);
  void serveTcp(int fd, std::size_t connection, ConnectionReader& reader);
  void serveHttp(int fd, std::size_t connection, ConnectionReader& reader);
  // Reads the frame, records it and answers; the answer's frame, if any.
  Answer handleFrame(Bytes frame, LoginRequestSeen::Transport transport, std::size_t connection,
                     const std::string& httpPath);
  void decodeLogin(LoginRequestSeen& seen);
  void decodeTransfer(LoginRequestSeen& seen);
  // Type 1 bodies: the registered fallback key for the public key, else the derived share key.
  bool takeShareKey(LoginRequestSeen& seen);
  void resolveLogin(LoginRequestSeen& seen);
  LoginReply chooseReply(const LoginRequestSeen& seen);
  void installBuiltInHandlers();
  LoginReply ticketLoginReply(const LoginRequestSeen& seen);
  LoginReply nameToUinReply(const LoginRequestSeen& seen);
  LoginReply challengeReply(const LoginRequestSeen& seen);
  LoginReply codeCheckReply(const LoginRequestSeen& seen);
  Bytes buildReply(const LoginRequestSeen& seen, LoginReply& reply);
  // Sends the answer with its fault over TCP; false when the connection is over.
  bool sendTcp(int fd, const Answer& answer);
  void finish(LoginRequestSeen seen);
  void waitWhileHeld();

  TestEcdhKey key_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<Bytes, TeaKey> fallbackPairs_;
  std::map<uint32_t, LoginTestAccount> accounts_;
  std::deque<LoginReply> script_;
  std::map<std::pair<uint16_t, uint16_t>, std::deque<LoginReply>> subScripts_;
  std::map<std::pair<uint16_t, uint16_t>, Handler> handlers_;
  std::vector<LoginRequestSeen> requests_;
  std::vector<LoginIssuedTickets> issued_;
  std::map<Bytes, TeaKey> ticketKeys_;  // issued ticket bytes (0x106, 0x10a, 0x143) -> key
  std::map<uint32_t, Session> sessions_;
  std::optional<ServerTlv0x138> lifetimes_;
  bool reissue_ = false;
  LoginFault everyRequest_ = LoginFault::None;
  std::size_t nextConnection_ = 0;
  bool holding_ = false;
  std::vector<std::unique_ptr<ClosedPort>> closed_;
  bool transfersHere_ = false;
  std::unique_ptr<LoopbackListener> listener_;  // last: its threads go first
};

}  // namespace kuile::test
