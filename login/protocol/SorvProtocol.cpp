/*
 * Runs login requests over one network adapter and keeps the records that go with them. Connecting
 * picks a host from the server list. The adapter's events then go to exchange_, and the action it
 * returns decides whether to read more, hand on a reply, re-send or fail. Records enter through
 * addBasicTlv(), which sorts them into basic ones, found by tag, and result ones, found by tag and
 * appid. Events of an adapter that is no longer the current one are dropped, and stInfo_ gathers
 * the network report as an exchange proceeds.
 */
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

// ----- Creation and reset.

std::shared_ptr<SorvProtocol> SorvProtocol::initWithClientVer(uint16_t clientVer, uint32_t pubNo, uint32_t clientType,
                                                              SorvProtocolDelegate* delegate) {
  SorvStartProtocolLibrary();
  // The object must be owned by a shared_ptr: connecting hands the adapter a weak reference to it,
  // and the event handlers take a strong one.
  return std::make_shared<SorvProtocol>(Private{}, clientVer, pubNo, clientType, delegate);
}

SorvProtocol::SorvProtocol(Private, uint16_t clientVer, uint32_t pubNo, uint32_t clientType,
                           SorvProtocolDelegate* delegate)
    : pkgHead_(SorvPkgHead::initWithVerWithEcdh(clientVer, pubNo, clientType)), protocolDelegate_(delegate) {
  // The platform information may be absent. The version then falls back to the built-in constant,
  // and the bundle texts stay empty optionals.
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
  // Erases every basic record whose tag text is not listed in kKeptOnReset.
  std::erase_if(basicInfoTlvList_, [](const auto& entry) {
    return std::none_of(kKeptOnReset.begin(), kKeptOnReset.end(), [&](std::string_view k) { return entry.first == k; });
  });
  // When this record outlives the reset, its appid bitmap and count still belong to the former
  // request, so they go back to zero. Its other bitmap is left alone.
  if (auto t116 = std::dynamic_pointer_cast<SorvTlv_0x116>(basicTlvByTag(0x116))) {
    t116->dwGetAppSig = 0;
    t116->cAppidNum = 0;
  }
  reslutSigTlvList_.clear();
  nowHost_.reset();
  nowPort_ = 0;
  // This also zeroes the re-send count, so the next connect asks for the regular host and does not
  // switch the network type.
  exchange_.clear();
  retryPara_.reset();
  retryPara2_.reset();
  return 1;
}

int SorvProtocol::setServerIp(const std::optional<std::string>& host, uint16_t port) {
  auto make = sorvTransportServices().serverList;
  auto list = make ? make() : nullptr;
  if (!list) return 0;
  // With a host, the list is pinned to it under host type 20. Without one, the type goes back to 0
  // and the port is ignored. The result is 0 when there is no list or it refuses the host.
  if (host) return list->setHostType(20, host, port) ? 1 : 0;
  list->setWHostType(0);
  return 1;
}

