// The engine's request side: the records of each request of the login command, its tickets and its frame.
#include "login/protocol/SorvProtocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "login/core/ErrorLogReport.h"
#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvTlvFactory.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvErrInfo.h"
#include "login/protocol/SorvProtocolDetail.h"
#include "login/protocol/SorvProtocolHooks.h"
#include "login/protocol/SorvWording.h"
#include "login/transport/SorvTransportServices.h"
#include "platform/ui/AlertView.h"

namespace sorvel {

using namespace protocol_detail;

// ----- One request's body: the builders append records in their order; the first missing or
// unmakeable record marks the request failed and the later steps do nothing.
class SorvProtocol::Request {
 public:
  // Lays down the four-byte start of the body: the sub-command, then a zero that holds the place
  // of the record count until finishRequest fills it in. It also writes to stInfo_, so a Request
  // has to be built after beginRequest, which resets that struct.
  Request(SorvProtocol& engine, uint16_t subCmd) : e_(engine) {
    putU16(body, subCmd);
    putU16(body, 0);
    e_.stInfo_.wCmd = kSorvCmdLogin;
    e_.stInfo_.wSubCmd = subCmd;
    e_.stInfo_.wTry = e_.exchange_.retryTimes();
  }

  // Encodes into a scratch buffer first, so a record that fails halfway leaves neither stray bytes
  // in the body nor a wrong count.
  void put(const SorvTlv& tlv) {
    if (!ok) return;
    std::vector<uint8_t> out;
    if (tlv.encode(out) < 0) return fail(tlv.wTlvT, "not encodable");
    body.insert(body.end(), out.begin(), out.end());
    ++count;
  }
  // For records the request can't go without: the record must already be in the basic list, and
  // its absence fails the whole request.
  void need(uint16_t tag) {
    if (!ok) return;
    if (auto tlv = e_.basicTlvByTag(tag)) return put(*tlv);
    fail(tag, "missing");
  }
  // For optional records: absence is skipped silently, but one that is present and can't be
  // encoded still fails the request.
  void held(uint16_t tag) {
    if (!ok) return;
    if (auto tlv = e_.basicTlvByTag(tag)) put(*tlv);
  }
  // Made by the factory, kept in the basic list when `keep`.
  void made(uint16_t tag, bool keep) {
    if (!ok) return;
    TlvPtr tlv(SorvTlvFactory::initSharedTlvWithTag(tag));
    if (!tlv) return fail(tag, "not made");
    // Kept before it is encoded, so later steps and later requests that look the tag up in the
    // basic list find this record.
    if (keep) e_.addBasicTlv(tlv);
    put(*tlv);
  }
  // An empty optional fails the request rather than being skipped, so callers with a truly
  // optional value test it before calling.
  void buff(uint16_t tag, const std::optional<Bytes>& value) {
    if (!ok) return;
    if (!value) return fail(tag, "no value");
    put(SorvTlv_Buff(tag, *value));
  }
  // The account's ksid, left out when it has none.
  void ksid(std::string_view user) {
    if (!ok) return;
    auto made = SorvTlvFactory::initTlvWithTag(0x108, user);
    // A factory that makes nothing is the normal case of an account without a ksid, hence a plain
    // return and not a failure.
    if (!made) return;
    TlvPtr tlv(std::move(made));
    e_.addBasicTlv(tlv);
    put(*tlv);
  }
  void ksidOfHead() { ksid(std::to_string(e_.pkgHead_.pkgUin())); }
  // Adds 0x172 when addEcdhBackSig has just put it in the list; when that returns 0 the record is
  // left out and the request goes on.
  void ecdhBack() {
    if (!ok) return;
    if (e_.addEcdhBackSig() == 1) need(0x172);
  }
  // With write false the 0x144 record is made and stays in the basic list but does not enter this
  // body; the D2 form of exchangeSig uses it that way.
  void body144(const MemSig& sig, uint16_t subCmd, bool write) {
    if (!ok) return;
    if (e_.genEncryptBody_0x144(sig, subCmd) != 1 || !e_.basicTlvByTag(0x144)) return fail(0x144, "not made");
    if (write) need(0x144);
  }
  // Missing sources fall back to defaults instead of dropping the record: no server list gives net
  // type 0, and no platform info or an empty carrier name gives "Unknown".
  void netOperator() {
    if (!ok) return;
    SorvTlv_0x141 tlv;
    auto list = sorvTransportServices().serverList;
    auto servers = list ? list() : nullptr;
    tlv.wNetType = static_cast<uint16_t>(servers ? servers->wHostType() : 0);
    std::string carrier = sorvelPlatformInfo ? sorvelPlatformInfo->crtCarrierName() : std::string();
    tlv.sOperator = carrier.empty() ? std::string("Unknown") : carrier;
    put(tlv);
  }
  // Both records depend on the platform having a non-empty value; without one they are left out
  // and the request stays valid.
  void macAndVendor() {
    if (!ok || !sorvelPlatformInfo) return;
    auto mac = sorvelPlatformInfo->sMacInfo();
    if (mac && !mac->empty()) made(0x187, true);
    auto vendor = sorvelPlatformInfo->sVendorID();
    if (vendor && !vendor->empty()) made(0x190, true);
  }
  // Skips a request that has already failed, so A1_Key_ isn't replaced on behalf of something that
  // won't be sent.
  void setA1(const std::optional<Bytes>& key) {
    if (ok && key) e_.setA1FromKey(*key);
  }

