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
#include "login/protocol/SorvProtocolHooks.h"
#include "login/protocol/SorvWording.h"
#include "platform/ui/AlertView.h"

namespace sorvel {

namespace {

constexpr uint16_t kSubPassword = 9;
// What a reset keeps of the basic list.
constexpr std::array<std::string_view, 7> kKeptOnReset = {"0x100", "0x142", "0x107", "0x116", "0x18", "0x147", "0x149"};

std::string tagText(uint16_t tag) { return SorvFormat("0x%x", static_cast<unsigned>(tag)); }

// Ticket records: filed in the result list under the request's destination app id.
bool isResultTag(uint16_t tag) {
  switch (tag) {
    case 0x101: case 0x102: case 0x103: case 0x106:
    case 0x10a: case 0x10b: case 0x10c: case 0x10d: case 0x10e: case 0x10f: case 0x110: case 0x111:
    case 0x114: case 0x115: case 0x117: case 0x11c: case 0x120: case 0x121: case 0x125: case 0x132:
    case 0x133: case 0x134: case 0x135: case 0x136: case 0x143: case 0x164: case 0x16a: case 0x16c:
    case 0x16d: case 0x171: case 0x305: case 0x402: case 0x403:
      return true;
    default:
      return false;
  }
}

void putU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void putFixed(std::vector<uint8_t>& out, std::span<const uint8_t> bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) out.push_back(i < bytes.size() ? bytes[i] : 0);
}

bool readU16(std::span<const uint8_t>& in, uint16_t& v) {
  if (in.size() < 2) return false;
  v = static_cast<uint16_t>((in[0] << 8) | in[1]);
  in = in.subspan(2);
  return true;
}

template <size_t N>
void copyText(std::array<char, N>& field, const std::string& text) {
  field.fill(0);
  std::memcpy(field.data(), text.data(), std::min(N, text.size()));
}

int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::wallClockNow().time_since_epoch()).count();
}

const std::vector<uint8_t>* buffValue(const SorvTlv* tlv) {
  auto* b = dynamic_cast<const SorvTlv_Buff*>(tlv);
  return b ? &b->acSigBuff : nullptr;
}

std::mutex& openUrlMutex() {
  static std::mutex m;
  return m;
}
SorvProtocol::OpenUrl& openUrlHandler() {
  static SorvProtocol::OpenUrl handler;
  return handler;
}

