/*
 * Plays the server in a QR login between a device that shows a code and an account that scans it.
 * answer() parses a transfer's package, dispatches it by command to picture(), query(), verify()
 * or confirm(), records the request and wraps the reply. A code moves through one shared list:
 * picture() adds it, verify() and then confirm() mark it with the account, and the next query()
 * hands over tickets and removes it. Handler and test calls share that state under its mutex.
 */
#include "tests/peers/QrCodeRole.h"

#include <ctime>
#include <mutex>

#include "tests/support/image/TestPng.h"
#include "tests/support/login/TestEcdh.h"

namespace kuile::test {
namespace {

// Fits the bytes to the key size: longer input is cut, shorter input leaves zeros at the end.
TeaKey keyOf(const Bytes& bytes) {
  TeaKey k{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), k.size()), k.begin());
  return k;
}

uint32_t now() { return static_cast<uint32_t>(std::time(nullptr)); }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The ticket records that a confirmed query and a confirm block have in common, key first.
std::vector<Bytes> ticketBlockRecords(const LoginIssuedTickets& t) {
  return {tlvBytes(30, t.passwordTicketKey), tlvBytes(24, t.passwordTicket), tlvBytes(25, t.noPicSig)};
}

}  // namespace

struct QrCodeRole::State {
  LoginServerPeer* server = nullptr;
  mutable std::mutex mutex;
  Options options;
  std::vector<Code> codes;
  std::vector<Seen> seen;
  std::vector<LoginIssuedTickets> blockTickets, queryTickets;

  // The entry point, called without the lock; it takes the mutex itself. The four builders below
  // and codeOf() expect it held and must not lock it again, as std::mutex is not recursive.
  LoginReply answer(const LoginRequestSeen& request, LoginServerPeer& peer);
  Bytes picture(const QrPictureRequest& q);
  Bytes query(const QrQueryRequest& q, LoginServerPeer& peer);
  Bytes verify(const QrVerifyRequest& q, LoginServerPeer& peer);
  Bytes confirm(const QrConfirmRequest& q, LoginServerPeer& peer);
  // The pointer goes into the codes vector, so adding or erasing a code makes it invalid.
  Code* codeOf(const Bytes& sig) {
    for (auto& c : codes)
      if (c.qrSig == sig) return &c;
    return nullptr;
  }
};

// The handler holds its own shared pointer to the state, so it can still answer after this object
// is gone. Options are set before the handler is installed, because requests may come from then
// on.
QrCodeRole::QrCodeRole(LoginServerPeer& server, Options options) : state_(std::make_shared<State>()) {
  state_->server = &server;
  state_->options = std::move(options);
  server.setHandler(
      kTransferCommand, static_cast<uint16_t>(kQrRole),
      [state = state_](const LoginRequestSeen& seen, LoginServerPeer& peer) { return state->answer(seen, peer); });
}

void QrCodeRole::setOptions(Options options) {
  std::lock_guard lock(state_->mutex);
  state_->options = std::move(options);
}

QrCodeRole::Options QrCodeRole::options() const {
  std::lock_guard lock(state_->mutex);
  return state_->options;
}

std::vector<QrCodeRole::Seen> QrCodeRole::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

// Codes handed over by a query are gone from the list, so this gives the newest unspent one, or
// none.
std::optional<QrCodeRole::Code> QrCodeRole::lastCode() const {
  std::lock_guard lock(state_->mutex);
  if (state_->codes.empty()) return std::nullopt;
  return state_->codes.back();
}

// The signature is arbitrary bytes, hence the URL-safe encoding. options() takes the lock, so this
// must not be called with the mutex held.
std::string QrCodeRole::loginUrl(const Code& code) const {
  return options().site + "/login?a=1&k=" + qrBase64Url(code.qrSig) + "&f=" + std::to_string(code.appId);
}

std::vector<LoginIssuedTickets> QrCodeRole::blockTickets() const {
  std::lock_guard lock(state_->mutex);
  return state_->blockTickets;
}

std::vector<LoginIssuedTickets> QrCodeRole::queryTickets() const {
  std::lock_guard lock(state_->mutex);
  return state_->queryTickets;
}

Bytes QrCodeRole::replyPackage(uint16_t command, uint64_t account, std::span<const uint8_t> body) {
  QrHeads heads;
  heads.command = command;
  heads.account = account;
  return buildQrPackage(heads, body);
}

LoginReply QrCodeRole::transferReply(Bytes package, bool underTicket) {
  LoginReply r = LoginReply::withCode(0);
  r.subCommand = underTicket ? 2 : 0;
  r.data = std::move(package);
  return r;
}

