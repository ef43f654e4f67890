/*
 * Decides what the login server peer makes of a frame and what it answers. handleFrame takes the
 * frame from a connection, decodes it as a login or a transfer request, picks a reply, builds and
 * enciphers the answer, and records the request for the tests. Sessions kept by account number
 * carry the app id, key, challenge and login context from one request to the next. Issued tickets
 * are remembered with their keys so that later requests can be read. One mutex guards this state;
 * it is not recursive, so code holding it must not call a method that locks it again.
 */
#include "tests/peers/LoginServerPeer.h"

#include <algorithm>
#include <cstring>

#include "tests/support/login/ClientRecords.h"
#include "tests/support/login/RecordCodec.h"
#include "tests/support/login/TransferFrame.h"

namespace kuile::test {
namespace {

// Copies no more than the key holds and leaves the rest zero, so a short input gives a zero-padded
// key and a long one is cut.
TeaKey toKey(std::span<const uint8_t> bytes) {
  TeaKey k{};
  std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), k.size()), k.begin());
  return k;
}

TeaKey randomKey() { return toKey(testRandomBytes(16)); }

// The key of the password tickets (0x106) issued to an account: made from the account's password
// digest, which is what a server keeps of an account, and a secret of the server's own. Any run of
// the server that knows the account reads them, so they outlast a restart as the servers' do; a run
// that knows the account with another password refuses them; a client cannot make one.
TeaKey issuedPasswordTicketKey(const LoginTestAccount& account) {
  // The account number goes into the key along with the digest, so two accounts with the same
  // password still get different ticket keys. MD5 brings the mix down to key size.
  RecordWriter w;
  w.bytes(tgtgtKey(account.digest(), account.uin)).string16("kuile test server: issued password tickets");
  return testMd5(w.data());
}

// An empty value still gives a 4-byte record: the tag and a zero length. buildReply relies on this
// to find the 0x104 placeholder, which encodes as 01 04 00 00.
Bytes raw(uint16_t tag, Bytes value) { return ServerTlvRaw{tag, std::move(value)}.encode(); }

}  // namespace