  // Plain request body: sub-command, record count, then the encoded records in the order the
  // builders were called.
  Bytes body;
  // Goes up once for each record appended by put, and ends up in bytes 2 and 3 of the body.
  uint16_t count = 0;
  // Once false it stays false; finishRequest reads it to decide between sending and cleaning up.
  bool ok = true;
  // A key for A1_Key once the frame is written and before its reply is asked for.
  std::optional<Bytes> a1AfterWrite;

 private:
  // The builders test ok before they get here, so the log shows the first reason and not a chain
  // of follow-up failures.
  void fail(uint16_t tag, const char* why) {
    ok = false;
    SORV_LOG(1, "request not sent: tlv 0x%x %s", static_cast<unsigned>(tag), why);
  }
  SorvProtocol& e_;
};

// ----- Tickets, 0x144 and the frame.

int SorvProtocol::genTGTGTbyPasswd(std::span<const uint8_t> pwdMd5, uint64_t uin, int32_t flag, MemSig* outTGTGT,
                                   uint32_t sigSrc, uint64_t mUin) {
  // Returns 1 with the sealed ticket and its key in outTGTGT, or 0 on failure. The 0x100 record
  // has to be in the basic list beforehand, because the app ids and versions are taken from it.
  if (!outTGTGT) return 0;
  outTGTGT->sigName = "TGTGT";
  if (pwdMd5.size() != 16) return 0;
  // The sealing key is the MD5 of the 16 password-hash bytes followed by an account number. When
  // sigSrc is 3 that number is mUin, while the plain text below still carries uin.
  std::vector<uint8_t> keySource(pwdMd5.begin(), pwdMd5.end());
  putU64(keySource, sigSrc == 3 ? mUin : uin);
  const std::array<uint8_t, 16> key = SorvelMd5HashBuffer(keySource);
  auto t100 = std::dynamic_pointer_cast<SorvTlv_0x100>(basicTlvByTag(0x100));
  if (!t100) return 0;
  outTGTGT->dwAppid = t100->dwAppID;
  auto a1 = SorvRandStr(16);
  if (!a1 || a1->size() != 16) return 0;
  const SorvelPlatformInfo* info = sorvelPlatformInfo;
  std::vector<uint8_t> plain;
  plain.reserve(96);
  putU16(plain, 3);
  putU32(plain, static_cast<uint32_t>(std::rand()));
  putU32(plain, t100->wDBBufVer);
  putU32(plain, t100->dwAppID);
  putU32(plain, t100->dwAppClientVer);
  putU64(plain, uin);
  // The local clock is shifted by the platform's time difference before it goes into the ticket.
  putU32(plain, static_cast<uint32_t>(wallSeconds() + (info ? info->dwDiffTime() : 0)));
  putU32(plain, info ? info->dwClientIP() : 0);
  plain.push_back(static_cast<uint8_t>(flag));
  plain.insert(plain.end(), pwdMd5.begin(), pwdMd5.end());
  // The same 16 random bytes go to three places: A1_Key_, the sealed plain text and
  // outTGTGT->sigKey. They must stay identical, since genEncryptBody_0x144 later enciphers under
  // sigKey and the reader of the ticket learns that key from its contents.
  std::copy(a1->begin(), a1->end(), A1_Key_.begin());
  plain.insert(plain.end(), A1_Key_.begin(), A1_Key_.end());
  putU32(plain, 0);
  plain.push_back(info ? info->cIsGetGuid() : 0);
  putFixed(plain, info ? info->guid() : std::vector<uint8_t>(), 16);
  putU32(plain, t100->dwSubAppID);
  putU32(plain, sigSrc);
  outTGTGT->sigKey = std::vector<uint8_t>(A1_Key_.begin(), A1_Key_.end());
  outTGTGT->sig = SorvelRuvoEncrypt(plain, key);
  return 1;
}

// Tests the same delegate conditions by which geneECDHReqPkg picks the kc frame. Keep the two in
// step, or 0x172 and the frame type it belongs with could part.
int SorvProtocol::addEcdhBackSig() {
  if (!protocolDelegate_ || !protocolDelegate_->isLoginProcess() || protocolDelegate_->isEcdhBack() != 1) return 0;
  addBasicTlv(std::make_shared<SorvTlv_Buff>(0x172, protocolDelegate_->ecdhBackSig()));
  return 1;
}

// Builds one enciphered record out of several inner ones and leaves it in the basic list as 0x144.
// Returns 1 when the record is there, 0 when a part is missing or can't be encoded.
int SorvProtocol::genEncryptBody_0x144(const MemSig& sig, uint16_t subCmd) {
  // A record already in the list is reused as it stands, and neither sig nor subCmd is looked at
  // then.
  if (basicInfoTlvList_.count("0x144")) return 1;
  if (!sig.sigKey || sig.sigKey->size() < 16) {
    SORV_LOG(1, "0x144 not made: the ticket has no 16-byte key");
    return 0;
  }
  // The inner count is written ahead of the records, so it must match what the steps below append.
  // Example: sub-command 13 starts at 4 (0x128, 0x124, 0x148, 0x153); with guids to send and 0x16b
  // held it becomes 6.
  uint16_t n = subCmd == 13 ? 4 : 2;
  std::vector<SorvelPlatformInfo::Bytes> guids;
  const int32_t read = sorvelPlatformInfo ? sorvelPlatformInfo->readGuidArrayFromPasteBoard(&guids) : -1;
  const bool guidSub = subCmd == 9 || subCmd == 10 || subCmd == 13 || subCmd == 15;
  // Guids go along for the four sub-commands above, and then only if the read returned 0 and gave
  // at least two of them.
  const bool sendGuids = read == 0 && guidSub && guids.size() >= 2;
  if (sendGuids) ++n;
  TlvPtr t16b = basicTlvByTag(0x16b);
  if (t16b) ++n;
  std::vector<uint8_t> plain;
  putU16(plain, n);
  for (uint16_t tag : {uint16_t{0x128}, uint16_t{0x124}}) {
    TlvPtr tlv(SorvTlvFactory::initSharedTlvWithTag(tag));
    if (!tlv) return 0;
    addBasicTlv(tlv);
    if (tlv->encode(plain) < 0) return 0;
  }
  if (sendGuids) {
    SorvTlv_0x168 t168;
    t168.guidArray = guids;
    if (t168.encode(plain) < 0) return 0;
  }
  if (subCmd == 13) {
    // These two are looked up and not made here, so a quick login needs both in the basic list
    // before it starts.
    for (uint16_t tag : {uint16_t{0x148}, uint16_t{0x153}}) {
      TlvPtr tlv = basicTlvByTag(tag);
      if (!tlv) return 0;
      addBasicTlv(tlv);
      if (tlv->encode(plain) < 0) return 0;
    }
  }
  if (t16b && t16b->encode(plain) < 0) return 0;
  // The size check at the top guarantees the 16 bytes read here; longer ticket keys count by their
  // first 16.
  std::vector<uint8_t> cipher = SorvelRuvoEncrypt(plain, SorvKey(sig.sigKey->data(), 16));
  if (cipher.size() > kSorvSmallBufferSize) return 0;
  addBasicTlv(std::make_shared<SorvTlv_Buff>(0x144, std::move(cipher)));
  return 1;
}

// Enciphers the body and appends the finished frame to sendPkg. Returns 0, or kRecordMissing with
// sendPkg untouched.
int SorvProtocol::geneECDHReqPkg(std::span<const uint8_t> body, Bytes& sendPkg) {
  auto key = SorvRandStr(16);
  if (!key || key->size() != 16) return kRecordMissing;
  // A fresh key for each frame; it is stored in the member because the frame builder takes it from
  // there, whichever key enciphers the body.
  std::copy(key->begin(), key->end(), sKey_.begin());
  const bool kc = protocolDelegate_ && protocolDelegate_->isLoginProcess() && protocolDelegate_->isEcdhBack() == 1;
  std::vector<uint8_t> cipher;
  std::vector<uint8_t> pubKey;
  // In the kc case the body is enciphered under sKey_ and the public key stays empty. Otherwise
  // the agreed share key does it, and the client's public key travels in the frame.
  if (kc) {
    cipher = SorvelRuvoEncrypt(body, SorvKey(sKey_));
  } else {
    auto share = sorvelPlatformInfo ? sorvelPlatformInfo->ecdhShareKey() : std::nullopt;
    auto pub = sorvelPlatformInfo ? sorvelPlatformInfo->ecdhCliPubKey() : std::nullopt;
    if (!share || share->size() < 16 || !pub || pub->empty()) {
      SORV_LOG(0, "request not sent: no share key or public key of the key agreement");
      return kRecordMissing;
    }
    cipher = SorvelRuvoEncrypt(body, SorvKey(share->data(), 16));
    pubKey = *pub;
  }
  if (cipher.size() > kSorvFrameBufferSize) return kRecordMissing;
  auto frame = SorvBuildRequestFrame(pkgHead_, kc ? kSorvFrameTypeKc : kSorvFrameTypeEcdh, sKey_, pubKey, cipher);
  if (!frame) return kRecordMissing;
  sendPkg.insert(sendPkg.end(), frame->begin(), frame->end());
  return 0;
}

// Copies at most 16 bytes. A shorter key replaces just the leading bytes: a 10-byte key changes
// bytes 0 to 9 and leaves 10 to 15 as they were.
void SorvProtocol::setA1FromKey(std::span<const uint8_t> key) {
  std::copy_n(key.begin(), std::min<size_t>(16, key.size()), A1_Key_.begin());
}

// ----- Common request steps.

int SorvProtocol::beginRequest(bool& opened) {
  // Must run before a Request is built or other stInfo_ fields are set, as it wipes them. Callers
  // also begin their exchange step after this returns, so a failed connection leaves exchange_ as
  // it was.
  stInfo_ = SorvNetInfo{};
  opened = false;
  if (!socketAdapter_ || !socketAdapter_->isConnected()) {
    if (connectToRemortServer() != 0) return kNoConnection;
    opened = true;
  }
  startTime_ = platform::clockNow();
  pkgHead_.setPkgCmd(kSorvCmdLogin);
  return kSent;
}

// Drops the step in flight together with the parameters that loginWithPasswd stored for a retry.
void SorvProtocol::clearInFlight() {
  exchange_.clear();
  retryPara_.reset();
  retryPara2_.reset();
}

// Common end of the requests: fills in the count, frames the body, writes it and asks for the
// reply. The service name goes to the adapter as its "cmd" parameter.
int SorvProtocol::finishRequest(Request& req, const char* service) {
  Bytes frame;
  if (req.ok) {
    // Big-endian count over the zero the constructor left: 12 records give bytes 00 0C.
    req.body[2] = static_cast<uint8_t>(req.count >> 8);
    req.body[3] = static_cast<uint8_t>(req.count);
    if (geneECDHReqPkg(req.body, frame) != 0) req.ok = false;
  }
  if (!req.ok) {
    // Nothing was sent, so nothing may answer: no command in flight, and a connection this request
    // opened is closed again.
    clearInFlight();
    if (stInfo_.cConn && socketAdapter_) socketAdapter_->disconnect();
    return kRecordMissing;
  }
  stInfo_.wSendDataLen = static_cast<uint16_t>(frame.size());
  // The exchange learns of the frame before it is written, and answers with the length and tag of
  // the first read.
  const SorvExchangeAction want = exchange_.sent(frame[29]);
  // A local reference keeps the adapter alive even if something served inside these calls resets
  // socketAdapter_.
  auto adapter = socketAdapter_;
  adapter->writeData(std::move(frame), timeOut_, SorvParamDict{{"cmd", service}}, 1);
  if (req.a1AfterWrite) setA1FromKey(*req.a1AfterWrite);
  // Cleared ahead of the read, since clearing it afterwards would wipe a code stored by a reply
  // served inside that call.
  cReplyCode_ = 0;
  // Over HTTP the head may be served inside this call, so it comes last.
  adapter->readDataToLength(want.length, timeOut_, want.tag);
  return kSent;
}

// ----- Requests.

int SorvProtocol::loginWithPasswd(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig, uint8_t loginFlag) {
  // Password login. With a ticket, 0x106 is written late from tgtgt->sig and 0x144 is made under
  // the ticket's key; without one, 0x106 comes from the basic list and leads the body.
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  // Kept for a retry; finishRequest clears them again if the request can't be built.
  retryPara_ = tgtgt;
  retryPara2_ = noPicSig;
  cRetryFlag_ = static_cast<int8_t>(loginFlag);
  exchange_.begin(SorvLoginStep::Password);
  printAppid();
  Request r(*this, kSubPassword);
  if (!tgtgt) {
    r.need(0x106);  // no ticket: nothing to send
  }
  const bool smsVerified = loginFlag == 32;
  // With 0x104 in the list the ksid is left out, and 0x100, 0x107 and 0x116 go along only when
  // loginFlag is 32.
  if (basicTlvByTag(0x104)) {
    r.need(0x104);
    if (smsVerified) {
      r.need(0x100);
      r.need(0x107);
      r.need(0x116);
    }
  } else {
    r.ksidOfHead();
    r.need(0x100);
    r.need(0x107);
    r.need(0x116);
  }
  r.held(0x166);
  r.held(0x112);
  r.need(0x142);
  r.held(0x16b);
  r.made(0x16e, true);
  r.held(0x147);
  r.ecdhBack();
  if (tgtgt) r.body144(*tgtgt, kSubPassword, true);
  r.made(0x145, true);
  r.need(0x18);
  if (smsVerified) {
    SorvTlv_0x185 t185;
    t185.cVer = 1;
    t185.cFlag = 1;
    r.put(t185);
  }
  r.netOperator();
  if (tgtgt) r.buff(0x106, tgtgt->sig);
  if (noPicSig) r.buff(0x16a, noPicSig);
  r.held(0x8);
  r.held(0x400);
  r.macAndVendor();
  r.made(0x191, true);
  // Deferred until after the write, unlike setA1 in the other requests, which takes effect while
  // the body is being built.
  if (tgtgt && tgtgt->sigKey) r.a1AfterWrite = tgtgt->sigKey;
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::checkPic() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::CheckPicture);
  Request r(*this, 2);
  r.need(0x104);
  // 0x193 wins when it is held; otherwise 0x2 becomes the required answer and its absence fails
  // the request.
  r.need(basicTlvByTag(0x193) ? 0x193 : 0x2);
  r.held(0x8);
  r.need(0x116);
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::refreshPic() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::RefreshPicture);
  Request r(*this, 3);
  r.need(0x104);
  r.held(0x8);
  r.need(0x116);
  return finishRequest(r, "sorvel.login");
}