LoginReply QrCodeRole::State::answer(const LoginRequestSeen& request, LoginServerPeer& peer) {
  Seen s;
  const auto& transfer = request.transfer;
  s.tranType = transfer ? transfer->tranType : 0;
  if (!transfer || !transfer->payload) {
    s.error = "no transfer payload";
  } else {
    s.package = parseQrPackage(*transfer->payload, &s.error);
  }
  if (s.package) {
    s.command = s.package->heads.command;
    const Bytes& body = s.package->body;
    if (s.command == kQrPicture) s.picture = parseQrPictureRequest(body);
    if (s.command == kQrQuery) s.query = parseQrQueryRequest(body);
    if (s.command == kQrVerify) s.verify = parseQrVerifyRequest(body);
    if (s.command == kQrConfirm) s.confirm = parseQrConfirmRequest(body);
    // A command outside the four leaves all of these empty, so it fails the same way as an
    // unreadable body.
    if (!s.picture && !s.query && !s.verify && !s.confirm) s.error = "body does not read";
  }
  // Failed requests are recorded too, so a test can read the reason from requests().
  if (!s.error.empty()) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(s));
    return LoginReply::withCode(1);  // the transfer's own failure
  }
  Bytes reply;
  uint64_t account = 0;
  {
    std::lock_guard lock(mutex);
    if (s.picture) reply = picture(*s.picture);
    if (s.query) reply = query(*s.query, peer);
    if (s.verify) {
      account = s.verify->account;
      reply = verify(*s.verify, peer);
    }
    if (s.confirm) {
      account = s.confirm->account;
      reply = confirm(*s.confirm, peer);
    }
    // Copied, not moved, because the command is still needed for the reply package.
    seen.push_back(s);
  }
  // The sub-command follows from whether the transfer carried a ticket, not from the QR command.
  return transferReply(replyPackage(s.command, account, reply), !transfer->ticket.empty());
}

Bytes QrCodeRole::State::picture(const QrPictureRequest& q) {
  Code code;
  code.qrSig = testRandomBytes(24);
  code.appId = q.appId;
  // Record 22 is optional; without a readable one the sub-app id stays 0.
  if (const auto* r22 = q.record(22)) {
    if (auto app = QrRecord22::decode(r22->value)) code.subAppId = app->subAppId;
  }
  codes.push_back(code);
  // The picture is made from a constant and does not depend on the signature, which travels in its
  // own field of the reply.
  const Bytes png = testPngEncode(testCodePicture("114"));
  return qrPictureReply(q.appId, 0, code.qrSig, {tlvBytes(23, png), qrRecord28(options.expireTime, options.queryTime)});
}

Bytes QrCodeRole::State::query(const QrQueryRequest& q, LoginServerPeer& peer) {
  Code* code = codeOf(q.qrSig);
  if (!code) return qrQueryReply(q.appId, 0x11, 0, 0, {});
  if (!code->confirmedBy) return qrQueryReply(q.appId, options.pendingResult, 0, 0, {});
  // Copied out now, since erasing the code below ends the use of the pointer.
  const uint64_t uin = *code->confirmedBy;
  // These tickets are for the app that asked for the picture; confirm() uses the app id of its own
  // request instead.
  const auto tickets = peer.issueTickets(static_cast<uint32_t>(uin), code->appId);
  queryTickets.push_back(tickets);
  std::vector<Bytes> list = ticketBlockRecords(tickets);
  list.insert(list.end(), options.queryExtras.begin(), options.queryExtras.end());
  // A second query with this signature finds no code and gets 0x11.
  std::erase_if(codes, [&](const Code& c) { return c.qrSig == q.qrSig; });  // handed over once
  return qrQueryReply(q.appId, 0, uin, now(), list);
}

Bytes QrCodeRole::State::verify(const QrVerifyRequest& q, LoginServerPeer& peer) {
  Code* code = codeOf(q.qrSig);
  if (!code) return qrVerifyReply(q.account, 0x11, 0, text("二维码已过期"), {});
  bool tgtHolds = false;
  // Account and TGT must match in the same issued set; another account's TGT is refused with 0x10.
  for (const auto& t : peer.issuedTickets()) tgtHolds |= t.uin == q.account && t.tgt == q.tgt;
  if (!tgtHolds) return qrVerifyReply(q.account, 0x10, 0, text("登录票据无效"), {});
  // A later verify by another account replaces this one, and the first account's confirm then gets
  // 0x11.
  code->verifiedBy = q.account;
  std::vector<Bytes> list;
  if (options.needTicket) list.push_back(tlvBytes(26, Bytes{*options.needTicket}));
  if (options.randSeed) list.push_back(tlvBytes(13, *options.randSeed));
  list.insert(list.end(), options.verifyExtras.begin(), options.verifyExtras.end());
  return qrVerifyReply(q.account, 0, now(), text(options.appName), list);
}

Bytes QrCodeRole::State::confirm(const QrConfirmRequest& q, LoginServerPeer& peer) {
  Code* code = codeOf(q.qrSig);
  // An unset verifiedBy also compares unequal, so a code that was never verified cannot be
  // confirmed.
  if (!code || code->verifiedBy != q.account) return qrConfirmReply(q.account, 0x11, 0, text("二维码已过期"), {});
  // Set before the ticket check: the confirmation holds, and the showing device gets its tickets,
  // even when no block is built.
  code->confirmedBy = q.account;
  Bytes block;
  const RawTlv* uploaded = q.record(24);
  std::optional<TeaKey> key;
  if (uploaded && !uploaded->value.empty()) {
    // Looks up the key issued with the uploaded ticket. An unknown ticket leaves the key unset,
    // and the reply still has result 0 but an empty block.
    for (const auto& t : peer.issuedTickets())
      if (t.passwordTicket == uploaded->value) key = keyOf(t.passwordTicketKey);
  }
  if (key) {
    const auto tickets = peer.issueTickets(static_cast<uint32_t>(q.account), q.appId);
    blockTickets.push_back(tickets);
    // With wrongBlockKey the tickets are issued and listed as usual, but enciphered under a random
    // key the client never receives.
    block = qrTicketBlock(ticketBlockRecords(tickets), options.wrongBlockKey ? keyOf(testRandomBytes(16)) : *key);
  }
  return qrConfirmReply(q.account, 0, now(), text(options.appName), block);
}

}  // namespace kuile::test
