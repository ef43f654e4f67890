/*
 * Turns device-lock requests into framed byte packages and reads reply packages back into records.
 * The request methods all go through buildPackage, which lets a callback write the records into a
 * separate body and then adds the head and the framing bytes. A reply is read in two calls on the
 * same span: decodeDevLockHead moves it to the record count, and decodeDevLockTlvList goes on from
 * there. The records taken in sit in one map that serves both the getters and later requests, so a
 * query signature must be held before an SMS request or check can be built.
 */
#include "login/devlock/DevLockCmd.h"

#include <cstdio>

#include "login/core/MemSig.h"
#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvErrInfo.h"
#include "login/sdk/SorvSdk.h"

namespace sorvel {

// Static and so shared by all commands in the process; atomic because a lock around one command
// does not cover another command's increments.
std::atomic<uint32_t> DevLockCmd::iDevLockSeq_{0};

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr size_t kReservedTail = 64;
constexpr size_t kRecordHeadSize = 4;  // a record's tag and length

void put8(std::vector<uint8_t>& out, uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// Writes the high half first. For 0x01020304 the first put16 gets 0x0102; the second gets the
// whole value, and its casts keep only 03 and 04.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v);
}

// Records whose meaning is one reply's answer: never read with a later reply.
bool answersOneRequest(uint16_t tag) {
  return tag == kDevLockTlvCommRsp || tag == kDevLockTlvSmsInfo || tag == kDevLockTlvUnionVerify;
}

}  // namespace

DevLockCmd::DevLockCmd(LoginObject sdk, uint32_t appId, uint32_t subAppId, uint32_t smsAppId)
    : dwAppId(appId), dwSubAppId(subAppId), dwSmsAppId(smsAppId), sorvSdkHelper_(std::move(sdk)) {
  wLocalID = sorvelPlatformInfo ? static_cast<uint16_t>(sorvelPlatformInfo->lang()) : 0;
  (void)addBasicTlv(std::make_shared<Tlv_0x5_SmsConfig>(smsAppId));  // always true
}

// Gives the map key that held looks under, such as "0xb" for tag 11. It must match the
// getTlvTagString text addBasicTlv stores under, or held finds nothing. The longest text,
// "0xffff", takes 7 bytes with its terminator, so 8 are enough.
std::string DevLockCmd::tagText(uint16_t tag) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", tag);
  return text;
}

void DevLockCmd::resetProtocol() {
  dwUin = 0;
  wSysType = 0;
  cEncrypt = 0;
  cReTry = 0;
  // Record 5 stays because the constructor adds it once and encodeAskDevLockSms fails without it.
  // The query signature goes, so after a reset a new one must be taken in before the SMS requests.
  std::erase_if(devLockTlvList_, [](const auto& entry) { return entry.second->wTlvT != kDevLockTlvSmsConfig; });
}

std::string DevLockCmd::getUinAccount(const std::string& account) const {
  std::shared_ptr<SorvSdk> holder;
  const SorvSdk* sdk = SorvMainObjectOf(sorvSdkHelper_, holder);
  if (!sdk || !sdk->isNameAccount(account)) return account;
  // A name the dictionary has no number for comes back unchanged, so the caller cannot tell a
  // failed look-up from a number account.
  return sdk->numberTextOf(account).value_or(account);
}

// A missing number, store or ticket is no failure: the record is still written, with an empty
// login key, and the log names the first link that was missing. Only the encoding can make the
// result nonzero.
int DevLockCmd::addClientAppInfoTlv(const std::string& account, Bytes& pkg) const {
  Tlv_0x2_AppInfo info;
  info.dwAppId = dwAppId;
  info.dwSubAppId = dwSubAppId;
  std::shared_ptr<SorvSdk> holder;
  const SorvSdk* sdk = SorvMainObjectOf(sorvSdkHelper_, holder);
  const std::optional<std::string> number = sdk ? sdk->numberTextOf(account) : std::nullopt;
  const auto store = number ? sdk->storeOf(*number) : nullptr;
  const auto tgt = store ? store->sigByAppid(dwAppId, "TGT") : nullptr;
  if (tgt) {
    info.sLoginKey = tgt->sig.value_or(std::vector<uint8_t>{});
  } else if (!number) {
    SORV_LOG(1, "devlock: no number for the account, app info without ticket");
  } else if (!store) {
    SORV_LOG(1, "devlock: no ticket store for the account, app info without ticket");
  } else {
    SORV_LOG(1, "devlock: no TGT for appid %u, app info without ticket", dwAppId);
  }
  if (const SorvelPlatformInfo* platform = sorvelPlatformInfo) {
    info.sGUID = platform->guid();
    info.sAppName = platform->appMainBundleIndentify().value_or("");
    info.sSdkVersion = platform->sorvelIosSdkVer();
    info.sPlatform = platform->devType();
    info.sOsVersion = platform->iosVer();
  }
  return info.encode(pkg);
}