// A stored digest wins over the plain password, so an account can be set up without its password.
// Otherwise it is one MD5 over the password's bytes, with no terminator.
std::array<uint8_t, 16> LoginTestAccount::digest() const {
  if (passwordMd5) return *passwordMd5;
  return testMd5(std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
}

// ---- Replies ------------------------------------------------------------------------------------

LoginReply LoginReply::withCode(uint8_t code) {
  LoginReply r;
  r.code = code;
  return r;
}

// Only asks for tickets. They are made in buildReply, where the account number, the app id and the
// key to encipher them under are known.
LoginReply LoginReply::success() {
  LoginReply r;
  r.issueTickets = true;
  return r;
}

LoginReply LoginReply::picture(Bytes picTicket, Bytes image) {
  LoginReply r = withCode(2);
  r.records.push_back(raw(0x104, {}));  // placeholder: the server puts the login context here
  r.records.push_back(ServerTlv0x105{std::move(picTicket), std::move(image)}.encode());
  return r;
}

// The challenge is kept twice: encoded for the client, and as a value that buildReply stores in
// the session, where resolveLogin later compares the answer with it. The encoding has to come
// before the move.
LoginReply LoginReply::challenge(ServerTlv0x122 challenge) {
  LoginReply r = withCode(3);
  r.records.push_back(raw(0x104, {}));
  r.records.push_back(challenge.encode());
  r.challengeIssued = std::move(challenge);
  return r;
}

LoginReply LoginReply::smsNeeded(ServerTlv0x178 phone) {
  LoginReply r = withCode(160);
  r.records.push_back(raw(0x104, {}));
  r.records.push_back(raw(0x174, Bytes(16, 0x74)));
  r.records.push_back(phone.encode());
  return r;
}

// The 0x172 record travels nested in a 0x161. The body goes under the key that came in the
// request's own frame, since a client whose key agreement is refused cannot count on the shared
// one.
LoginReply LoginReply::keyAgreementRefused(Bytes backSig) {
  LoginReply r = withCode(180);
  r.inner161 = std::vector<Bytes>{raw(0x172, std::move(backSig))};
  r.key = LoginReplyKey::FrameKey;
  return r;
}

LoginReply LoginReply::negotiateSecGuid(Bytes salt, Bytes seed) {
  LoginReply r = withCode(204);
  r.records.push_back(raw(0x104, {}));
  r.records.push_back(raw(0x402, std::move(salt)));
  r.records.push_back(raw(0x403, std::move(seed)));
  return r;
}

LoginReply LoginReply::smsVerifyCodeNeeded() {
  LoginReply r = withCode(208);
  r.records.push_back(raw(0x104, {}));
  r.records.push_back(ServerTlv0x126{1, Bytes(8, 0x26)}.encode());
  r.records.push_back(ServerTlv0x182{0, 3, 60}.encode());
  return r;
}

LoginReply LoginReply::failure(uint8_t code, std::optional<ServerTlv0x146> error) {
  LoginReply r = withCode(code);
  if (error) r.records.push_back(error->encode());
  return r;
}

// What the value means depends on the fault. BadLength writes it into the frame's length field, so
// 0x1234 becomes the bytes 12 34; Truncate and CutShort send that many bytes at most, with 0
// standing for half.
LoginReply LoginReply::faulty(LoginFault fault, std::size_t value) {
  LoginReply r;
  r.fault = fault;
  r.faultValue = value;
  return r;
}

// ---- Requests seen ------------------------------------------------------------------------------

std::vector<uint16_t> LoginRequestSeen::tags() const {
  std::vector<uint16_t> out;
  for (const auto& r : records) out.push_back(r.tag);
  return out;
}

// The first record wins when a tag is repeated. The pointer leads into this request's own list, so
// it must not outlive the request or a change to its records.
const RawTlv* LoginRequestSeen::record(uint16_t tag) const {
  for (const auto& r : records) {
    if (r.tag == tag) return &r;
  }
  return nullptr;
}

// A record with an empty value gives an empty Bytes, while a missing record gives nullopt; callers
// that only test for presence depend on the difference.
std::optional<Bytes> LoginRequestSeen::value(uint16_t tag) const {
  if (const auto* r = record(tag)) return r->value;
  return std::nullopt;
}

// ---- Server -------------------------------------------------------------------------------------

LoginServerPeer::LoginServerPeer() : LoginServerPeer(Options{}) {}

LoginServerPeer::LoginServerPeer(Options options)
    : key_(options.key ? *options.key : TestEcdhKey::testServerKey()), transfersHere_(options.transfersHere) {
  // Must run before the listener starts: it fills the handler table without taking the mutex, and
  // connections may read that table as soon as they are served.
  installBuiltInHandlers();
  try {
    for (const uint16_t port : options.closedPorts)
      closed_.push_back(std::make_unique<ClosedPort>(options.address, port));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("login server: ") + e.what());
  }
  listener_ = std::make_unique<LoopbackListener>(
      options.address, [this](int fd) { serve(fd); }, options.port);
  listener_->start();
}

// appEnv hands the closed ports out in order. With transfers served here only the HTTP setting
// needs one; otherwise the transfer setting takes the first and HTTP the second.
LoginServerPeer::Options LoginServerPeer::forTheApp(bool transfersHere) {
  Options options;
  options.transfersHere = transfersHere;
  options.closedPorts = transfersHere ? std::vector<uint16_t>{0} : std::vector<uint16_t>{0, 0};
  return options;
}

std::vector<std::pair<std::string, std::string>> LoginServerPeer::appEnv(
    std::vector<std::pair<std::string, std::string>> more) const {
  std::vector<std::pair<std::string, std::string>> env{
      {"KUILE_LOGIN_SERVER", LoopbackAddress::inUrl(address()) + ":" + std::to_string(port())}};
  std::size_t next = 0;
  if (transfersHere_) {
    env.emplace_back("KUILE_LOGIN_TRANSFER_PORT", std::to_string(port()));
  } else if (next < closed_.size()) {
    env.emplace_back("KUILE_LOGIN_TRANSFER_PORT", std::to_string(closed_[next++]->port()));
  }
  if (next < closed_.size()) env.emplace_back("KUILE_LOGIN_HTTP_PORT", std::to_string(closed_[next++]->port()));
  // A caller's setting replaces the one of the same name instead of standing beside it. If the
  // caller gives a name twice, the later one stays.
  for (auto& setting : more) {
    std::erase_if(env, [&](const auto& e) { return e.first == setting.first; });
    env.push_back(std::move(setting));
  }
  return env;
}

// The listener's callback holds a pointer to this object, so the listener is stopped in the
// destructor's body, while the mutex and the maps still exist.
LoginServerPeer::~LoginServerPeer() { listener_->shutdown(); }

TestKeyAgreement LoginServerPeer::clientAgreement() const {
  auto pair = agreeWithServer(key_.publicUncompressed());
  if (!pair) throw std::runtime_error("no agreement with the server key");
  return *pair;
}