// Needs 0x104, 0x174 and 0x17c in the list. 0x401 is optional here, whereas negotiateSecGUID
// requires it.
int SorvProtocol::checkSmsCode() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::CheckSmsCode);
  Request r(*this, 7);
  r.need(0x104);
  r.need(0x174);
  r.need(0x17c);
  r.held(0x8);
  r.need(0x116);
  r.held(0x401);
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::refreshSmsCode() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::RefreshSmsCode);
  Request r(*this, 8);
  r.need(0x104);
  r.need(0x17a);
  r.need(0x174);
  r.held(0x8);
  r.need(0x116);
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::nameToUin() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::NameToUin);
  Request r(*this, 4);
  // The ksid is looked up by the account name, as there may be no number yet. A missing name just
  // skips it at this point; the need for 0x112 below is what fails the request.
  if (auto t112 = std::dynamic_pointer_cast<SorvTlv_String>(basicTlvByTag(0x112)); t112 && t112->sString)
    r.ksid(*t112->sString);
  r.need(0x100);
  r.need(0x107);
  r.need(0x116);
  r.need(0x112);
  r.held(0x8);
  r.made(0x191, true);
  return finishRequest(r, "sorvel.name2uin");
}

// Sub-command 10. With a ticket its sig becomes 0x10a and its key both seals 0x144 and becomes
// A1_Key_; without one 0x10a must be in the list.
int SorvProtocol::exchangeSig(std::shared_ptr<MemSig> tgt) {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::ExchangeSig);
  printAppid();
  Request r(*this, 10);
  if (!tgt) r.need(0x10a);
  r.ksidOfHead();
  r.held(0x166);
  r.need(0x100);
  r.need(0x142);
  r.held(0x16b);
  r.made(0x16e, true);
  r.held(0x147);
  r.ecdhBack();
  if (tgt) r.body144(*tgt, 10, true);
  r.made(0x145, true);
  r.need(0x116);
  r.need(0x18);
  r.netOperator();
  if (tgt) {
    r.buff(0x10a, tgt->sig);
    // Doesn't disturb the frame, which geneECDHReqPkg builds from sKey_ or the share key and not
    // from A1_Key_.
    r.setA1(tgt->sigKey);
  }
  r.held(0x8);
  return finishRequest(r, "sorvel.exchange_emp");
}