// Builds the body on its own first, as the head needs its size and a failed callback must leave
// `pkg` as it was. `records` returns 0 or an error code, which is passed on, and must write
// exactly `count` records: nothing here compares the two.
template <typename Records>
int DevLockCmd::buildPackage(uint16_t msgType, uint16_t count, Bytes& pkg, Records&& records) {
  // encodeDevLockHead reads the type from this member, so it is set before the head is written.
  wMsgType = msgType;
  // The first of two steps per request; the second, in encodeDevLockHead, sends the value it
  // finds. From 0, this step makes 1, the head carries 1 and leaves 2. A build that fails below
  // takes only this step, so the next request would carry 2.
  iDevLockSeq_.fetch_add(1);
  Bytes body;
  body.reserve(512);
  put16(body, count);
  if (const int rc = records(body); rc != 0) return rc;
  // The extra 112 is the start byte, the 110 bytes of head and the end byte, so the body, count
  // included, can have at most 65535 - 112 = 65423 bytes. The cast to 16 bits below relies on this
  // check.
  if (body.size() + kPackageExtra > 0xFFFF) {
    SORV_LOG(1, "devlock package of %zu body bytes does not fit", body.size());
    return kTooLong;
  }
  const size_t start = pkg.size();
  pkg.reserve(start + body.size() + kPackageExtra);
  put8(pkg, kStx);
  (void)encodeDevLockHead(pkg, static_cast<uint16_t>(body.size() + kPackageExtra));  // always 0
  pkg.insert(pkg.end(), body.begin(), body.end());
  put8(pkg, kEtx);
  return 0;
}

int DevLockCmd::encodeQueryDevLockStatus(const std::string& account, Bytes& pkg) {
  return buildPackage(wMsgType_QueryStatus, 1, pkg, [&](Bytes& body) { return addClientAppInfoTlv(account, body); });
}

int DevLockCmd::closeDevLockSec(const std::string& account, Bytes& pkg) {
  // The close request is always type 12, whatever the other types were set to.
  return buildPackage(12, 1, pkg, [&](Bytes& body) { return addClientAppInfoTlv(account, body); });
}

int DevLockCmd::encodeAskDevLockSms(const std::string& account, Bytes& pkg) {
  return buildPackage(wMsgType_GetSms, 2, pkg, [&](Bytes& body) {
    const auto* sig = held<DevLockTlv_Buf>(kDevLockTlvQuerySig);
    const auto* sms = held<Tlv_0x5_SmsConfig>(kDevLockTlvSmsConfig);
    if (!sig || !sms) {
      SORV_LOG(1, "devlock SMS request without %s", sig ? "SMS config" : "query sig");
      return kMissingRecord;
    }
    return sig->encode(body) != 0 || sms->encode(body) != 0 ? kTooLong : 0;
  });
}

int DevLockCmd::encodeCheckDevLockSms(const std::string& account, Bytes& pkg, const std::optional<std::string>& code,
                                      const std::optional<Bytes>& sppKey) {
  const bool withCode = code && !code->empty();
  const bool withKey = sppKey && !sppKey->empty();
  // The count goes out ahead of the records, so it is worked out from the same two flags that
  // decide what is written below. A code without a key gives 3, both give 4; an empty code or key
  // counts as absent.
  const auto count = static_cast<uint16_t>(2 + (withCode ? 1 : 0) + (withKey ? 1 : 0));
  return buildPackage(wMsgType_CheckSms, count, pkg, [&](Bytes& body) {
    const auto* sig = held<DevLockTlv_Buf>(kDevLockTlvQuerySig);
    if (!sig) {
      SORV_LOG(1, "devlock SMS check without query sig");
      return kMissingRecord;
    }
    if (sig->encode(body) != 0 || addClientAppInfoTlv(account, body) != 0) return kTooLong;
    if (withCode) {
      Tlv_0x7_VerifySmsCode verify;
      verify.sSmsCode = *code;
      SORV_LOG(3, "devlock SMS check, code %s", SorvRedacted(*code).c_str());
      if (verify.encode(body) != 0) return kTooLong;
    }
    if (withKey && DevLockTlv_Buf(kDevLockTlvSppKey, *sppKey).encode(body) != 0) return kTooLong;
    return 0;
  });
}