// The pair is found by the exact bytes of the public key. takeShareKey looks here before it
// computes anything, so a registered key wins over the one the curve would give.
void LoginServerPeer::acceptFallbackPair(Bytes clientPublicKey, const TeaKey& shareKey) {
  std::lock_guard lock(mutex_);
  fallbackPairs_[std::move(clientPublicKey)] = shareKey;
}

void LoginServerPeer::addAccount(LoginTestAccount account) {
  std::lock_guard lock(mutex_);
  accounts_[account.uin] = std::move(account);
}

std::optional<LoginTestAccount> LoginServerPeer::account(uint32_t uin) const {
  std::lock_guard lock(mutex_);
  if (auto it = accounts_.find(uin); it != accounts_.end()) return it->second;
  return std::nullopt;
}

void LoginServerPeer::script(std::vector<LoginReply> replies) {
  std::lock_guard lock(mutex_);
  script_.assign(replies.begin(), replies.end());
}

// These replies come before the general script, and once they are used up the request falls
// through to it. Setting a script again drops what was left of the old one. For transfers the
// sub-command is the role in the body.
void LoginServerPeer::scriptFor(uint16_t command, uint16_t subCommand, std::vector<LoginReply> replies) {
  std::lock_guard lock(mutex_);
  subScripts_[{command, subCommand}].assign(replies.begin(), replies.end());
}

void LoginServerPeer::setHandler(uint16_t command, uint16_t subCommand, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{command, subCommand}] = std::move(handler);
}

// Applies before the scripts, which therefore keep their replies for later. LoginFault::None turns
// it off again. A request that could not be read still has its connection closed.
void LoginServerPeer::faultEveryRequest(LoginFault fault) {
  std::lock_guard lock(mutex_);
  everyRequest_ = fault;
}

// Requests are recorded before the wait, so a test can hold the replies, use waitForRequests to
// know that a request has arrived, act, and then release.
void LoginServerPeer::holdReplies() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void LoginServerPeer::releaseReplies() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  // waitForRequests and waitWhileHeld sleep on the same condition variable, so all of them have to
  // be woken; waking one might pick a thread whose condition has not changed.
  changed_.notify_all();
}

void LoginServerPeer::waitWhileHeld() {
  std::unique_lock lock(mutex_);
  // Woken by a release; the short turns notice the server stopping.
  while (holding_ && !listener_->stopping()) changed_.wait_for(lock, std::chrono::milliseconds(50));
}

std::vector<LoginRequestSeen> LoginServerPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts requests of every kind, unreadable ones included, since the last clearRequests. Returns
// false if the time runs out first.
bool LoginServerPeer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void LoginServerPeer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void LoginServerPeer::setTicketLifetimes(std::optional<ServerTlv0x138> lifetimes) {
  std::lock_guard lock(mutex_);
  lifetimes_ = std::move(lifetimes);
}

std::vector<LoginIssuedTickets> LoginServerPeer::issuedTickets() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

void LoginServerPeer::setReissueTickets(bool on) {
  std::lock_guard lock(mutex_);
  reissue_ = on;
}

// The mutex is taken twice with a gap between, because account() locks it too. With reissue on,
// the newest set for the same account and app id is returned unchanged, and a new set is made only
// when there is none.
LoginIssuedTickets LoginServerPeer::issueTickets(uint32_t uin, uint32_t appId) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = issued_.rbegin(); reissue_ && it != issued_.rend(); ++it) {
      if (it->uin == uin && it->appId == appId) return *it;
    }
  }
  LoginIssuedTickets t;
  t.uin = uin;
  t.appId = appId;
  t.tgt = testRandomBytes(48);
  t.tgtKey = testRandomBytes(16);
  t.d2 = testRandomBytes(64);
  t.d2Key = testRandomBytes(16);
  t.st = testRandomBytes(40);
  t.stKey = testRandomBytes(16);
  t.lsKey = testRandomBytes(32);
  t.sKey = testRandomBytes(10);
  t.passwordTicketKey = testRandomBytes(16);
  // The ticket holds the same key the client gets beside it in 0x10c. When the ticket comes back
  // in a 0x106, resolveLogin deciphers it and recovers that key without having to remember the
  // ticket.
  if (const auto known = account(uin)) {
    // Readable by the account's key alone: the login key inside, as in the ticket a client makes.
    TgtgtPlain plain;
    plain.appId = appId;
    plain.uin = uin;
    plain.passwordMd5 = known->digest();
    plain.a1Key = toKey(t.passwordTicketKey);
    t.passwordTicket = teaEncryptRandom(plain.encode(), issuedPasswordTicketKey(*known));
  } else {
    t.passwordTicket = testRandomBytes(104);  // an account it does not know: remembered below only
  }
  t.noPicSig = testRandomBytes(24);
  std::lock_guard lock(mutex_);
  issued_.push_back(t);
  // Tickets are looked up by their full bytes. resolveLogin finds the keys of 0x10a, 0x143 and
  // 0x106 here, and decodeTransfer finds the key of whatever ticket a transfer carries.
  ticketKeys_[t.tgt] = toKey(t.tgtKey);
  ticketKeys_[t.st] = toKey(t.stKey);
  ticketKeys_[t.d2] = toKey(t.d2Key);
  ticketKeys_[t.passwordTicket] = toKey(t.passwordTicketKey);
  return t;
}