// Sub-command 15: the counterpart for a 0x106 ticket, which also sends 0x107, the optional 0x16a
// and the device records.
int SorvProtocol::exchangeSig(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig) {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::ExchangeSig);
  printAppid();
  Request r(*this, 15);
  if (!tgtgt) r.need(0x106);
  r.ksidOfHead();
  r.held(0x166);
  r.need(0x100);
  r.need(0x142);
  r.held(0x16b);
  r.made(0x16e, true);
  r.held(0x147);
  r.ecdhBack();
  if (tgtgt) r.body144(*tgtgt, 15, true);
  r.need(0x107);
  r.made(0x145, true);
  r.need(0x116);
  r.need(0x18);
  r.netOperator();
  if (tgtgt) {
    r.buff(0x106, tgtgt->sig);
    r.setA1(tgtgt->sigKey);
  }
  if (noPicSig) r.buff(0x16a, noPicSig);
  r.held(0x8);
  r.held(0x400);
  r.macAndVendor();
  return finishRequest(r, "sorvel.exchange_emp");
}

// Sub-command 11 takes two tickets, each replaceable by its record in the basic list: 0x10a for
// tgt and 0x143 for d2.
int SorvProtocol::exchangeSig(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2) {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::ExchangeSigD2);
  printAppid();
  Request r(*this, 11);
  if (!tgt) r.need(0x10a);
  if (!d2) r.need(0x143);
  r.ksidOfHead();
  r.need(0x100);
  if (tgt) r.buff(0x10a, tgt->sig);
  if (d2) {
    r.buff(0x143, d2->sig);
    if (r.ok) {
      const std::vector<uint8_t> d2Key = d2->sigKey.value_or(std::vector<uint8_t>());
      // A1_Key_ becomes the MD5 of the D2 key, not the key itself. This has to come before a1Sig
      // is filled below.
      const std::array<uint8_t, 16> md5 = SorvelMd5HashBuffer(d2Key);
      setA1FromKey(md5);
    }
  }
  r.need(0x116);
  r.need(0x142);
  r.held(0x166);
  r.held(0x16b);
  r.made(0x16e, true);
  r.held(0x147);
  r.ecdhBack();
  // 0x144 is made under A1_Key_ as it stands now: derived from d2 when one was given, otherwise
  // left from earlier. It is kept in the list and not written to this body.
  MemSig a1Sig;
  a1Sig.sigKey = std::vector<uint8_t>(A1_Key_.begin(), A1_Key_.end());
  r.body144(a1Sig, 11, false);
  r.held(0x8);
  return finishRequest(r, "sorvel.exchange_emp");
}

