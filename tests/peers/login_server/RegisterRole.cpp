/*
 * Plays the registration side of the login server, from the phone check to the new account.
 * answer() parses the package, reply() picks the step by command, and the step fills in the code
 * that is logged in seen_. The steps are tied together by sessions_: a phone submission opens a
 * session under a new token, an SMS check stores the proven text in it, and a creation with that
 * token derives its key from that text. The mutex guards this shared state, and each step takes it
 * itself.
 */
#include "tests/peers/login_server/RegisterRole.h"

#include <cctype>
#include <map>

#include "tests/support/login/LoginFrame.h"
#include "tests/support/login/TestEcdh.h"

namespace kuile::test {

namespace {

// Codes have a meaning per command: 2 asks for an uplink SMS after a phone submission, but in a
// creation it means the request could not be read.
constexpr uint8_t kCodeOk = 0;
constexpr uint8_t kCodeTaken = 1;
constexpr uint8_t kCodeUpSms = 2;
constexpr uint8_t kCodeNotReceived = 4;
constexpr uint8_t kCodeWrong = 118;
constexpr uint8_t kCodeNotReadable = 2;  // account creation: the password part does not read
constexpr uint8_t kCodeBadItems = 3;
constexpr uint8_t kCodeNoSession = 7;
constexpr uint8_t kTypeEmail = 3;
constexpr uint8_t kTypePhone = 1;

std::string textOf(const Bytes& b) { return {b.begin(), b.end()}; }

std::string percentEncoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes above 127 would be negative as plain char on many platforms,
  // which std::isalnum does not accept and which would index outside the hex digits. For example,
  // '@' is 0x40 and becomes %40.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Bytes codeRest(const Bytes& token, std::string_view notice) { return regCat({regBytes8(token), regNotice(notice)}); }

}  // namespace

RegisterRole::RegisterRole(LoginServerPeer& server) : RegisterRole(server, Options{}) {}

// The uplink mode and the first numbers are copied from options_, so it must stay declared before
// them in the class. Later changes go to the copies, and options() keeps the starting values.
RegisterRole::RegisterRole(LoginServerPeer& server, Options options)
    : server_(server),
      options_(std::move(options)),
      uplink_(options_.uplink),
      nextUin_(options_.firstUin),
      nextMainUin_(options_.firstMainUin) {
  // The handler captures this, so the role must stay alive while a request is being answered.
  server_.setHandler(kTransferCommand, kRole,
                     [this](const LoginRequestSeen& seen, LoginServerPeer& s) { return answer(seen, s); });
}

RegisterRole::~RegisterRole() { server_.setHandler(kTransferCommand, kRole, nullptr); }

void RegisterRole::receiveUplinkSms(std::string text) {
  std::lock_guard lock(mutex_);
  // One text is held for the whole role, not per session. A check does not use it up; it stays
  // until the next one replaces it.
  uplinkSms_ = std::move(text);
}

void RegisterRole::setUplink(bool uplink) {
  std::lock_guard lock(mutex_);
  uplink_ = uplink;
}

std::vector<RegisterRole::Seen> RegisterRole::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<RegisterRole::Created> RegisterRole::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::optional<std::string> RegisterRole::activationLink() const {
  std::lock_guard lock(mutex_);
  return activationLink_;
}

LoginReply RegisterRole::answer(const LoginRequestSeen& seen, LoginServerPeer& server) {
  const auto request =
      seen.transfer && seen.transfer->payload ? parseRegisterRequest(*seen.transfer->payload) : std::nullopt;
  // A package the role cannot read gets no answer: the client sees the connection end.
  if (!request) return LoginReply::faulty(LoginFault::Close);
  Seen s;
  s.command = request->command;
  s.version = request->version;
  LoginReply r = LoginReply::withCode(0);
  r.data = reply(*request, s, server);
  // Taken only after reply() has returned, because the steps lock the same non-recursive mutex.
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(s));
  return r;
}

Bytes RegisterRole::reply(const RegisterRequest& r, Seen& seen, LoginServerPeer& server) {
  switch (r.command) {
    case 0x7: return check(r, seen);
    case 0x1:
    case 0xa: return phone(r, seen);
    case 0x3: return upSms(r, seen);
    case 0x5: return smsCode(r, seen);
    case 0x6: return creation(r, seen, server);
    default: {
      // 0x2 and 0x4: accepted, the same token back.
      const auto proof = parseRegProofBody(r.body, false);
      // A body that does not read is still accepted, with an empty token in the reply.
      const Bytes token = proof ? proof->token : Bytes{};
      seen.code = kCodeOk;
      return buildRegisterReply(r.version, r.command, kCodeOk, regPartRest(regPart0(0, "已处理"), token, ""));
    }
  }
}