// Writes 46 bytes of fields and 64 reserved zeros, in the order decodeDevLockHead reads them.
// `pkgLen` covers the whole package, start and end byte included.
int DevLockCmd::encodeDevLockHead(Bytes& buf, uint16_t pkgLen) const {
  put16(buf, pkgLen);
  put32(buf, dwUin);
  put16(buf, wSysType);
  put16(buf, wMsgType);
  put32(buf, dwAppId);
  put32(buf, 0);
  put16(buf, 0);
  put32(buf, 0);
  put16(buf, 0);
  // fetch_add returns the value before the step, so the head carries what buildPackage left. The
  // counter is static, which is why a const method can advance it.
  put32(buf, iDevLockSeq_.fetch_add(1));
  put32(buf, 0);
  put32(buf, 0);
  put16(buf, wLocalID);
  put16(buf, 0);
  put16(buf, wDevLockVer);
  // Both flags are sent as constants: cEncrypt and cReTry hold a reply's flags and are not echoed.
  put8(buf, 0);  // encryption flag
  put8(buf, 0);  // retry flag
  buf.insert(buf.end(), kReservedTail, 0);
  return 0;
}

int DevLockCmd::decodeDevLockHead(std::span<const uint8_t>& in) {
  std::span<const uint8_t> cur = in;
  uint8_t stx = 0;
  uint16_t length = 0;
  if (GetChar(cur, stx) != 0 || Swq_GetWord(cur, length) != 0) return -1;
  if (stx != kStx) {
    SORV_LOG(1, "STX error: %x", static_cast<unsigned>(stx));
    return -2;
  }
  // The length counts the whole reply, while `cur` has already lost the start byte and two length
  // bytes, hence the 3. A reply of 114 bytes has 111 left here and must say 114.
  if (length != cur.size() + 3) {
    SORV_LOG(1, "DevLock return pkg len error, recv=%u, pkghead=%u", static_cast<unsigned>(cur.size() + 3),
             static_cast<unsigned>(length));
    return -3;
  }
  DevLockReplyHead head;
  uint8_t encrypt = 0, retry = 0;
  // The skip variables take fields whose values are dropped; reading them keeps the later fields
  // at their offsets.
  uint32_t skip32 = 0;
  uint16_t skip16 = 0;
  if (Swq_GetDWord(cur, head.dwUin) != 0 || Swq_GetWord(cur, head.wSysType) != 0 ||
      Swq_GetWord(cur, head.wMsgType) != 0 || Swq_GetDWord(cur, head.dwAppId) != 0 || Swq_GetDWord(cur, skip32) != 0 ||
      Swq_GetWord(cur, skip16) != 0 || Swq_GetDWord(cur, skip32) != 0 || Swq_GetWord(cur, skip16) != 0 ||
      Swq_GetDWord(cur, head.dwPkgSeq) != 0 || Swq_GetDWord(cur, skip32) != 0 || Swq_GetDWord(cur, skip32) != 0 ||
      Swq_GetWord(cur, head.wLocalID) != 0 || Swq_GetWord(cur, skip16) != 0 ||
      Swq_GetWord(cur, head.wDevLockVer) != 0 || GetChar(cur, encrypt) != 0 || GetChar(cur, retry) != 0) {
    return -1;
  }
  if (cur.size() < kReservedTail) {
    SORV_LOG(1, "left len:%u too little.", static_cast<unsigned>(cur.size()));
    return -3;
  }
  head.cEncrypt = static_cast<int8_t>(encrypt);
  head.cReTry = static_cast<int8_t>(retry);
  replyHead = head;
  dwPkgSeq = head.dwPkgSeq;
  cEncrypt = head.cEncrypt;
  cReTry = head.cReTry;
  in = cur.subspan(kReservedTail);
  return 0;
}