// The tips alert opens web addresses only.
bool isWebUrl(const std::string& url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

// ----- One request's body: the builders append records in their order; the first missing or
// unmakeable record marks the request failed and the later steps do nothing.
class SorvProtocol::Request {
 public:
  Request(SorvProtocol& engine, uint16_t subCmd) : e_(engine) {
    putU16(body, subCmd);
    putU16(body, 0);
    e_.stInfo_.wCmd = kSorvCmdLogin;
    e_.stInfo_.wSubCmd = subCmd;
    e_.stInfo_.wTry = e_.retryTimes_;
  }

  void put(const SorvTlv& tlv) {
    if (!ok) return;
    std::vector<uint8_t> out;
    if (tlv.encode(out) < 0) return fail(tlv.wTlvT, "not encodable");
    body.insert(body.end(), out.begin(), out.end());
    ++count;
  }
  void need(uint16_t tag) {
    if (!ok) return;
    if (auto tlv = e_.basicTlvByTag(tag)) return put(*tlv);
    fail(tag, "missing");
  }
  void held(uint16_t tag) {
    if (!ok) return;
    if (auto tlv = e_.basicTlvByTag(tag)) put(*tlv);
  }
  // Made by the factory, kept in the basic list when `keep`.
  void made(uint16_t tag, bool keep) {
    if (!ok) return;
    TlvPtr tlv(SorvTlvFactory::initSharedTlvWithTag(tag));
    if (!tlv) return fail(tag, "not made");
    if (keep) e_.addBasicTlv(tlv);
    put(*tlv);
  }
  void buff(uint16_t tag, const std::optional<Bytes>& value) {
    if (!ok) return;
    if (!value) return fail(tag, "no value");
    put(SorvTlv_Buff(tag, *value));
  }
  // The account's ksid, left out when it has none.
  void ksid(std::string_view user) {
    if (!ok) return;
    auto made = SorvTlvFactory::initTlvWithTag(0x108, user);
    if (!made) return;
    TlvPtr tlv(std::move(made));
    e_.addBasicTlv(tlv);
    put(*tlv);
  }
  void ksidOfHead() { ksid(std::to_string(e_.pkgHead_.pkgUin())); }
  void ecdhBack() {
    if (!ok) return;
    if (e_.addEcdhBackSig() == 1) need(0x172);
  }
  void body144(const MemSig& sig, uint16_t subCmd, bool write) {
    if (!ok) return;
    if (e_.genEncryptBody_0x144(sig, subCmd) != 1 || !e_.basicTlvByTag(0x144)) return fail(0x144, "not made");
    if (write) need(0x144);
  }
  void netOperator() {
    if (!ok) return;
    SorvTlv_0x141 tlv;
    auto list = sorvProtocolTransport().serverList;
    auto servers = list ? list() : nullptr;
    tlv.wNetType = static_cast<uint16_t>(servers ? servers->wHostType() : 0);
    std::string carrier = sorvelPlatformInfo ? sorvelPlatformInfo->crtCarrierName() : std::string();
    tlv.sOperator = carrier.empty() ? std::string("Unknown") : carrier;
    put(tlv);
  }
  void macAndVendor() {
    if (!ok || !sorvelPlatformInfo) return;
    auto mac = sorvelPlatformInfo->sMacInfo();
    if (mac && !mac->empty()) made(0x187, true);
    auto vendor = sorvelPlatformInfo->sVendorID();
    if (vendor && !vendor->empty()) made(0x190, true);
  }
  void setA1(const std::optional<Bytes>& key) {
    if (ok && key) e_.setA1FromKey(*key);
  }

  Bytes body;
  uint16_t count = 0;
  bool ok = true;
  // A key for A1_Key once the frame is written and before its reply is asked for.
  std::optional<Bytes> a1AfterWrite;

 private:
  void fail(uint16_t tag, const char* why) {
    ok = false;
    SORV_LOG(1, "request not sent: tlv 0x%x %s", static_cast<unsigned>(tag), why);
  }
  SorvProtocol& e_;
};

// ----- Creation and reset.

std::shared_ptr<SorvProtocol> SorvProtocol::initWithClientVer(uint16_t clientVer, uint32_t pubNo, uint32_t clientType,
                                                              SorvProtocolDelegate* delegate) {
  SorvStartProtocolLibrary();
  return std::make_shared<SorvProtocol>(Private{}, clientVer, pubNo, clientType, delegate);
}

SorvProtocol::SorvProtocol(Private, uint16_t clientVer, uint32_t pubNo, uint32_t clientType,
                           SorvProtocolDelegate* delegate)
    : pkgHead_(SorvPkgHead::initWithVerWithEcdh(clientVer, pubNo, clientType)), protocolDelegate_(delegate) {
  const SorvelPlatformInfo* info = sorvelPlatformInfo;
  const uint32_t bigVer = info ? info->sorvelBigVer() : SorvelPlatformInfo::kSorvelBigVer;
  const std::optional<std::string> bundleId = info ? info->appMainBundleIndentify() : std::nullopt;

  auto t100 = std::make_shared<SorvTlv_0x100>();
  t100->dwAppClientVer = pubNo;
  t100->dwSSOVer = bigVer;
  t100->dwGetSig = 0xC0;
  t100->dwSubAppID = 1;
  addBasicTlv(t100);
  auto t142 = std::make_shared<SorvTlv_0x142>();
  t142->sIdentifier = bundleId;
  addBasicTlv(t142);
  auto t147 = std::make_shared<SorvTlv_0x147>();
  t147->sAppVer = info ? std::optional<std::string>(info->appBundleShortVersionString()) : std::nullopt;
  t147->sAppSig = bundleId;
  addBasicTlv(t147);
  auto t116 = std::make_shared<SorvTlv_0x116>();
  t116->dwMiscBitmap = 0x7FFC;
  addBasicTlv(t116);
  auto t107 = std::make_shared<SorvTlv_0x107>();
  t107->wPicType = 1;
  t107->cCapType = 1;
  t107->cPicRetType = 1;
  addBasicTlv(t107);
  auto t18 = std::make_shared<SorvTlv_0x18>();
  t18->dwSSOVer = bigVer;
  t18->dwAppClientVer = clientVer;
  addBasicTlv(t18);
}

SorvProtocol::~SorvProtocol() {
  if (socketAdapter_ && socketAdapter_->isConnected()) socketAdapter_->disconnect();
}

int SorvProtocol::resetProtocol() {
  pkgHead_.resetHead();
  if (auto adapter = std::move(socketAdapter_)) {
    // Let go first: whatever the adapter still reports is then not ours.
    socketAdapter_.reset();
    if (adapter->isConnected()) adapter->disconnect();
  }
  cReplyCode_ = 0;
  replyCodeActionType_ = 0;
  std::erase_if(basicInfoTlvList_, [](const auto& entry) {
    return std::none_of(kKeptOnReset.begin(), kKeptOnReset.end(), [&](std::string_view k) { return entry.first == k; });
  });
  if (auto t116 = std::dynamic_pointer_cast<SorvTlv_0x116>(basicTlvByTag(0x116))) {
    t116->dwGetAppSig = 0;
    t116->cAppidNum = 0;
  }
  reslutSigTlvList_.clear();
  nowHost_.reset();
  nowPort_ = 0;
  retryTimes_ = 0;
  nowFunction_ = 0;
  retryPara_.reset();
  retryPara2_.reset();
  return 1;
}

int SorvProtocol::setServerIp(const std::optional<std::string>& host, uint16_t port) {
  auto make = sorvProtocolTransport().serverList;
  auto list = make ? make() : nullptr;
  if (!list) return 0;
  if (host) return list->setHostType(20, host, port) ? 1 : 0;
  list->setWHostType(0);
  return 1;
}

void SorvProtocol::setSrcAppid(uint32_t srcAppid, uint32_t srcSubAppid, uint32_t dstAppid, uint32_t dstSubAppid) {
  dwSrcSigAppid_ = srcAppid;
  dwSrcSigSubAppid_ = srcSubAppid;
  dwDstSigAppid_ = dstAppid;
  dwDstSigSubAppid_ = dstSubAppid;
  ErrorLogReport::singleton()->setAppid(dstAppid);
  if (auto t147 = std::dynamic_pointer_cast<SorvTlv_0x147>(basicTlvByTag(0x147))) t147->dwAppVerID = srcAppid;
  if (auto t100 = std::dynamic_pointer_cast<SorvTlv_0x100>(basicTlvByTag(0x100))) {
    t100->dwAppID = dstAppid;
    t100->dwSubAppID = dstSubAppid;
  }
}

int SorvProtocol::connectToRemortServer() {
  const SorvProtocolTransport transport = sorvProtocolTransport();
  if (!socketAdapter_) {
    if (!transport.makeAdapter) return kNoConnection;
    socketAdapter_ = transport.makeAdapter(weak_from_this());
    if (!socketAdapter_) return kNoConnection;
  }
  if (processQueue_) socketAdapter_->setSocketDispatchQueue(processQueue_);
  if (socketAdapter_->isConnected()) return 0;
  stInfo_.cConn = 1;
  auto list = transport.serverList ? transport.serverList() : nullptr;
  if (!list) return kNoConnection;
  std::string host;
  uint16_t port = 0, timeout = 0;
  bool found;
  if (retryTimes_ != 0) {
    list->switchNetworkType();
    found = list->getNextRemortHost(host, port, timeout);
  } else {
    found = list->getRemortHost(host, port, timeout);
  }
  if (!found) return kNoConnection;
  timeOut_ = timeout;
  copyText(stInfo_.acHostName, host);
  stInfo_.wPort = port;
  stInfo_.cNetType = static_cast<uint8_t>(list->wHostType());
  stInfo_.cNetwork = static_cast<uint8_t>(list->wNetworkType());
  return socketAdapter_->connectToHost(host, port, timeOut_, nullptr) ? 0 : 1;
}

void SorvProtocol::disconnect() {
  if (socketAdapter_ && socketAdapter_->isConnected()) socketAdapter_->disconnect();
}

// ----- Tickets, 0x144 and the frame.

int SorvProtocol::genTGTGTbyPasswd(std::span<const uint8_t> pwdMd5, uint64_t uin, int32_t flag, MemSig* outTGTGT,
                                   uint32_t sigSrc, uint64_t mUin) {
  if (!outTGTGT) return 0;
  outTGTGT->sigName = "TGTGT";
  if (pwdMd5.size() != 16) return 0;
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
  putU32(plain, static_cast<uint32_t>(wallSeconds() + (info ? info->dwDiffTime() : 0)));
  putU32(plain, info ? info->dwClientIP() : 0);
  plain.push_back(static_cast<uint8_t>(flag));
  plain.insert(plain.end(), pwdMd5.begin(), pwdMd5.end());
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

int SorvProtocol::addEcdhBackSig() {
  if (!protocolDelegate_ || !protocolDelegate_->isLoginProcess() || protocolDelegate_->isEcdhBack() != 1) return 0;
  addBasicTlv(std::make_shared<SorvTlv_Buff>(0x172, protocolDelegate_->ecdhBackSig()));
  return 1;
}

int SorvProtocol::genEncryptBody_0x144(const MemSig& sig, uint16_t subCmd) {
  if (basicInfoTlvList_.count("0x144")) return 1;
  if (!sig.sigKey || sig.sigKey->size() < 16) {
    SORV_LOG(1, "0x144 not made: the ticket has no 16-byte key");
    return 0;
  }
  uint16_t n = subCmd == 13 ? 4 : 2;
  std::vector<SorvelPlatformInfo::Bytes> guids;
  const int32_t read = sorvelPlatformInfo ? sorvelPlatformInfo->readGuidArrayFromPasteBoard(&guids) : -1;
  const bool guidSub = subCmd == 9 || subCmd == 10 || subCmd == 13 || subCmd == 15;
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
    for (uint16_t tag : {uint16_t{0x148}, uint16_t{0x153}}) {
      TlvPtr tlv = basicTlvByTag(tag);
      if (!tlv) return 0;
      addBasicTlv(tlv);
      if (tlv->encode(plain) < 0) return 0;
    }
  }
  if (t16b && t16b->encode(plain) < 0) return 0;
  std::vector<uint8_t> cipher = SorvelRuvoEncrypt(plain, SorvKey(sig.sigKey->data(), 16));
  if (cipher.size() > kSorvSmallBufferSize) return 0;
  addBasicTlv(std::make_shared<SorvTlv_Buff>(0x144, std::move(cipher)));
  return 1;
}

int SorvProtocol::geneECDHReqPkg(std::span<const uint8_t> body, Bytes& sendPkg) {
  auto key = SorvRandStr(16);
  if (!key || key->size() != 16) return kRecordMissing;
  std::copy(key->begin(), key->end(), sKey_.begin());
  const bool kc = protocolDelegate_ && protocolDelegate_->isLoginProcess() && protocolDelegate_->isEcdhBack() == 1;
  std::vector<uint8_t> cipher;
  std::vector<uint8_t> pubKey;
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

void SorvProtocol::setA1FromKey(std::span<const uint8_t> key) {
  std::copy_n(key.begin(), std::min<size_t>(16, key.size()), A1_Key_.begin());
}

// ----- Common request steps.

int SorvProtocol::beginRequest(bool& opened) {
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

void SorvProtocol::clearInFlight() {
  retryTimes_ = 0;
  nowFunction_ = 0;
  retryPara_.reset();
  retryPara2_.reset();
}

int SorvProtocol::finishRequest(Request& req, const char* service) {
  Bytes frame;
  if (req.ok) {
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
  requestType_ = frame[29];
  auto adapter = socketAdapter_;
  adapter->writeData(std::move(frame), timeOut_, SorvParamDict{{"cmd", service}}, 1);
  if (req.a1AfterWrite) setA1FromKey(*req.a1AfterWrite);
  cReplyCode_ = 0;
  // Over HTTP the head may be served inside this call, so it comes last.
  adapter->readDataToLength(kSorvReplyHeadSize, timeOut_, 1);
  return kSent;
}

// ----- Requests.

int SorvProtocol::loginWithPasswd(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig, uint8_t loginFlag) {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  retryPara_ = tgtgt;
  retryPara2_ = noPicSig;
  cRetryFlag_ = static_cast<int8_t>(loginFlag);
  nowFunction_ = 1;
  printAppid();
  Request r(*this, kSubPassword);
  if (!tgtgt) {
    r.need(0x106);  // no ticket: nothing to send
  }
  const bool smsVerified = loginFlag == 32;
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
  if (tgtgt && tgtgt->sigKey) r.a1AfterWrite = tgtgt->sigKey;
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::checkPic() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  nowFunction_ = 2;
  Request r(*this, 2);
  r.need(0x104);
  r.need(basicTlvByTag(0x193) ? 0x193 : 0x2);
  r.held(0x8);
  r.need(0x116);
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::refreshPic() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  nowFunction_ = 3;
  Request r(*this, 3);
  r.need(0x104);
  r.held(0x8);
  r.need(0x116);
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::checkSmsCode() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  nowFunction_ = 8;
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
  nowFunction_ = 9;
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
  nowFunction_ = 4;
  Request r(*this, 4);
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

int SorvProtocol::exchangeSig(std::shared_ptr<MemSig> tgt) {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  nowFunction_ = 5;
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
    r.setA1(tgt->sigKey);
  }
  r.held(0x8);
  return finishRequest(r, "sorvel.exchange_emp");
}

int SorvProtocol::exchangeSig(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig) {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  nowFunction_ = 5;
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

int SorvProtocol::exchangeSig(std::shared_ptr<MemSig> tgt, std::shared_ptr<MemSig> d2) {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  nowFunction_ = 10;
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
  MemSig a1Sig;
  a1Sig.sigKey = std::vector<uint8_t>(A1_Key_.begin(), A1_Key_.end());
  r.body144(a1Sig, 11, false);
  r.held(0x8);
  return finishRequest(r, "sorvel.exchange_emp");
}

int SorvProtocol::checkChallenge(uint32_t calMillis) {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  nowFunction_ = 7;
  Request r(*this, 6);
  stInfo_.dwCalUsed = calMillis;
  r.need(0x104);
  r.need(0x123);
  r.held(0x8);
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::quickLogin(std::shared_ptr<MemSig> tgtgt, std::optional<Bytes> noPicSig) {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  nowFunction_ = 11;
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

int SorvProtocol::checkSmsVerifyLoginAccount() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  nowFunction_ = 12;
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
  nowFunction_ = 13;
  Request r(*this, 18);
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
  nowFunction_ = 14;
  Request r(*this, 19);
  r.need(0x104);
  r.held(0x8);
  r.need(0x116);
  return finishRequest(r, "sorvel.login");
}

int SorvProtocol::negotiateSecGUID() {
  bool opened;
  if (beginRequest(opened) != kSent) return kNoConnection;
  nowFunction_ = 15;
  Request r(*this, 20);
  r.need(0x104);
  r.held(0x8);
  r.need(0x116);
  r.need(0x401);
  return finishRequest(r, "sorvel.login");
}

// ----- Lists.

int SorvProtocol::addBasicTlv(TlvPtr tlv) {
  if (!tlv) return 1;
  const uint16_t tag = tlv->wTlvT;
  const std::string text = tlv->getTlvTagString();
  if (isResultTag(tag)) {
    reslutSigTlvList_[text][std::to_string(dwDstSigAppid_)] = std::move(tlv);
    return 1;
  }
  if (tag == 0x11d) {
    const uint32_t appid = static_cast<SorvTlv_0x11d&>(*tlv).dwAppid;
    reslutSigTlvList_[text][std::to_string(appid)] = std::move(tlv);
    return 1;
  }
  if (tag == 0x17 || tag == 0x130) {
    uint32_t serverTime = 0, clientIp = 0;
    if (auto* t17 = dynamic_cast<SorvTlv_0x17*>(tlv.get())) {
      serverTime = t17->dwTime;
      clientIp = t17->dwClientIP;
    } else if (auto* t130 = dynamic_cast<SorvTlv_0x130*>(tlv.get())) {
      serverTime = t130->dwTime;
    }
    if (sorvelPlatformInfo) {
      sorvelPlatformInfo->setDwDiffTime(static_cast<int32_t>(static_cast<int64_t>(serverTime) - wallSeconds()));
      if (tag == 0x17) sorvelPlatformInfo->setDwClientIP(clientIp);
    }
    if (tag == 0x130) return 1;
  }
  basicInfoTlvList_[text] = std::move(tlv);
  return 1;
}

SorvProtocol::TlvPtr SorvProtocol::basicTlvByTag(uint16_t tag) const {
  auto it = basicInfoTlvList_.find(tagText(tag));
  return it == basicInfoTlvList_.end() ? nullptr : it->second;
}

const std::map<std::string, SorvProtocol::TlvPtr>* SorvProtocol::sigTlvDictByTag(uint16_t tag) const {
  auto it = reslutSigTlvList_.find(tagText(tag));
  return it == reslutSigTlvList_.end() ? nullptr : &it->second;
}

void SorvProtocol::setPkgHeadUin(uint32_t uin) {
  pkgHead_.setPkgUin(uin);
  if (auto t18 = std::dynamic_pointer_cast<SorvTlv_0x18>(basicTlvByTag(0x18))) t18->dwUin = uin;
}

void SorvProtocol::setOtherAppidList(const std::vector<uint32_t>* list, uint32_t num, uint32_t bitmap) {
  auto t116 = std::dynamic_pointer_cast<SorvTlv_0x116>(basicTlvByTag(0x116));
  if (!list || num == 0 || bitmap == 0 || !t116) return;
  t116->dwGetAppSig = bitmap;
  t116->cAppidNum = static_cast<uint8_t>(num);
  const size_t n = std::min<size_t>({num, list->size(), SorvTlv_0x116::kMaxAppids});
  for (size_t i = 0; i < n; ++i) t116->setAdwAppidList((*list)[i], i);
}

void SorvProtocol::setProtocolDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  processQueue_.reset();
  if (!queue) return;
  processQueue_ = std::move(queue);
  if (socketAdapter_) socketAdapter_->setSocketDispatchQueue(processQueue_);
}

void SorvProtocol::printAppid() const {
  if (auto t = std::dynamic_pointer_cast<SorvTlv_0x100>(basicTlvByTag(0x100)))
    SORV_LOG(3, "tagappid: dst appid=%u subappid=%u", t->dwAppID, t->dwSubAppID);
  else
    SORV_LOG(3, "tagappid: Not Found tlv0x100");
  if (auto t = std::dynamic_pointer_cast<SorvTlv_0x142>(basicTlvByTag(0x142)))
    SORV_LOG(3, "tagappid: src identifier=%s", t->sIdentifier.value_or("").c_str());
  else
    SORV_LOG(3, "tagappid: Not Found tlv0x142");
  if (auto t = std::dynamic_pointer_cast<SorvTlv_0x147>(basicTlvByTag(0x147)))
    SORV_LOG(3, "tagappid: src appid=%u", t->dwAppVerID);
  else
    SORV_LOG(3, "tagappid: Not Found tlv0x147");
  if (auto t = std::dynamic_pointer_cast<SorvTlv_0x148>(basicTlvByTag(0x148)))
    SORV_LOG(3, "tagappid: app=%s appid=%u subappid=%u sig=%s", t->sAppName.value_or("").c_str(), t->dwAppId,
             t->dwSubAppId, t->sAppSig.value_or("").c_str());
  else
    SORV_LOG(3, "tagappid: Not Found tlv0x148");
}

void SorvProtocol::setOpenUrlHandler(OpenUrl handler) {
  std::lock_guard lock(openUrlMutex());
  openUrlHandler() = std::move(handler);
}

// ----- Adapter events and the reply.

void SorvProtocol::onSocketRead(SorvNetworkAdapter& sock, Bytes data, int32_t tag) {
  if (!isCurrent(sock)) return;
  auto self = shared_from_this();
  if (tag == 1) readHead(data);
  else if (tag == 2) readRest(data);
}

void SorvProtocol::readHead(std::span<const uint8_t> data) {
  stInfo_.wResvDataLen = static_cast<uint16_t>(data.size());
  std::optional<uint32_t> rest = SorvReadReplyHead(data, pkgHead_);
  if (!rest) return recvPkgError(data);
  socketAdapter_->readDataToLength(*rest, timeOut_, 2);
}

void SorvProtocol::readRest(std::span<const uint8_t> data) {
  stInfo_.wResvDataLen = static_cast<uint16_t>(stInfo_.wResvDataLen + data.size());
  SorvReplyBody reply = SorvDecipherReply(
      data, sorvelPlatformInfo ? sorvelPlatformInfo->ecdhShareKey() : std::nullopt, sKey_);
  switch (reply.fault) {
    case SorvReplyFault::NoEtx: SORV_LOG(0, "can not find ETX"); return recvPkgError(data);
    case SorvReplyFault::NoKey: SORV_LOG(0, "Default Key Decrypt error"); return recvPkgError(data);
    case SorvReplyFault::TooLong: SORV_LOG(0, "reply too long: %zu bytes", data.size()); return recvPkgError(data);
    case SorvReplyFault::None: break;
  }
  std::span<const uint8_t> in(reply.body->plain);
  uint16_t subCmd = 0;
  if (!readU16(in, subCmd) || in.empty()) return recvPkgError(data);
  const uint8_t code = in[0];
  in = in.subspan(1);
  SORV_LOG(2, "reply subcmd=%u code=%u", subCmd, code);
  if (!SorvReplyKeyAccepted(requestType_, reply.body->underFrameKey, code)) {
    SORV_LOG(0, "reply code %u under the request's own frame key refused", code);
    return recvPkgError(data);
  }
  // Under the frame key of a type 1 request only the refusal itself and its fallback signature count.
  const bool restricted = reply.body->underFrameKey && requestType_ == kSorvFrameTypeEcdh;
  cReplyCode_ = code;
  if (!decodeTlvList(in, restricted)) return recvPkgError(data);
  afterDecodedReply(restricted);
}

bool SorvProtocol::decodeTlvList(std::span<const uint8_t>& in, bool restricted) {
  const size_t start = in.size();
  uint16_t count = 0;
  if (!readU16(in, count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t tag = 0;
    if (!readU16(in, tag)) return false;
    const size_t offset = start - in.size();
    TlvPtr tlv(SorvTlvFactory::initSharedTlvWithTag(tag));
    if (tlv->decode(in) != 0) {
      // Tag, length and offset only: the bytes may hold tickets and keys.
      SORV_LOG(0, "tlv 0x%x decode failed: %zu bytes left at offset %zu", static_cast<unsigned>(tag), in.size(),
               offset);
      return false;
    }
    if (tag == 0x161 || tag == 0x119) {
      const std::vector<uint8_t>* value = buffValue(tlv.get());
      if (!value) return false;
      if (tag == 0x161) {
        if (!decodeInnerList(*value, tag, restricted)) return false;
      } else if (!restricted) {
        auto plain = SorvelRuvoDecrypt(*value, SorvKey(A1_Key_));
        if (!plain || plain->size() > kSorvFrameBufferSize) {
          SORV_LOG(0, "0x119 Decrypt error");
          return false;
        }
        if (!decodeInnerList(*plain, tag, false)) return false;
      }
      continue;
    }
    if (restricted) continue;
    if (tag == 0x183) {
      const std::vector<uint8_t>* value = buffValue(tlv.get());
      if (value && value->size() >= 8) {
        uint64_t mUin = 0;
        for (size_t b = 0; b < 8; ++b) mUin = (mUin << 8) | (*value)[b];
        if (sorvelPlatformInfo) sorvelPlatformInfo->setDdwSmsVerifyLoginMUin(mUin);
      } else {
        SORV_LOG(1, "tlv 0x183 too short: %zu bytes", value ? value->size() : 0);
      }
    }
    addBasicTlv(tlv);
  }
  return true;
}

bool SorvProtocol::decodeInnerList(std::span<const uint8_t> value, uint16_t outerTag, bool restricted) {
  std::span<const uint8_t> in(value);
  uint16_t count = 0;
  if (!readU16(in, count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t tag = 0;
    if (!readU16(in, tag)) return false;
    const size_t offset = value.size() - in.size();
    TlvPtr tlv(SorvTlvFactory::initSharedTlvWithTag(tag));
    if (tlv->decode(in) != 0) {
      SORV_LOG(0, "tlv 0x%x in 0x%x decode failed: %zu bytes left at offset %zu", static_cast<unsigned>(tag),
               static_cast<unsigned>(outerTag), in.size(), offset);
      return false;
    }
    const bool fallbackSig = outerTag == 0x161 && tag == 0x172;
    if (restricted) {
      if (fallbackSig && protocolDelegate_ && protocolDelegate_->isLoginProcess())
        if (const auto* sig = buffValue(tlv.get())) protocolDelegate_->setEcdhBackSig(*sig);
      continue;
    }
    if (tag == 0x183) {
      const std::vector<uint8_t>* v = buffValue(tlv.get());
      if (v && v->size() >= 8) {
        uint64_t mUin = 0;
        for (size_t b = 0; b < 8; ++b) mUin = (mUin << 8) | (*v)[b];
        if (sorvelPlatformInfo) sorvelPlatformInfo->setDdwSmsVerifyLoginMUin(mUin);
      } else {
        SORV_LOG(1, "tlv 0x183 too short: %zu bytes", v ? v->size() : 0);
      }
    }
    addBasicTlv(tlv);
    if (fallbackSig && protocolDelegate_ && protocolDelegate_->isLoginProcess()) {
      if (const auto* sig = buffValue(basicTlvByTag(0x172).get())) protocolDelegate_->setEcdhBackSig(*sig);
    } else if (outerTag == 0x119 && tag == 0x186) {
      if (protocolDelegate_)
        protocolDelegate_->protocolSetPwdFlag(nullptr, static_cast<int8_t>(static_cast<SorvTlv_0x186&>(*tlv).cFlag));
    } else if (outerTag == 0x119 && tag == 0x149) {
      showTipsAlert(tlv);
    }
  }
  return true;
}

void SorvProtocol::afterDecodedReply(bool restricted) {
  if (nowHost_ && !restricted) updateIPList();
  networkInfoReport(cReplyCode_, std::nullopt);
  TlvPtr t150 = restricted ? nullptr : basicTlvByTag(0x150);
  clearInFlight();
  auto err = std::make_shared<SorvErrInfo>();
  bool fromServer = false;
  if (!restricted) {
    if (auto t146 = std::dynamic_pointer_cast<SorvTlv_0x146>(basicTlvByTag(0x146))) {
      err->setWErrorCode(t146->wErrorCode);
      err->setSErrorTitle(t146->sErrorTitle);
      err->setSErrorMsg(t146->sErrorMsg);
      err->setWErrorAddType(t146->wErrorInfoType);
      err->setSErrorAdd(t146->sErrorInfo);
      fromServer = true;
    }
  }
  const SorvWording& table = SorvWording::singleton();
  if (!fromServer) err->setSErrorTitle(table.wording(kWordingLoginFailed));
  const SorvReplyAction action = SorvReplyCodeAction(cReplyCode_);
  SORV_LOG(2, "%.*s", static_cast<int>(action.line.size()), action.line.data());
  if (!action.line2.empty()) SORV_LOG(2, "%.*s", static_cast<int>(action.line2.size()), action.line2.data());
  auto byLibrary = [&] {
    if (fromServer) return;
    err->setWErrorCode(action.errorCode);
    err->setSErrorMsg(table.wording(action.wordingKey));
  };
  if (action.actionType) replyCodeActionType_ = 1;
  SorvProtocolDelegate* d = protocolDelegate_;
  switch (action.kind) {
    case SorvReplyKind::Success: if (d) d->protocolLoginSuccessSig(nullptr); break;
    case SorvReplyKind::Picture: if (d) d->protocolShowPicture(nullptr); break;
    case SorvReplyKind::Challenge: if (d) d->caculateChallenge(nullptr); break;
    case SorvReplyKind::SecGuid: if (d) d->protocolNegotiateSecGUID(nullptr); break;
    case SorvReplyKind::SmsVerifyInput: if (d) d->protocolInputSmsCodeBySmsVerifyLogin(nullptr); break;
    case SorvReplyKind::Failed:
      byLibrary();
      failure(action.result, err);
      break;
    case SorvReplyKind::SmsError:
      byLibrary();
      if (d) d->protocolLoginError(nullptr, action.result, err);
      break;
    case SorvReplyKind::SmsRecord: {
      auto phone = std::make_shared<SorvMbPhoneInfo>();
      if (onDevLockSmsCheck(*phone)) {
        SORV_LOG(2, "tagsms TimeLimit = %d", phone->wTimeLimit);
        SORV_LOG(2, "need inputSMScheck");
        if (d) d->protocolInputSmsCode(nullptr, phone);
      } else {
        SORV_LOG(0, "onDevLockSmsCheck ERROR");
        byLibrary();
        failure(action.result, err);
      }
      break;
    }
  }
  if (t150) uploadLogDays(*t150);
}

void SorvProtocol::failure(int32_t result, std::shared_ptr<SorvErrInfo> errInfo) {
  if (protocolDelegate_) protocolDelegate_->protocolLoginFailed(nullptr, result, std::move(errInfo));
}

void SorvProtocol::recvPkgError(std::span<const uint8_t> data) {
  networkInfoReport(kRstDamaged, std::string("return pkg error"));
  SORV_LOG(0, "recvPkgError: data.length: %zu", data.size());
  clearInFlight();
  failure(6, SorvErrInfo::makeByLibrary(6, kWordingReturnPkgErr));
}

void SorvProtocol::networkInfoReport(int16_t code, const std::optional<std::string>& errorStr) {
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(platform::clockNow() - startTime_).count();
  stInfo_.dwUsed = static_cast<uint32_t>(std::max<int64_t>(0, used));
  stInfo_.wRst = code;
  if (errorStr) {
    copyText(stInfo_.acErrorStr, *errorStr);
    stInfo_.acErrorStr.back() = 0;
  }
  if (protocolDelegate_) protocolDelegate_->networkInfo(stInfo_);
}

void SorvProtocol::updateIPList() {
  auto make = sorvProtocolTransport().serverList;
  auto list = make ? make() : nullptr;
  if (!list) return;
  if (auto t173 = std::dynamic_pointer_cast<SorvTlv_0x173>(basicTlvByTag(0x173))) {
    const int32_t type = list->wNetworkType();
    if (type == 1) list->setNextIP(nowHost_, nowPort_, t173->sHttpHost, t173->wHttpPort, 1);
    else if (type == 0) list->setNextIP(nowHost_, nowPort_, t173->sBinHost, t173->wBinPort, 0);
    return;
  }
  auto t140 = std::dynamic_pointer_cast<SorvTlv_0x140>(basicTlvByTag(0x140));
  list->setNowIp(nowHost_, nowPort_, t140 ? t140->sLoginHost : std::nullopt, t140 ? t140->wLoginPort : 0);
}

bool SorvProtocol::onDevLockSmsCheck(SorvMbPhoneInfo& info) const {
  auto t174 = basicTlvByTag(0x174);
  auto t178 = std::dynamic_pointer_cast<SorvTlv_0x178>(basicTlvByTag(0x178));
  if (!t174 || !t178) {
    SORV_LOG(0, "tlv_174=%s, tlv_178=%s", t174 ? "held" : "none", t178 ? "held" : "none");
    return false;
  }
  info.sCountryCode = t178->sCountryCode;
  info.sPhoneNo = t178->sPhoneNo;
  info.wAvailMsgCnt = t178->wAvailMsgCnt;
  info.wTimeLimit = t178->wTimeLimit;
  if (auto t17b = std::dynamic_pointer_cast<SorvTlv_0x17b>(basicTlvByTag(0x17b))) {
    info.wAvailMsgCnt = t17b->wAvailMsgCnt;
    info.wTimeLimit = t17b->wTimeLimit;
  }
  info.dwMbPhoneStatus = t178->dwMbPhoneStatus;
  auto t179 = std::dynamic_pointer_cast<SorvTlv_0x179>(basicTlvByTag(0x179));
  info.sUnionVerifyUrl = t179 ? t179->sUnionVerifyUrl : std::nullopt;
  if (auto t17d = std::dynamic_pointer_cast<SorvTlv_0x17d>(basicTlvByTag(0x17d))) {
    info.wMbGuideType = t17d->wMbGuideType;
    info.sMbGuideMsg = t17d->sMbGuideMsg;
    info.wMbGuideInfoType = t17d->wMbGuideInfoType;
    info.sMbGuideInfo = t17d->sMbGuideInfo;
  }
  const auto* protect = buffValue(basicTlvByTag(0x17e).get());
  info.sProtectInfo = protect ? SorvUtf8Text(*protect) : std::nullopt;
  return true;
}

void SorvProtocol::uploadLogDays(const SorvTlv& record) {
  const auto* t150 = dynamic_cast<const SorvTlv_0x150*>(&record);
  if (!t150) return;
  const bool wifi = SorvelPlatformInfo::sorvelNetState() == 2;
  if (!(t150->cNet == 0 || (t150->cNet == 1 && wifi))) return;
  auto upload = sorvProtocolTransport().uploadLogWithDay;
  const int64_t base = wallSeconds();
  for (int i = 0; i < 32; ++i) {
    if (!((t150->dwBitmap >> i) & 1u)) continue;
    const std::time_t moment = static_cast<std::time_t>(base - int64_t{86400} * i);
    std::tm local{};
    if (!localtime_r(&moment, &local)) continue;
    const std::string day = SorvFormat("%d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    if (upload) upload(day);
    else SORV_LOG(1, "log upload of %s asked, no uploader", day.c_str());
  }
}

void SorvProtocol::showTipsAlert(std::shared_ptr<SorvTlv> record) {
  auto tips = std::dynamic_pointer_cast<SorvTlv_0x149>(record);
  if (!tips) return;
  auto self = shared_from_this();
  platform::DispatchQueue::main()->async([self, tips] {
    auto holder = std::make_shared<platform::AlertViewDelegate>();
    std::weak_ptr<platform::AlertViewDelegate> weakHolder = holder;
    holder->clickedButtonAtIndex = [self](platform::AlertView&, int) {
      // The list belongs to the run queue: read it there, as it is at this moment.
      std::shared_ptr<SorvTlv_0x149> held;
      auto read = [&] { held = std::dynamic_pointer_cast<SorvTlv_0x149>(self->basicTlvByTag(0x149)); };
      auto queue = self->processQueue_;
      if (queue && platform::DispatchQueue::current() != queue.get()) queue->sync(read);
      else read();
      if (!held || held->wTipsType != 1 || !held->sOtherInfo || held->sOtherInfo->empty()) return;
      if (!isWebUrl(*held->sOtherInfo)) {
        SORV_LOG(1, "tips address not opened: not http or https");
        return;
      }
      OpenUrl open;
      {
        std::lock_guard lock(openUrlMutex());
        open = openUrlHandler();
      }
      if (open) open(*held->sOtherInfo);
      else SORV_LOG(1, "tips address not opened: no handler");
    };
    // The delegate keeps itself (and the engine) until the alert has gone; 0.1 s later it lets go.
    holder->didDismissWithButtonIndex = [self, holder](platform::AlertView&, int) mutable {
      auto keep = std::move(holder);
      platform::DispatchQueue::main()->after(std::chrono::milliseconds(100), [keep] {
        keep->clickedButtonAtIndex = nullptr;
        keep->didDismissWithButtonIndex = nullptr;
      });
    };
    auto alert = platform::AlertView::create(tips->sTipsTitle, tips->sTipsContent, weakHolder,
                                             SorvWording::singleton().wording(kWordingOK));
    alert->show();
  });
}

void SorvProtocol::onSocketError(SorvNetworkAdapter& sock, int code, const std::string& description) {
  if (!isCurrent(sock)) return;
  auto self = shared_from_this();
  SORV_LOG(0, "PROTOCOL_NETWORK_ERROR  called  error %d %s", code, description.c_str());
  const SorvSocketErrorAction action = SorvSocketErrorDecision(code, nowFunction_, retryTimes_);
  if (action == SorvSocketErrorAction::LogOnly) {
    SORV_LOG(1, "socket error with no request in flight");
    return;
  }
  networkInfoReport(kRstSocketError, description);
  switch (action) {
    case SorvSocketErrorAction::NoNetwork:
      clearInFlight();
      SORV_LOG(0, "No connect return");
      failure(5, SorvErrInfo::makeByLibrary(5, kWordingNetNotConnect));
      return;
    case SorvSocketErrorAction::ResendNameToUin:
      retryTimes_ = 1;
      SORV_LOG(1, "NAME_TO_UIN  trying %u times", unsigned{retryTimes_});
      if (nameToUin() == kSent) return;
      break;
    case SorvSocketErrorAction::ResendPassword: {
      retryTimes_ = 1;
      auto para1 = retryPara_;
      auto para2 = retryPara2_;
      SORV_LOG(1, "LOGIN_WITH_PASSWD  trying %u times", unsigned{retryTimes_});
      SORV_LOG(1, "para1:%s, para2:%s", para1 && para1->sig ? SorvRedacted(*para1->sig).c_str() : "none",
               para2 ? SorvRedacted(*para2).c_str() : "none");
      if (loginWithPasswd(para1, para2, static_cast<uint8_t>(cRetryFlag_)) == kSent) return;
      break;
    }
    case SorvSocketErrorAction::SwitchAndFail: {
      auto make = sorvProtocolTransport().serverList;
      if (auto list = make ? make() : nullptr) list->switchNetworkType();
      break;
    }
    default:
      break;
  }
  SORV_LOG(0, "PROTOCOL_NETWORK_ERROR  return");
  clearInFlight();
  failure(1, SorvErrInfo::makeByLibrary(1, kWordingNetErr));
}

void SorvProtocol::onSocketDidDisconnect(SorvNetworkAdapter& sock) {
  SORV_LOG(2, "**************************Disconnect from Server");
}

void SorvProtocol::onSocketConnected(SorvNetworkAdapter& sock, const std::string& host, uint16_t port) {
  if (!isCurrent(sock)) return;
  if (host.empty()) {
    SORV_LOG(1, "host nill.");
    return;
  }
  nowHost_ = host;
  nowPort_ = port;
  std::memcpy(stInfo_.acHostIp.data(), host.data(), std::min(host.size(), stInfo_.acHostIp.size()));
  if (host.size() < stInfo_.acHostIp.size()) stInfo_.acHostIp[host.size()] = 0;
}

}  // namespace sorvel