Bytes RegisterRole::check(const RegisterRequest& r, Seen& seen) {
  const auto body = parseRegCheckBody(r.body);
  std::lock_guard lock(mutex_);
  // accounts_ holds the names creation() inserted; accounts added to the login server in other
  // ways are not known here. A body that does not read is answered as free.
  const bool taken = body && accounts_.contains(body->query);
  seen.code = taken ? kCodeTaken : kCodeOk;
  return buildRegisterReply(r.version, r.command, seen.code, regNotice(taken ? "该帐号已被注册" : ""));
}

Bytes RegisterRole::phone(const RegisterRequest& r, Seen& seen) {
  seen.phone = parseRegPhoneBody(r.body, r.command == 0xa);
  const Bytes token = testRandomBytes(8);
  std::lock_guard lock(mutex_);
  // Every submission opens its own session, still without a proof, so a creation with this token
  // is refused until a check succeeds. A phone body that does not read gets a session with an
  // empty phone.
  sessions_[token].phone = seen.phone ? seen.phone->phone : "";
  if (uplink_) {
    seen.code = kCodeUpSms;
    return buildRegisterReply(r.version, r.command, kCodeUpSms,
                              regPartRest(regPart2(options_.upSmsNumber, "ZC"), token, "请发送短信"));
  }
  seen.code = kCodeOk;
  return buildRegisterReply(r.version, r.command, kCodeOk, regPartRest(regPart0(0, "短信已发送"), token, ""));
}

Bytes RegisterRole::upSms(const RegisterRequest& r, Seen& seen) {
  const auto body = parseRegProofBody(r.body, r.version == 1);
  std::lock_guard lock(mutex_);
  auto session = body ? sessions_.find(body->token) : sessions_.end();
  // The order of these cases decides the code: an unknown token gives 7 even when no SMS has
  // arrived, and a missing SMS gives 4 before any proof is looked at. Version 0 needs only the
  // arrival; version 1 must also prove the text.
  if (session == sessions_.end()) {
    seen.code = kCodeNoSession;
  } else if (!uplinkSms_) {
    seen.code = kCodeNotReceived;
    return buildRegisterReply(r.version, r.command, kCodeNotReceived,
                              regPartRest(regTimes(15, 300), body->token, "尚未收到短信"));
  } else if (r.version != 1 || regProofHolds(body->cipher, body->token, *uplinkSms_)) {
    seen.code = kCodeOk;
    // The first flow's check proves nothing by text: its creation is keyed by the digest of none.
    session->second.proof = r.version == 1 ? *uplinkSms_ : std::string();
    return buildRegisterReply(r.version, r.command, kCodeOk, regPartRest(regPart0(0, "已收到"), body->token, ""));
  } else {
    seen.code = kCodeWrong;
  }
  return buildRegisterReply(r.version, r.command, seen.code,
                            regPartRest(Bytes{}, body ? body->token : Bytes{}, "短信内容不符"));
}

Bytes RegisterRole::smsCode(const RegisterRequest& r, Seen& seen) {
  const auto body = parseRegProofBody(r.body, true);
  std::lock_guard lock(mutex_);
  auto session = body ? sessions_.find(body->token) : sessions_.end();
  if (session == sessions_.end()) {
    seen.code = kCodeNoSession;
  } else if (regProofHolds(body->cipher, body->token, options_.smsCode)) {
    seen.code = kCodeOk;
    // Kept as the key text for the creation that follows. A wrong code leaves a proof stored
    // earlier untouched.
    session->second.proof = options_.smsCode;
  } else {
    seen.code = kCodeWrong;
  }
  return buildRegisterReply(r.version, r.command, seen.code,
                            codeRest(body ? body->token : Bytes{}, seen.code == kCodeOk ? "" : "验证码错误"));
}