std::optional<Bytes> LoginServerPeer::loginContext(uint32_t uin) const {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(uin); it != sessions_.end()) return it->second.context;
  return std::nullopt;
}

// These records go inside the enciphered 0x119, not beside it. Each ticket is sent with its key,
// as the client cannot open the ticket itself to get it.
std::vector<Bytes> LoginServerPeer::ticketRecords(const LoginIssuedTickets& t) {
  return {
      raw(0x10a, t.tgt),
      raw(0x10d, t.tgtKey),
      raw(0x143, t.d2),
      raw(0x305, t.d2Key),
      raw(0x114, t.st),
      raw(0x10e, t.stKey),
      raw(0x11c, t.lsKey),
      raw(0x120, t.sKey),
      raw(0x106, t.passwordTicket),
      raw(0x10c, t.passwordTicketKey),
      raw(0x16a, t.noPicSig),
      ServerTlv0x11a{0, 20, 1, "tester"}.encode(),
  };
}

// ---- Frames -------------------------------------------------------------------------------------

LoginServerPeer::Answer LoginServerPeer::handleFrame(Bytes frame, LoginRequestSeen::Transport transport,
                                                     std::size_t connection, const std::string& httpPath) {
  // The order matters: decoding fills in what chooseReply looks at, building the answer may issue
  // tickets, and finish comes last because it takes the record away. The request is therefore
  // visible to tests before any byte of its answer is sent.
  LoginRequestSeen seen;
  seen.transport = transport;
  seen.connection = connection;
  seen.httpPath = httpPath;
  seen.frame = std::move(frame);
  Answer answer;
  // The head sits at the same place in the frames of every command.
  if (seen.frame.size() >= 3 + ClientPkgHead::kSize) {
    // The head follows the start byte and the two length bytes. Reading it first tells which
    // decoder to use, and keeps it in the record even when the rest of the frame does not parse.
    seen.head = *ClientPkgHead::decode(std::span(seen.frame).subspan(3, ClientPkgHead::kSize));
  }
  if (seen.head.command == kLoginCommand) {
    decodeLogin(seen);
  } else if (seen.head.command == kTransferCommand) {
    decodeTransfer(seen);
  } else if (seen.error.empty()) {
    seen.error = "command not served";
  }
  answer.reply = chooseReply(seen);
  const LoginFault fault = answer.reply.fault;
  // For these faults nothing is built, so no tickets are issued, no login context is replaced and
  // replyCode stays unset.
  if (fault != LoginFault::Reset && fault != LoginFault::Silence && fault != LoginFault::Close) {
    answer.frame = buildReply(seen, answer.reply);
    if (!answer.reply.plainBody) seen.replyCode = answer.reply.code;
  }
  finish(std::move(seen));
  return answer;
}

// Fills the record step by step and stops at the first error, so a test can see how far a bad
// request was read. Only a request that passes each check reaches resolveLogin and can change a
// session.
void LoginServerPeer::decodeLogin(LoginRequestSeen& seen) {
  auto frame = parseLoginRequestFrame(seen.frame, &seen.error);
  if (!frame) return;
  seen.head = frame->head;
  seen.encryptionType = frame->encryptionType;
  seen.sKey = frame->sKey;
  seen.clientPublicKey = frame->clientPublicKey;
  if (frame->encryptionType == 2) {
    seen.keyUsed = LoginBodyKey::FrameKey;
    seen.bodyKey = frame->sKey;
  } else if (frame->encryptionType == 1) {
    if (!takeShareKey(seen)) return;
  } else {
    seen.error = "unknown encryption type";
    return;
  }
  auto plain = teaChainDecrypt(frame->cipher, seen.bodyKey);
  if (!plain) {
    seen.error = "body does not decipher";
    return;
  }
  auto body = parseLoginRequestBody(*plain);
  if (!body) {
    seen.error = "body does not decode";
    return;
  }
  seen.subCommand = body->subCommand;
  seen.declaredCount = body->count;
  seen.records = std::move(body->records);
  if (seen.declaredCount != seen.records.size()) {
    seen.error = "record count differs from the records";
    return;
  }
  resolveLogin(seen);
}

