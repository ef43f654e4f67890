/*
 * Answers device-lock requests inside the test login server. Each request is parsed, its records
 * are read, decide() changes the account and drafts the records of the reply, a queued tweak may
 * alter the draft, and the result is packed into a transfer reply. Accounts, signatures, sent
 * codes, tweaks and the request log sit in one State behind one mutex, shared by the role's
 * methods and the server's handler. A client normally queries the status first, because the
 * signature issued there is needed to request or check an SMS.
 */
#include "tests/peers/login_server/DevLockRole.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "tests/support/login/TestEcdh.h"

namespace kuile::test {

namespace {

constexpr uint32_t kWrongCode = 1209;

void readRecords(DevLockRequestSeen& r, const std::vector<LoginIssuedTickets>& issued) {
  const DevLockPackage& p = *r.package;
  if (const auto* v = p.record(0x2)) r.appInfo = DevLockAppInfo::decode(v->value);
  if (const auto* v = p.record(0x5)) r.smsAppId = decodeDevLockSmsConfig(v->value);
  if (const auto* v = p.record(0x7)) r.smsCode = decodeDevLockSmsCode(v->value);
  if (const auto* v = p.record(0x8)) r.querySig = v->value;
  if (const auto* v = p.record(0xb)) r.key = v->value;
  if (r.appInfo) {
    r.loginKeyIsTgt = std::any_of(issued.begin(), issued.end(), [&](const LoginIssuedTickets& t) {
      // Any ticket issued to this account for this app id counts, not just the newest. The check
      // for an empty ticket keeps an empty login key from matching an entry without a TGT.
      return t.uin == p.head.uin && t.appId == r.appInfo->appId && !t.tgt.empty() && t.tgt == r.appInfo->loginKey;
    });
  }
}

}  // namespace

void DevLockReplyDraft::drop(uint16_t tag) {
  // A record starts with its tag, high byte first: 0x00 0x12 gives 0 << 8 | 0x12 = 0x12. Records
  // shorter than two bytes have no tag to compare and stay.
  std::erase_if(records, [tag](const DevLockBytes& r) { return r.size() >= 2 && (r[0] << 8 | r[1]) == tag; });
}

void DevLockReplyDraft::result(uint32_t code, std::string title, std::string msg) {
  drop(0x1);
  // The old result record is dropped first, so repeated calls leave one, and it goes to the front,
  // ahead of records already drafted.
  records.insert(records.begin(), DevLockCommRsp{code, 0, std::move(title), std::move(msg), 0, ""}.encode());
}

struct DevLockRole::State {
  mutable std::mutex mutex;
  std::map<uint32_t, DevLockTestAccount> accounts;
  std::map<uint32_t, DevLockBytes> querySigs;
  std::map<uint32_t, std::vector<std::string>> sms;
  std::deque<Tweak> tweaks;
  std::vector<DevLockRequestSeen> requests;