Bytes RegisterRole::creation(const RegisterRequest& r, Seen& seen, LoginServerPeer& server) {
  auto refuse = [&](uint8_t code, const Bytes& token, std::string_view notice) {
    seen.code = code;
    return buildRegisterReply(r.version, r.command, code, regCreationRest(Bytes{}, token, notice));
  };
  const auto body = parseRegCreationBody(r.body);
  if (!body) return refuse(kCodeNotReadable, {}, "请求无法读取");
  Created made;
  // Starts with the role's own key, which serves requests without a token; a token switches to the
  // key of its session's proof.
  TeaKey key = regTextKey(options_.cipherKey);
  if (!body->token.empty()) {
    std::lock_guard lock(mutex_);
    auto session = sessions_.find(body->token);
    // Tests whether a proof is present, not whether it has text: after a version 0 uplink check it
    // is an empty string, and the key is derived from that.
    if (session == sessions_.end() || !session->second.proof) return refuse(kCodeNoSession, body->token, "未验证手机");
    key = regKeyOf(*session->second.proof);
    made.keyedByCode = true;
  }
  const auto plainBytes = teaChainDecrypt(body->cipher, key);
  const auto plain = plainBytes ? parseRegCreationPlain(*plainBytes) : std::nullopt;
  if (!plain) return refuse(kCodeNotReadable, body->token, "请求无法读取");
  // Compares the count the client wrote with the items actually parsed, so a count of 3 with two
  // items gets code 3. This comes before the map, which merges duplicate ids and would hide the
  // difference.
  if (plain->count != plain->items.size()) return refuse(kCodeBadItems, body->token, "条目数不符");
  std::map<uint8_t, Bytes> items(plain->items.begin(), plain->items.end());
  // Indexing the map gives empty bytes for an absent item, so missing items need no checks of
  // their own: here the account stays empty, and below smsVerify becomes false.
  made.account = textOf(items[1]);
  made.password = plain->password;
  made.forceFlag = plain->forceFlag;
  made.count = plain->count;
  made.items = plain->items.size();
  made.smsVerify = items[9] == Bytes{1};
  made.freeSig = testRandomBytes(16);

  LoginTestAccount account;
  RegItems replyItems;
  {
    // The number is taken and the account recorded under one lock, so concurrent creations get
    // different numbers. Without an account name the number serves as one, such as "700001" for
    // the first.
    std::lock_guard lock(mutex_);
    made.uin = nextUin_++;
    if (made.account.empty()) made.account = std::to_string(made.uin);
    if (made.smsVerify) {
      const Bytes& sub = items[13];
      // Reads four bytes, highest first: 0, 0, 1, 5 give 1 << 8 | 5 = 261. Any other length gives
      // 0.
      made.subAppid = sub.size() == 4 ? static_cast<uint32_t>(sub[0] << 24 | sub[1] << 16 | sub[2] << 8 | sub[3]) : 0;
      made.mainUin = nextMainUin_++;
      replyItems.emplace_back(12, regBe64(made.mainUin));
    }
    if (made.forceFlag == kTypeEmail) {
      replyItems.emplace_back(4, Bytes(options_.activationPage.begin(), options_.activationPage.end()));
      // Only the latest link is kept. For number 700001 the text of item 5 is followed by
      // "reg_end?uin=700001&email=" and the encoded account.
      activationLink_ =
          textOf(items[5]) + "reg_end?uin=" + std::to_string(made.uin) + "&email=" + percentEncoded(made.account);
    }
    if (made.forceFlag == kTypePhone) replyItems.emplace_back(7, testRandomBytes(8));
    accounts_.insert(made.account);
    created_.push_back(made);
  }
  account.uin = made.uin;
  if (made.smsVerify) {
    // Only the digest of item 11 is passed on here; other creations pass the deciphered password
    // itself.
    account.passwordMd5 = testMd5(items[11]);
    account.name = made.account;
    account.smsVerifyMUin = made.mainUin;
  } else {
    account.password = made.password;
  }
  // The account is added before the reply is returned, so a client can sign in as soon as it
  // learns its number.
  server.addAccount(account);

  seen.code = kCodeOk;
  // Encrypted with the key that opened the request, which the client already has.
  const Bytes part = regCreationReplyPlain(body->token, made.uin, made.freeSig, replyItems);
  return buildRegisterReply(r.version, r.command, kCodeOk,
                            regCreationRest(teaEncryptRandom(part, key), body->token, "注册成功"));
}

}  // namespace kuile::test