// The registered key is copied out so that the curve computation runs without the mutex. keyUsed
// tells buildReply whether there is a shared key to answer under.
bool LoginServerPeer::takeShareKey(LoginRequestSeen& seen) {
  std::optional<TeaKey> fallback;
  {
    std::lock_guard lock(mutex_);
    if (auto it = fallbackPairs_.find(seen.clientPublicKey); it != fallbackPairs_.end()) fallback = it->second;
  }
  if (fallback) {
    seen.keyUsed = LoginBodyKey::FallbackShareKey;
    seen.bodyKey = *fallback;
  } else if (auto k = key_.shareKey(seen.clientPublicKey)) {
    seen.keyUsed = LoginBodyKey::ShareKey;
    seen.bodyKey = *k;
  } else {
    seen.error = "client public key is no point of the curve";
    return false;
  }
  return true;
}

void LoginServerPeer::decodeTransfer(LoginRequestSeen& seen) {
  auto frame = parseTransferRequestFrame(seen.frame, &seen.error);
  if (!frame) return;
  seen.head = frame->head;
  seen.encryptionType = frame->encryptionType;
  seen.sKey = frame->sKey;
  seen.clientPublicKey = frame->clientPublicKey;
  // Only the ECDH form with type 1 uses a shared key. The other form, whatever its type, and the
  // ECDH form with type 3 use the key in the frame.
  if (frame->ecdhForm && frame->encryptionType == 1) {
    if (!takeShareKey(seen)) return;
  } else if (!frame->ecdhForm || frame->encryptionType == 3) {
    seen.keyUsed = LoginBodyKey::FrameKey;
    seen.bodyKey = frame->sKey;
  } else {
    seen.error = "unknown encryption type";
    return;
  }
  auto plain = teaChainDecrypt(frame->cipher, seen.bodyKey);
  if (!plain) {
    seen.error = "body does not decipher";
    return;
  }
  auto body = parseTransferBody(*plain);
  if (!body) {
    seen.error = "body does not decode";
    return;
  }
  LoginRequestSeen::Transfer t;
  t.tranType = body->tranType;
  t.appId = body->appId;
  t.role = body->role;
  t.ticket = body->ticket;
  t.backSig = body->backSig;
  t.data = body->data;
  seen.subCommand = static_cast<uint16_t>(t.role);
  // Sets the error but decodes on, so the record still shows the transfer's contents although the
  // request gets no answer.
  if (body->dataLength != body->data.size()) seen.error = "data length differs from the data";
  if (t.ticket.empty()) {
    t.plainData = t.data;
  } else {
    std::lock_guard lock(mutex_);
    if (auto it = ticketKeys_.find(t.ticket); it != ticketKeys_.end()) t.ticketKey = it->second;
  }
  // Without a ticket the data is already plain. With a ticket the server does not know, plainData
  // stays empty, which is not treated as an error.
  if (t.ticketKey) t.plainData = teaChainDecrypt(t.data, *t.ticketKey);
  // Only these two types start with a time: four bytes, high byte first, so 00 00 01 02 reads as
  // 258. The payload is what follows and is empty when the data is exactly four bytes long.
  if (t.plainData && (t.tranType == 0 || t.tranType == 1) && t.plainData->size() >= 4) {
    const Bytes& d = *t.plainData;
    t.serverTime = static_cast<uint32_t>(d[0] << 24 | d[1] << 16 | d[2] << 8 | d[3]);
    t.payload = Bytes(d.begin() + 4, d.end());
  }
  seen.transfer = std::move(t);
}