void SorvProtocol::setSrcAppid(uint32_t srcAppid, uint32_t srcSubAppid, uint32_t dstAppid, uint32_t dstSubAppid) {
  // Call this before result records arrive: addBasicTlv() files most of them under the destination
  // appid set here, so records stored earlier stay under the old one.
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

// Answers 0 when a connection is open or has been started, 1 when the adapter refuses to start,
// and kNoConnection when there is no adapter, server list or host.
int SorvProtocol::connectToRemortServer() {
  const SorvTransportServices transport = sorvTransportServices();
  if (!socketAdapter_) {
    if (!transport.makeAdapter) return kNoConnection;
    socketAdapter_ = transport.makeAdapter(weak_from_this());
    if (!socketAdapter_) return kNoConnection;
  }
  // Set before connecting, so that the events of the new connection already arrive on this queue.
  if (processQueue_) socketAdapter_->setSocketDispatchQueue(processQueue_);
  // An open connection is reused. The host and network fields of stInfo_ are then left as they
  // are.
  if (socketAdapter_->isConnected()) return 0;
  stInfo_.cConn = 1;
  auto list = transport.serverList ? transport.serverList() : nullptr;
  if (!list) return kNoConnection;
  std::string host;
  uint16_t port = 0, timeout = 0;
  bool found;
  // A non-zero count means this connect belongs to the re-send. The type is switched first, and
  // cNetwork below therefore reports the type switched to.
  if (exchange_.retryTimes() != 0) {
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

// ----- Lists.

int SorvProtocol::addBasicTlv(TlvPtr tlv) {
  // A null record is ignored, and the result is 1 all the same.
  if (!tlv) return 1;
  // Tag and text are read here because the record is moved into a list further down.
  const uint16_t tag = tlv->wTlvT;
  const std::string text = tlv->getTlvTagString();
  if (isResultTag(tag)) {
    // A later record with the same tag and appid replaces the earlier one. With destination appid
    // 16 the inner key is the text "16".
    reslutSigTlvList_[text][std::to_string(dwDstSigAppid_)] = std::move(tlv);
    return 1;
  }
  // This record names its own appid, so it is filed under that one instead of the destination
  // appid.
  if (tag == 0x11d) {
    const uint32_t appid = static_cast<SorvTlv_0x11d&>(*tlv).dwAppid;
    reslutSigTlvList_[text][std::to_string(appid)] = std::move(tlv);
    return 1;
  }
  // Both records carry the server's time. 0x17 also brings the client's address and is stored
  // below, while 0x130 only sets the clock difference and is dropped.
  if (tag == 0x17 || tag == 0x130) {
    uint32_t serverTime = 0, clientIp = 0;
    if (auto* t17 = dynamic_cast<SorvTlv_0x17*>(tlv.get())) {
      serverTime = t17->dwTime;
      clientIp = t17->dwClientIP;
    } else if (auto* t130 = dynamic_cast<SorvTlv_0x130*>(tlv.get())) {
      serverTime = t130->dwTime;
    }
    if (sorvelPlatformInfo) {
      // Server time minus local time, so a server at 1000 and a local clock at 990 give 10.
      // Subtracting in 64 bits lets a server that is behind give a negative difference instead of
      // wrapping around.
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

// The result points into the list itself, so it must not be used after resetProtocol() has emptied
// that list.
const std::map<std::string, SorvProtocol::TlvPtr>* SorvProtocol::sigTlvDictByTag(uint16_t tag) const {
  auto it = reslutSigTlvList_.find(tagText(tag));
  return it == reslutSigTlvList_.end() ? nullptr : &it->second;
}

void SorvProtocol::setPkgHeadUin(uint32_t uin) {
  pkgHead_.setPkgUin(uin);
  // The uin stands in both the package head and record 0x18, and setting them together keeps the
  // two from disagreeing.
  if (auto t18 = std::dynamic_pointer_cast<SorvTlv_0x18>(basicTlvByTag(0x18))) t18->dwUin = uin;
}

void SorvProtocol::setOtherAppidList(const std::vector<uint32_t>* list, uint32_t num, uint32_t bitmap) {
  auto t116 = std::dynamic_pointer_cast<SorvTlv_0x116>(basicTlvByTag(0x116));
  // With nothing to ask for, the record is left untouched, so values from an earlier call stay in
  // it.
  if (!list || num == 0 || bitmap == 0 || !t116) return;
  t116->dwGetAppSig = bitmap;
  t116->cAppidNum = static_cast<uint8_t>(num);
  // Bounds the loop by the list and by the record's own array, so it neither reads nor writes past
  // either.
  const size_t n = std::min<size_t>({num, list->size(), SorvTlv_0x116::kMaxAppids});
  for (size_t i = 0; i < n; ++i) t116->setAdwAppidList((*list)[i], i);
}

void SorvProtocol::setProtocolDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  processQueue_.reset();
  // A null queue only drops ours. An existing adapter is not told and keeps the queue it has.
  if (!queue) return;
  processQueue_ = std::move(queue);
  if (socketAdapter_) socketAdapter_->setSocketDispatchQueue(processQueue_);
}

void SorvProtocol::printAppid() const {
  if (auto t = std::dynamic_pointer_cast<SorvTlv_0x100>(basicTlvByTag(0x100)))
    SORV_LOG(3, "tagappid: dst appid=%u subappid=%u", t->dwAppID, t->dwSubAppID);
  else SORV_LOG(3, "tagappid: Not Found tlv0x100");
  if (auto t = std::dynamic_pointer_cast<SorvTlv_0x142>(basicTlvByTag(0x142)))
    SORV_LOG(3, "tagappid: src identifier=%s", t->sIdentifier.value_or("").c_str());
  else SORV_LOG(3, "tagappid: Not Found tlv0x142");
  if (auto t = std::dynamic_pointer_cast<SorvTlv_0x147>(basicTlvByTag(0x147)))
    SORV_LOG(3, "tagappid: src appid=%u", t->dwAppVerID);
  else SORV_LOG(3, "tagappid: Not Found tlv0x147");
  if (auto t = std::dynamic_pointer_cast<SorvTlv_0x148>(basicTlvByTag(0x148)))
    SORV_LOG(3, "tagappid: app=%s appid=%u subappid=%u sig=%s", t->sAppName.value_or("").c_str(), t->dwAppId,
             t->dwSubAppId, t->sAppSig.value_or("").c_str());
  else SORV_LOG(3, "tagappid: Not Found tlv0x148");
}

void SorvProtocol::setOpenUrlHandler(OpenUrl handler) {
  std::lock_guard lock(openUrlMutex());
  openUrlHandler() = std::move(handler);
}

// ----- Adapter events and the reply.

void SorvProtocol::onSocket(SocketNetworkAdapter& sock, Bytes data, int32_t tag) {
  if (!isCurrent(sock)) return;
  // Holds the object alive to the end of the handler, even if a callback lets go of the last
  // outside reference.
  auto self = shared_from_this();
  // A head read starts the count anew and a body read adds to it: a 16-byte head and a 100-byte
  // body give 116. The field keeps the low 16 bits of the sum.
  stInfo_.wResvDataLen =
      static_cast<uint16_t>((tag == SorvLoginExchange::kHeadTag ? 0 : stInfo_.wResvDataLen) + data.size());
  // The head read fills pkgHead_. The body read is deciphered with the share key, if there is one,
  // and sKey_.
  SorvExchangeAction action = exchange_.bytes(
      tag, data, pkgHead_, sorvelPlatformInfo ? sorvelPlatformInfo->ecdhShareKey() : std::nullopt, sKey_);
  switch (action.kind) {
    case SorvExchangeAction::Kind::Want: socketAdapter_->readDataToLength(action.length, timeOut_, action.tag); return;
    case SorvExchangeAction::Kind::Damaged: recvPkgError(data); return;
    case SorvExchangeAction::Kind::Reply: readReply(action); return;
    // Bytes that no read was waiting for end here without touching the request.
    default: return;
  }
}

void SorvProtocol::networkInfoReport(int16_t code, const std::optional<std::string>& errorStr) {
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(platform::clockNow() - startTime_).count();
  // A negative span counts as 0, since the field is unsigned and would show it as a huge duration.
  stInfo_.dwUsed = static_cast<uint32_t>(std::max<int64_t>(0, used));
  stInfo_.wRst = code;
  if (errorStr) {
    copyText(stInfo_.acErrorStr, *errorStr);
    // Forces a terminating zero, so an error text keeps at most 63 of the 64 bytes.
    stInfo_.acErrorStr.back() = 0;
  }
  if (protocolDelegate_) protocolDelegate_->networkInfo(stInfo_);
}

void SorvProtocol::updateIPList() {
  auto make = sorvTransportServices().serverList;
  auto list = make ? make() : nullptr;
  if (!list) return;
  // Record 0x173 takes precedence and 0x140 is looked at only without it. Network type 1 takes its
  // HTTP address and type 0 its binary one, and any other type changes nothing.
  if (auto t173 = std::dynamic_pointer_cast<SorvTlv_0x173>(basicTlvByTag(0x173))) {
    const int32_t type = list->wNetworkType();
    if (type == 1) list->setNextIP(nowHost_, nowPort_, t173->sHttpHost, t173->wHttpPort, 1);
    else if (type == 0) list->setNextIP(nowHost_, nowPort_, t173->sBinHost, t173->wBinPort, 0);
    return;
  }
  auto t140 = std::dynamic_pointer_cast<SorvTlv_0x140>(basicTlvByTag(0x140));
  // Called even without record 0x140: the connected address is still passed on, with no next host
  // and port 0.
  list->setNowIp(nowHost_, nowPort_, t140 ? t140->sLoginHost : std::nullopt, t140 ? t140->wLoginPort : 0);
}

void SorvProtocol::uploadLogDays(const SorvTlv& record) {
  const auto* t150 = dynamic_cast<const SorvTlv_0x150*>(&record);
  if (!t150) return;
  const bool wifi = SorvelPlatformInfo::sorvelNetState() == 2;
  // A cNet of 0 allows the upload on any network and 1 only on Wi-Fi. Any other value uploads
  // nothing.
  if (!(t150->cNet == 0 || (t150->cNet == 1 && wifi))) return;
  auto upload = sorvTransportServices().uploadLogWithDay;
  const int64_t base = wallSeconds();
  for (int i = 0; i < 32; ++i) {
    // Bit i stands for the day i days back: a bitmap of 5 has bits 0 and 2 set and asks for today
    // and the day before yesterday.
    if (!((t150->dwBitmap >> i) & 1u)) continue;
    const std::time_t moment = static_cast<std::time_t>(base - int64_t{86400} * i);
    std::tm local{};
    if (!localtime_r(&moment, &local)) continue;
    // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 become "20240105".
    const std::string day = SorvFormat("%d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    if (upload) upload(day);
    else SORV_LOG(1, "log upload of %s asked, no uploader", day.c_str());
  }
}

void SorvProtocol::onSocket(SocketNetworkAdapter& sock, const SorvNetworkError& error) {
  const int code = error.code;
  const std::string& description = error.localizedDescription;
  if (!isCurrent(sock)) return;
  auto self = shared_from_this();
  // Asked before anything is reported, because an error that needs no action must produce neither
  // a report nor a failure.
  const SorvExchangeAction action = exchange_.socketError(code);
  using Kind = SorvExchangeAction::Kind;
  if (action.kind == Kind::None) {
    // A kept connection the server ended between requests, say: the next request connects again.
    SORV_LOG(2, "socket error %d with no request in flight: %s", code, description.c_str());
    return;
  }
  SORV_LOG(0, "PROTOCOL_NETWORK_ERROR  called  error %d %s", code, description.c_str());
  // Each failed try is reported, including one that is about to be re-sent, so a single request
  // can lead to more than one report.
  networkInfoReport(kRstSocketError, description);
  switch (action.kind) {
    case Kind::NoNetwork:
      clearInFlight();
      SORV_LOG(0, "No connect return");
      failure(5, SorvErrInfo::makeByLibrary(5, kWordingNetNotConnect));
      return;
    case Kind::SwitchResend:
      // Once the repeat is on its way, its own reply or error settles the request. If it cannot be
      // sent, the request fails with 1 like the cases below.
      if (resendOverOtherNetwork() == kSent) return;
      break;
    case Kind::SwitchAndFail: {
      // The switch does not rescue this request, which still fails with 1. It changes the network
      // type that later connects start from.
      auto make = sorvTransportServices().serverList;
      if (auto list = make ? make() : nullptr) list->switchNetworkType();
      break;
    }
    default: break;
  }
  SORV_LOG(0, "PROTOCOL_NETWORK_ERROR  return");
  clearInFlight();
  failure(1, SorvErrInfo::makeByLibrary(1, kWordingNetErr));
}

int SorvProtocol::resendOverOtherNetwork() {
  // The one re-send: its connect sees the re-send count and switches the network type.
  if (exchange_.step() == SorvLoginStep::NameToUin) {
    SORV_LOG(1, "NAME_TO_UIN  trying %u times", unsigned{exchange_.retryTimes()});
    return nameToUin();
  }
  // Local copies keep the arguments valid even if the members change during the call.
  auto para1 = retryPara_;
  auto para2 = retryPara2_;
  SORV_LOG(1, "LOGIN_WITH_PASSWD  trying %u times", unsigned{exchange_.retryTimes()});
  // Both parameters go through SorvRedacted before they are logged, and a missing one shows as
  // "none".
  SORV_LOG(1, "para1:%s, para2:%s", para1 && para1->sig ? SorvRedacted(*para1->sig).c_str() : "none",
           para2 ? SorvRedacted(*para2).c_str() : "none");
  return loginWithPasswd(para1, para2, static_cast<uint8_t>(cRetryFlag_));
}

// Only our own disconnect is clean: a connection the server ends comes as an error, which fails or
// re-sends the request in flight.
void SorvProtocol::onSocketDidDisconnect(SocketNetworkAdapter& sock) {
  SORV_LOG(2, "**************************Disconnect from Server");
}

void SorvProtocol::onSocket(SocketNetworkAdapter& sock, const std::string& host, uint16_t port) {
  if (!isCurrent(sock)) return;
  // An empty host leaves the previous address and port in place.
  if (host.empty()) {
    SORV_LOG(1, "host nill.");
    return;
  }
  // updateIPList() later passes this address to the server list as the one in use.
  nowHost_ = host;
  nowPort_ = port;
  // Copies at most the size of the field. An 11-character host gets its zero at index 11, while
  // one of 32 or more characters fills the field and gets none.
  std::memcpy(stInfo_.acHostIp.data(), host.data(), std::min(host.size(), stInfo_.acHostIp.size()));
  if (host.size() < stInfo_.acHostIp.size()) stInfo_.acHostIp[host.size()] = 0;
}

}  // namespace sorvel