  LoginReply answer(const LoginRequestSeen& seen, LoginServerPeer& server);
  // Under the lock: the records of the reply to a package that read, and its result.
  void decide(DevLockRequestSeen& r, DevLockReplyDraft& d);
  void statusReply(DevLockTestAccount& a, DevLockReplyDraft& d);
};

LoginReply DevLockRole::State::answer(const LoginRequestSeen& seen, LoginServerPeer& server) {
  DevLockRequestSeen r;
  r.transferUin = seen.head.uin;
  std::string why;
  if (seen.transfer && seen.transfer->payload) {
    r.package = parseDevLockPackage(*seen.transfer->payload, &why);
  } else {
    why = "transfer data not readable";
  }
  // A package that does not read is logged with the reason and answered with transfer code 1. It
  // uses up no tweak, so the next tweak waits for a readable request.
  if (!r.package) {
    r.error = why;
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
    return LoginReply::withCode(1);
  }
  readRecords(r, server.issuedTickets());
  DevLockReplyDraft d;
  d.head = r.package->head;
  d.transfer = LoginReply::withCode(0);
  d.transfer.subCommand = 1;  // the reply's data goes under the request's "ST" key
  Tweak tweak;
  {
    // The decision and the removal of its tweak share one lock, so concurrent requests take tweaks
    // in the order they were decided.
    std::lock_guard lock(mutex);
    decide(r, d);
    if (!tweaks.empty()) {
      tweak = std::move(tweaks.front());
      tweaks.pop_front();
    }
  }
  // Runs without the lock, so a tweak may call the role's own methods; the mutex is not recursive
  // and would otherwise deadlock. The log keeps the result from decide(), even if the tweak puts
  // another one in the reply.
  if (tweak) tweak(d);
  d.transfer.data = d.bytes ? *d.bytes : buildDevLockPackage(d.head, d.records);
  std::lock_guard lock(mutex);
  requests.push_back(std::move(r));
  return d.transfer;
}

void DevLockRole::State::decide(DevLockRequestSeen& r, DevLockReplyDraft& d) {
  const DevLockPackage& p = *r.package;
  auto fail = [&](uint32_t code, std::string title, std::string msg) {
    // Clears whatever was drafted, including the success record set before the switch, so a
    // refusal starts with its result alone.
    d.records.clear();
    d.result(code, std::move(title), std::move(msg));
    r.result = code;
  };
  auto it = accounts.find(p.head.uin);
  if (p.head.uin != r.transferUin || it == accounts.end()) return fail(1, "设备锁", "该账号未开通设备锁服务");
  DevLockTestAccount& a = it->second;
  const uint16_t type = p.head.msgType;
  // An SMS check needs both the app information and the signature; a status query or a close needs
  // the first, an SMS request the second.
  const bool needsAppInfo = type == kDevLockQueryStatus || type == kDevLockCheckSms || type == kDevLockClose;
  if (needsAppInfo && (!r.appInfo || !r.loginKeyIsTgt)) return fail(4, "登录已失效", "请重新登录后再试");
  const bool needsSig = type == kDevLockGetSms || type == kDevLockCheckSms;
  if (needsSig && (!r.querySig || querySigs[a.uin] != *r.querySig)) {
    return fail(3, "请求已过期", "请重新查询设备锁状态");
  }
  d.result(0);
  switch (type) {
    case kDevLockQueryStatus: return statusReply(a, d);
    case kDevLockGetSms:
      if (!r.smsAppId) return fail(3, "请求不完整", "缺少短信配置");
      // With the default count of 5, five requests succeed and report 4, 3, 2, 1 and 0 left; the
      // sixth gets result 5. The limits are added after fail(), which would clear them.
      if (a.availMsgCnt == 0) {
        fail(5, "短信发送失败", "今日短信次数已用完，请明天再试");
        d.records.push_back(DevLockSmsInfo{0, a.timeLimit}.encode());
        return;
      }
      --a.availMsgCnt;
      sms[a.uin].push_back(a.smsCode);
      d.records.push_back(DevLockSmsInfo{a.availMsgCnt, a.timeLimit}.encode());
      return;
    case kDevLockCheckSms: {
      // The right code counts once an SMS has been sent to the account; knowing it beforehand is
      // not enough. The key needs no SMS, but an account without a key cannot be opened that way.
      const bool codeRight = r.smsCode && !sms[a.uin].empty() && *r.smsCode == a.smsCode;
      const bool keyRight = r.key && !a.key.empty() && *r.key == a.key;
      if (!codeRight && !keyRight) return fail(kWrongCode, "验证码错误", "请输入正确的短信验证码");
      a.devSetup = 1;
      return;
    }
    case kDevLockClose: a.devSetup = 0; return;
    default: return fail(1, "设备锁", "无法识别的请求");
  }
}

void DevLockRole::State::statusReply(DevLockTestAccount& a, DevLockReplyDraft& d) {
  DevLockBytes sig = testRandomBytes(16);
  // Each status query replaces the account's signature, so one handed out by an earlier query
  // stops matching.
  querySigs[a.uin] = sig;
  d.records.push_back(
      DevLockSetupInfo{a.devSetup, a.allowSet, a.protectInfo, a.warnTitle, a.warnMsg, 1, a.warnInfo}.encode());
  if (a.phone) {
    DevLockMobileInfo phone = *a.phone;
    // The account's counters override those stored with the phone, so the status agrees with the
    // SMS replies: after one of five messages both report 4.
    phone.availMsgCnt = a.availMsgCnt;
    phone.timeLimit = a.timeLimit;
    d.records.push_back(phone.encode());
  }
  d.records.push_back(devLockRaw(0x8, sig));
  if (!a.key.empty()) d.records.push_back(devLockRaw(0xb, a.key));
  d.records.push_back(a.guide.encode());
  if (!a.protectText.empty()) {
    d.records.push_back(devLockRaw(0x12, DevLockBytes(a.protectText.begin(), a.protectText.end())));
  }
}

DevLockRole::DevLockRole(LoginServerPeer& server) : server_(server), state_(std::make_shared<State>()) {
  // The handler holds the state, so a request still being answered outlives this object safely.
  server_.setHandler(
      kTransferCommand, static_cast<uint16_t>(kDevLockRole),
      [state = state_](const LoginRequestSeen& seen, LoginServerPeer& peer) { return state->answer(seen, peer); });
}

DevLockRole::~DevLockRole() { server_.setHandler(kTransferCommand, static_cast<uint16_t>(kDevLockRole), nullptr); }

void DevLockRole::addAccount(DevLockTestAccount account) {
  std::lock_guard lock(state_->mutex);
  // Adding the same number again replaces the account but keeps its signature and its list of sent
  // codes.
  state_->accounts[account.uin] = std::move(account);
}

std::optional<DevLockTestAccount> DevLockRole::account(uint32_t uin) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->accounts.find(uin);
  if (it == state_->accounts.end()) return std::nullopt;
  return it->second;
}

void DevLockRole::tweakNext(Tweak tweak) {
  std::lock_guard lock(state_->mutex);
  state_->tweaks.push_back(std::move(tweak));
}

std::vector<DevLockRequestSeen> DevLockRole::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> DevLockRole::smsSent(uint32_t uin) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sms.find(uin);
  return it == state_->sms.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace kuile::test