// Finds the key the client expects its tickets under, then updates the session. Accounts and
// ticket keys are copied first, so the trial deciphering below does not hold up other connections.
void LoginServerPeer::resolveLogin(LoginRequestSeen& seen) {
  std::optional<TeaKey> a1;
  std::vector<LoginTestAccount> candidates;
  std::map<Bytes, TeaKey> tickets;
  {
    std::lock_guard lock(mutex_);
    // The head's account first, then the others.
    if (auto it = accounts_.find(seen.head.uin); it != accounts_.end()) candidates.push_back(it->second);
    for (const auto& [uin, account] : accounts_) {
      if (uin != seen.head.uin) candidates.push_back(account);
    }
    tickets = ticketKeys_;
  }
  auto issuedKey = [&](uint16_t tag) -> std::optional<TeaKey> {
    const auto* r = seen.record(tag);
    if (!r) return std::nullopt;
    if (auto it = tickets.find(r->value); it != tickets.end()) return it->second;
    return std::nullopt;
  };
  if (const auto* ticket = seen.record(0x106)) {
    for (const auto& account : candidates) {
      // The ticket key depends on the number as well as the password, so an account with a second
      // number gets two tries. Zero means it has none.
      std::vector<uint64_t> numbers{account.uin};
      if (account.smsVerifyMUin != 0) numbers.push_back(account.smsVerifyMUin);
      for (uint64_t number : numbers) {
        auto plain = teaChainDecrypt(ticket->value, tgtgtKey(account.digest(), number));
        // A wrong key shows as a failed decipher or a failed decode; either one just moves on to
        // the next number or account.
        if (!plain) continue;
        if (auto t = TgtgtPlain::decode(*plain)) {
          seen.tgtgt = t;
          a1 = t->a1Key;
          break;
        }
      }
      if (a1) break;
    }
    // A stored password ticket the server issued: to a known account (any run of the server reads
    // it), else in this run.
    for (const auto& account : candidates) {
      // The number inside must match the account whose key opened the ticket. seen.tgtgt is not
      // set on this path, so a filled one means a ticket made by the client.
      auto plain = teaChainDecrypt(ticket->value, issuedPasswordTicketKey(account));
      auto t = plain ? TgtgtPlain::decode(*plain) : std::nullopt;
      if (t && t->uin == account.uin) {
        a1 = t->a1Key;
        break;
      }
    }
    if (!a1) a1 = issuedKey(0x106);
  }
  // Without a usable 0x106, sub-command 10 takes the key issued with the ticket in 0x10a, and 11
  // takes the MD5 of the key issued with the one in 0x143.
  if (!a1 && seen.subCommand == 10) a1 = issuedKey(0x10a);
  if (!a1 && seen.subCommand == 11) {
    if (auto d2Key = issuedKey(0x143)) a1 = testMd5(*d2Key);
  }
  std::lock_guard lock(mutex_);
  Session& session = sessions_[seen.head.uin];
  // The destination app id of the login (0x100's dwAppID); follow-ups carry no 0x100.
  if (auto v = seen.value(0x100); v && v->size() >= 10) {
    // Four bytes from offset 6, high byte first: 00 00 00 10 gives 16. A request without 0x100
    // leaves the earlier app id, which buildReply uses when it issues tickets.
    session.appId = static_cast<uint32_t>((*v)[6] << 24 | (*v)[7] << 16 | (*v)[8] << 8 | (*v)[9]);
  }
  if (a1) {
    session.a1Key = a1;
  } else if (seen.subCommand == 9 || seen.subCommand == 10 || seen.subCommand == 11 || seen.subCommand == 13 ||
             seen.subCommand == 15) {
    // A new login whose ticket the server does not know: its follow-ups have no key either.
    session.a1Key.reset();
  }
  // Follow-ups such as 2, 6 and 7 may bring no ticket, so they take the key that the login before
  // them left in the session.
  seen.a1Key = session.a1Key;
  if (seen.subCommand == 6) {
    // The answer must be to the challenge the server sent this account, and hold.
    auto answer = seen.value(0x123) ? ClientTlv0x123::decode(*seen.value(0x123)) : std::nullopt;
    const auto& issued = session.challenge;
    // The numbers must equal the ones sent, or a client could answer a puzzle of its own choosing.
    // Only then is x checked against g, n and y.
    seen.challengeAnswerHolds = answer && issued && answer->g == issued->g && answer->n == issued->n &&
                                answer->y == issued->y && testModExpHolds(answer->g, answer->x, answer->n, answer->y);
  }
  if (seen.a1Key) {
    if (const auto* r = seen.record(0x144)) {
      if (auto plain = teaChainDecrypt(r->value, *seen.a1Key)) seen.inner144 = readCountedRecordList(*plain);
    }
  }
}