bool DevLockCmd::addBasicTlv(std::shared_ptr<DevLockTlv_base> record) {
  // The key is taken first, as the next line moves the record away. `record` must not be null.
  const std::string key = record->getTlvTagString();
  devLockTlvList_.insert_or_assign(key, std::move(record));
  return true;
}

bool DevLockCmd::decodeDevLockTlvList(std::span<const uint8_t>& in) {
  std::span<const uint8_t> cur = in;
  uint16_t count = 0;
  if (Swq_GetWord(cur, count) != 0) return false;
  // The count is the server's word: every record takes at least its tag and length, so a count the
  // bytes left cannot hold is refused before anything is set aside for it.
  if (count > cur.size() / kRecordHeadSize) {
    // With 10 bytes left the limit is 10 / 4 = 2, so a count of 3 ends here.
    SORV_LOG(1, "devlock reply counts %u records in %zu bytes", static_cast<unsigned>(count), cur.size());
    return false;
  }
  std::vector<std::shared_ptr<DevLockTlv_base>> records;
  records.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t tag = 0;
    if (Swq_GetWord(cur, tag) != 0) return false;
    std::shared_ptr<DevLockTlv_base> record = DevLockTlv_Factory::initTlvWithTag(tag);
    if (record->decode(cur) != 0) {
      SORV_LOG(1, "!!!!! Decode tlv t = 0x%x Failed.", static_cast<unsigned>(tag));
      return false;
    }
    records.push_back(std::move(record));
  }
  // The old answers go only now that the whole list has decoded, and before the new ones are
  // added, or those would be erased too. When a reply repeats a tag, the last such record stays.
  std::erase_if(devLockTlvList_, [](const auto& entry) { return answersOneRequest(entry.second->wTlvT); });
  for (auto& record : records) {
    if (record->isRequestRecord()) {
      SORV_LOG(2, "devlock reply carries request record 0x%x: skipped", static_cast<unsigned>(record->wTlvT));
      continue;
    }
    (void)addBasicTlv(std::move(record));  // always true
  }
  in = cur;
  return true;
}

std::optional<DevLockCmd::Bytes> DevLockCmd::getQuerySig() const {
  const auto* sig = held<DevLockTlv_Buf>(kDevLockTlvQuerySig);
  if (!sig || sig->acSigBuff.empty()) return std::nullopt;
  return sig->acSigBuff;
}

bool DevLockCmd::getSmsInfo(uint16_t* availMsgCnt, uint16_t* timeLimit) const {
  const auto* info = held<Tlv_0x6_SmsInfo>(kDevLockTlvSmsInfo);
  // Neither output is touched on failure, which lets distributeDevLockFail keep its zeros.
  if (!info || !availMsgCnt || !timeLimit) return false;
  *availMsgCnt = info->wAvailMsgCnt;
  *timeLimit = info->wTimeLimit;
  return true;
}

std::optional<DevLockCmd::Bytes> DevLockCmd::getSppKey() const {
  const auto* setup = held<Tlv_0x3_DevSetupInfo>(kDevLockTlvSetupInfo);
  const auto* key = held<DevLockTlv_Buf>(kDevLockTlvSppKey);
  if (!setup || !key || key->acSigBuff.empty()) return std::nullopt;
  // The flag does not gate the key: a value other than 1 is logged and the key is still returned.
  if (setup->cAllowSet != 1) SORV_LOG(2, "Warnning, cAllowSet=%d, but not 1.", static_cast<int>(setup->cAllowSet));
  return key->acSigBuff;
}

bool DevLockCmd::getServerResult(uint32_t* result, SorvErrInfo* tips) const {
  const auto* rsp = held<Tlv_0x1_CommRsp>(kDevLockTlvCommRsp);
  // `result` may be null for a caller that wants only the texts, but without `tips` not even the
  // code is given.
  if (!rsp || !tips) return false;
  if (result) *result = rsp->dwRetCode;
  tips->setWErrorCode(rsp->dwRetCode);
  tips->setSErrorTitle(rsp->sErrorTitle);
  tips->setSErrorMsg(rsp->sErrorMsg);
  tips->setWErrorAddType(rsp->wErrorInfoType);
  tips->setSErrorAdd(rsp->sErrorInfo);
  return true;
}

}  // namespace sorvel