int SorvProtocol::checkChallenge(uint32_t calMillis) {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::CheckChallenge);
  Request r(*this, 6);
  // Set after beginRequest, which would otherwise reset it to its default.
  stInfo_.dwCalUsed = calMillis;
  r.need(0x104);
  r.need(0x123);
  r.held(0x8);
  return finishRequest(r, "sorvel.login");
}

// Sub-command 13, where 0x106 leads the body with or without a ticket. The 0x144 made here also
// needs 0x148 and 0x153 from the basic list.
int SorvProtocol::quickLogin(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig) {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::QuickLogin);
  printAppid();
  Request r(*this, 13);
  if (!tgtgt) r.need(0x106);
  if (tgtgt) r.buff(0x106, tgtgt->sig);
  r.made(0x16e, true);
  if (tgtgt) r.setA1(tgtgt->sigKey);
  r.held(0x147);
  r.ecdhBack();
  if (tgtgt) r.body144(*tgtgt, 13, true);
  r.need(0x100);
  r.ksidOfHead();
  r.need(0x116);
  r.held(0x166);
  r.held(0x112);
  r.need(0x142);
  r.made(0x145, true);
  r.need(0x18);
  r.netOperator();
  if (noPicSig) r.buff(0x16a, noPicSig);
  r.held(0x8);
  r.held(0x400);
  r.macAndVendor();
  return finishRequest(r, "sorvel.login");
}

// Needs no 0x104, unlike the refresh step further down.
int SorvProtocol::checkSmsVerifyLoginAccount() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::SmsVerifyAccount);
  Request r(*this, 17);
  r.need(0x100);
  r.held(0x112);
  r.held(0x8);
  r.need(0x116);
  r.need(0x142);
  r.made(0x145, true);
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::checkSmsVerifyLoginCode() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::SmsVerifyCode);
  Request r(*this, 18);
  // Optional here, though refreshSmsVerifyLoginCode can't do without it.
  r.held(0x104);
  r.need(0x127);
  r.need(0x184);
  r.held(0x8);
  r.need(0x116);
  r.need(0x142);
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::refreshSmsVerifyLoginCode() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::SmsVerifyRefresh);
  Request r(*this, 19);
  r.need(0x104);
  r.held(0x8);
  r.need(0x116);
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::negotiateSecGUID() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  exchange_.begin(SorvLoginStep::NegotiateSecGuid);
  Request r(*this, 20);
  r.need(0x104);
  r.held(0x8);
  r.need(0x116);
  r.need(0x401);
  return finishRequest(r, "sorvel.login");
}

}  // namespace sorvel