LoginReply LoginServerPeer::chooseReply(const LoginRequestSeen& seen) {
  // The handler is copied under the lock and called after it is released, because the built-in
  // ones lock the mutex themselves, for instance to look up an account.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // A request the server could not read is never answered: the client sees the connection end.
    if (!seen.ok()) return LoginReply::faulty(LoginFault::Close);
    if (everyRequest_ != LoginFault::None) return LoginReply::faulty(everyRequest_);
    if (auto it = subScripts_.find({seen.head.command, seen.subCommand});
        it != subScripts_.end() && !it->second.empty()) {
      LoginReply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (!script_.empty()) {
      LoginReply r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    if (auto it = handlers_.find({seen.head.command, seen.subCommand}); it != handlers_.end()) {
      handler = it->second;
    }
  }
  if (handler) return handler(seen, *this);
  if (seen.head.command == kTransferCommand) return LoginReply::withCode(0);
  if (seen.head.command != kLoginCommand) return LoginReply::faulty(LoginFault::Close);
  // Any other sub-command of the login command.
  return seen.a1Key ? LoginReply::success() : LoginReply::withCode(0);
}

void LoginServerPeer::installBuiltInHandlers() {
  auto ticketLogin = [](const LoginRequestSeen& seen, LoginServerPeer& self) { return self.ticketLoginReply(seen); };
  for (uint16_t sub : {9, 10, 11, 13, 15}) handlers_[{kLoginCommand, sub}] = ticketLogin;
  handlers_[{kLoginCommand, 4}] = [](const LoginRequestSeen& seen, LoginServerPeer& self) {
    return self.nameToUinReply(seen);
  };
  handlers_[{kLoginCommand, 6}] = [](const LoginRequestSeen& seen, LoginServerPeer& self) {
    return self.challengeReply(seen);
  };
  auto codeCheck = [](const LoginRequestSeen& seen, LoginServerPeer& self) { return self.codeCheckReply(seen); };
  handlers_[{kLoginCommand, 2}] = codeCheck;
  handlers_[{kLoginCommand, 7}] = codeCheck;
}

LoginReply LoginServerPeer::codeCheckReply(const LoginRequestSeen& seen) {
  const auto account = this->account(seen.head.uin);
  // Tickets are sent only if there is a key to encipher them under; otherwise the answer is a
  // plain code 0. An account with no code set accepts any code.
  const LoginReply accepted = seen.a1Key ? LoginReply::success() : LoginReply::withCode(0);
  if (seen.subCommand == 2) {
    if (!account || account->pictureCode.empty() || !seen.value(0x2)) return accepted;  // 0x193: a web ticket
    auto answer = ClientTlv0x2::decode(*seen.value(0x2));
    // A wrong picture code is answered with another picture request, while a wrong SMS code below
    // is a failure.
    return answer && answer->code == account->pictureCode ? accepted : LoginReply::picture();
  }
  if (!account || account->smsCode.empty()) return accepted;
  auto code = seen.value(0x17c) ? ClientTlvText::decode(*seen.value(0x17c)) : std::nullopt;
  return code && code->text == account->smsCode ? accepted : LoginReply::failure(163);
}

LoginReply LoginServerPeer::ticketLoginReply(const LoginRequestSeen& seen) {
  if (seen.a1Key) return LoginReply::success();
  if (seen.subCommand == 9) {
    return LoginReply::failure(1, ServerTlv0x146{0, 1, "Login failed", "Wrong account or password", 0, ""});
  }
  return LoginReply::failure(15, ServerTlv0x146{0, 15, "Login failed", "Please sign in again", 0, ""});
}

LoginReply LoginServerPeer::nameToUinReply(const LoginRequestSeen& seen) {
  const auto name = seen.value(0x112);  // the account name as text
  std::optional<LoginTestAccount> found;
  if (name) {
    const std::string text(name->begin(), name->end());
    std::lock_guard lock(mutex_);
    for (const auto& [uin, account] : accounts_) {
      // Accounts without a name are skipped, or an empty name in the request would match them. If
      // two accounts share a name, the later in the map is taken.
      if (!account.name.empty() && account.name == text) found = account;
    }
  }
  // In the servers' own words, the same as a wrong password's: the page shows the text as it comes,
  // and a name nobody has is not told apart from a wrong password.
  if (!found) return LoginReply::failure(5, ServerTlv0x146{0, 5, "登录失败", "帐号或密码错误，请重新输入。", 0, ""});
  LoginReply r = LoginReply::withCode(0);
  r.records.push_back(ServerTlv0x113{found->uin, 0, found->name}.encode());
  return r;
}

LoginReply LoginServerPeer::challengeReply(const LoginRequestSeen& seen) {
  if (seen.challengeAnswerHolds.value_or(false)) return LoginReply::success();
  return LoginReply::failure(6, ServerTlv0x146{0, 6, "Login failed", "Challenge answer refused", 0, ""});
}

Bytes LoginServerPeer::buildReply(const LoginRequestSeen& seen, LoginReply& reply) {
  Bytes plain;
  if (reply.plainBody) {
    plain = *reply.plainBody;
  } else if (seen.head.command == kTransferCommand) {
    const uint8_t sub = static_cast<uint8_t>(reply.subCommand.value_or(0));
    Bytes data = reply.data;
    // With code 180 the transfer's data is a record list and is not enciphered under a ticket key.
    // For sub-commands 1 and 2 the reply's own key comes first, then the request's ticket key; a
    // random key leaves the data unreadable to the client.
    if (reply.code == 180) {
      data = countedRecordList(reply.records);
    } else if (sub == 1 || sub == 2) {
      const std::optional<TeaKey> ticket = seen.transfer ? seen.transfer->ticketKey : std::nullopt;
      data = teaEncryptRandom(data, reply.ticketKey ? *reply.ticketKey : ticket ? *ticket : randomKey());
    }
    plain = buildTransferReplyBody(reply.code, sub, reply.reserved, data);
  } else {
    std::vector<Bytes> records;
    for (auto& r : reply.records) {
      // An empty 0x104 is the place of the login context: a fresh one, remembered for the account.
      if (r.size() == 4 && r[0] == 0x01 && r[1] == 0x04 && r[2] == 0 && r[3] == 0) {
        Bytes context = testRandomBytes(16);
        {
          std::lock_guard lock(mutex_);
          sessions_[seen.head.uin].context = context;
        }
        records.push_back(raw(0x104, std::move(context)));
      } else {
        records.push_back(r);
      }
    }
    if (reply.challengeIssued) {
      std::lock_guard lock(mutex_);
      // Stored before the frame is sent, so it is in place when the client's answer arrives as
      // sub-command 6.
      sessions_[seen.head.uin].challenge = reply.challengeIssued;
    }
    if (reply.inner161) records.push_back(tlvBytes(0x161, countedRecordList(*reply.inner161)));
    if (reply.issueTickets || reply.inner119) {
      std::vector<Bytes> inner;
      if (reply.issueTickets) {
        uint32_t appId = 0;
        {
          std::lock_guard lock(mutex_);
          appId = sessions_[seen.head.uin].appId;
        }
        // issueTickets locks the mutex itself, so the lock for the lifetimes may only be taken
        // after it returns.
        inner = ticketRecords(issueTickets(seen.head.uin, appId));
        std::lock_guard lock(mutex_);
        if (lifetimes_) inner.push_back(lifetimes_->encode());
      }
      if (reply.inner119) inner.insert(inner.end(), reply.inner119->begin(), reply.inner119->end());
      // With no key from the reply or the session, a random one is used: the client gets a 0x119
      // it cannot open.
      const TeaKey key = reply.ticketKey ? *reply.ticketKey : seen.a1Key ? *seen.a1Key : randomKey();
      records.push_back(tlvBytes(0x119, teaEncryptRandom(countedRecordList(inner), key)));
    }
    plain = buildLoginReplyBody(reply.subCommand.value_or(seen.subCommand), reply.code, records);
  }
  const bool haveShareKey = seen.keyUsed == LoginBodyKey::ShareKey || seen.keyUsed == LoginBodyKey::FallbackShareKey;
  TeaKey key{};
  switch (reply.key) {
    case LoginReplyKey::Auto:
      // A type 1 request with code 0 is answered under the shared key; the same request with code
      // 180, or a type 2 request, under the key from its frame.
      key = (seen.encryptionType == 2 || reply.code == 180 || !haveShareKey) ? seen.sKey : seen.bodyKey;
      break;
    case LoginReplyKey::ShareKey: key = haveShareKey ? seen.bodyKey : seen.sKey; break;
    case LoginReplyKey::FrameKey: key = seen.sKey; break;
    case LoginReplyKey::Wrong: key = randomKey(); break;
    case LoginReplyKey::Given: key = reply.givenKey; break;
  }
  ServerPkgHead head;
  head.version = seen.head.version;
  head.command = seen.head.command;
  head.seq = seen.head.seq;
  head.uin = seen.head.uin;
  Bytes frame = buildLoginReplyFrame(head, teaEncryptRandom(plain, key));
  // The damage is done after enciphering, so only the frame around the body is wrong. Cutting a
  // reply short is left to the connection code, which knows how many bytes it sends.
  switch (reply.fault) {
    case LoginFault::BadStartByte: frame.front() = 0x05; break;
    case LoginFault::BadEndByte: frame.back() = 0x04; break;
    case LoginFault::BadLength:
      frame[1] = static_cast<uint8_t>(reply.faultValue >> 8);
      frame[2] = static_cast<uint8_t>(reply.faultValue);
      break;
    default: break;
  }
  return frame;
}

void LoginServerPeer::finish(LoginRequestSeen seen) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(seen));
  }
  changed_.notify_all();
}

}  // namespace kuile::test
