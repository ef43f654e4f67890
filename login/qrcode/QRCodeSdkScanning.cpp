// The scanning device's requests: verify a scanned code with the account's TGT ticket, then
// confirm it, with the account's password ticket when the verify reply asked for it.

#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvUserInfo.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/qrcode/QRCodeCmd_0x13.h"
#include "login/qrcode/QRCodeCmd_0x14.h"
#include "login/qrcode/QRCodeSdk.h"
#include "login/qrcode/QRCodeSdkPrepared.h"
#include "login/sdk/SorvSdk.h"

namespace sorvel {

namespace {

constexpr uint16_t kTagBundleId = 9;
constexpr uint16_t kTagDeviceBlob = 12;
constexpr uint16_t kRequestedTags[] = {3, 5, 20};
constexpr uint32_t kDeviceBlobSubAppid = 1;

}  // namespace

int32_t QRCodeSdk::verifyQRCode(const std::optional<std::string>& text, const std::string& account, uint32_t appid) {
  return onLoginQueue([&] { return verifyOnQueue(text, account, appid); });
}

int32_t QRCodeSdk::verifyOnQueue(const std::optional<std::string>& text, const std::string& account, uint32_t appid) {
  // The order of the checks decides the code: a busy flow answers 6 even for a text that is no
  // login code.
  if (iQRCodeState() != kIdle) return kWrongState;
  auto sig = parseQRCode(text);
  if (!sig) return kNotLoginCode;
  std::shared_ptr<SorvSdk> holder;
  SorvSdk* sdk = mainObject(holder);
  if (!sdk || !sorvelPlatformInfo) return kNotBuilt;
  // The ticket's age is not checked: the server judges it.
  std::vector<std::shared_ptr<MemSig>> sigs;
  (void)sdk->userSigArray(sigs, account, appid, kTgtBitmap, 0, nullptr, -1);
  std::shared_ptr<MemSig> tgt = sigs.empty() ? nullptr : sigs.front();
  // Only the first ticket found is considered; if it has another name, the request is not built.
  if (!tgt || tgt->sigName != "TGT") {
    SORV_LOG(1, "no TGT ticket for appid %u", appid);
    return kNotBuilt;
  }
  const auto info = sdk->getBasicUserInfo(account);
  const uint64_t uin = info ? info->dwUserUin() : 0;

  auto cmd = std::make_shared<QRCodeCmd_0x13>();
  QRCodeSetHead(*cmd, uin);
  // The ticket's own app id is used from here on, not the caller's, so that the command, the
  // device blob and the carrier all agree with the ticket being sent.
  cmd->dwAppid = tgt->dwAppid;
  cmd->ddwUin = uin;
  cmd->qrCodeSig = std::move(sig);
  cmd->clientSt = tgt->sig;
  cmd->guid = sorvelPlatformInfo->guid();
  if (const auto bundle = sorvelPlatformInfo->appMainBundleIndentify())
    cmd->setTlv(kTagBundleId, Bytes(bundle->begin(), bundle->end()));
  cmd->setTlv(kTagDeviceBlob,
              sorvelPlatformInfo->generateSecGUID_DA1(static_cast<uint32_t>(uin), tgt->dwAppid, kDeviceBlobSubAppid));
  for (uint16_t tag : kRequestedTags) cmd->addReqTlv(tag);

  // The carrier is given the account as its decimal number, not the caller's string: uin 10001
  // goes as "10001".
  auto p = Prepared::encoded(Kind::Verify, kVerifySent, std::move(cmd), tgt->dwAppid, std::to_string(uin));
  if (!p) return kNotBuilt;
  p->accountUin = uin;
  // Moved only now, as the command and the encoding above still read the ticket. start() keeps
  // both values for the confirmation.
  p->tgt = std::move(tgt);
  return start(std::move(*p), kIdle, false);
}

bool QRCodeSdk::addConfirmUploadTlv(int32_t tag, const std::optional<Bytes>& data) {
  if (tag < 1 || tag > 64 || !data) return false;
  std::lock_guard lock(mutex_);
  // Accepted in any state. A later record with the same tag replaces the earlier one.
  uploadTlvDataDic_.insert_or_assign(static_cast<uint16_t>(tag), *data);
  return true;
}

int32_t QRCodeSdk::confirmQRCode(const std::optional<std::string>& text, int32_t tag,
                                 const std::optional<Bytes>& data) {
  return onLoginQueue([&] { return confirmOnQueue(text, tag, data); });
}

int32_t QRCodeSdk::confirmOnQueue(const std::optional<std::string>& text, int32_t tag,
                                  const std::optional<Bytes>& data) {
  std::shared_ptr<MemSig> tgt;
  uint64_t uin = 0;
  std::map<uint16_t, Bytes> uploads;
  {
    std::lock_guard lock(mutex_);
    // The state stays at verified while a confirmation is out, so the outstanding mark is what
    // stops a second one.
    if (iQRCodeState_ != kVerified || outstanding_ || !accountTGTSig_) return kWrongState;
    tgt = accountTGTSig_;
    uin = ddwAccountUin_;
    // Copied, not taken: if the text is no login code or the package is not built, the app's
    // records remain for another try.
    uploads = uploadTlvDataDic_;
  }
  auto sig = parseQRCode(text);
  if (!sig) return kNotLoginCode;

  auto cmd = std::make_shared<QRCodeCmd_0x14>();
  QRCodeSetHead(*cmd, uin);
  cmd->dwAppid = tgt->dwAppid;
  cmd->ddwUin = uin;
  cmd->qrCodeSig = std::move(sig);
  cmd->clientSt = tgt->sig;
  // A separate map, because start() removes the uploads from the app's records and restores them
  // on a refusal; the caller's record and the ticket records must not slip in there.
  std::map<uint16_t, Bytes> records = uploads;
  // The caller's record beats a stored one: with tag 7 stored as A and passed as B, B is sent, and
  // A is still used up.
  if (tag >= 1 && tag <= 63 && data) records.insert_or_assign(static_cast<uint16_t>(tag), *data);
  // Two layers of optional: an empty outer one leaves the scan key alone, while an empty inner one
  // sets it to no key.
  std::optional<std::optional<Bytes>> scanKey;
  // start() cleared this flag before the verification went out, so a 1 left from an earlier code
  // does not count.
  if (sorvelPlatformInfo && sorvelPlatformInfo->needWta1() == 1) {
    scanKey = uploadPasswordTicket(records, uin, *tgt);
    if (scanKey) cmd->scanKey = *scanKey;
  }
  // Set only after the ticket records have been merged in.
  cmd->setTlvDic(records);

  // A refused confirmation leaves the flow verified and can be repeated; once its outcome is
  // handled the flow is idle, and a new verification is needed.
  auto p = Prepared::encoded(Kind::Confirm, kVerified, std::move(cmd), tgt->dwAppid, std::to_string(uin));
  if (!p) return kNotBuilt;
  p->uploads = std::move(uploads);
  // The scan key becomes the ticket's once the confirmation goes out (start puts it in place).
  if (scanKey) {
    p->setsScanKey = true;
    p->scanKey = std::move(*scanKey);
  }
  return start(std::move(*p), kVerified, false);
}

// The caller must have checked sorvelPlatformInfo. The four records are built even when the stored
// ticket is dropped, only without ticket and no-picture signature.
std::optional<std::optional<QRCodeSdk::Bytes>> QRCodeSdk::uploadPasswordTicket(std::map<uint16_t, Bytes>& records,
                                                                               uint64_t uin, const MemSig& tgt) const {
  const uint32_t uin32 = static_cast<uint32_t>(uin);
  MemSig ticket;
  bool dropped = false;
  const auto stored = sorvelPlatformInfo->pwdSigUser(uin32);
  const auto& store = sorvelPlatformInfo->sigDictionary();
  const auto it = store.find(std::to_string(uin));
  const std::shared_ptr<MemUserAppidSig> entry = it != store.end() ? it->second : nullptr;
  if (stored && !stored->empty()) {
    const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
    // Decoding is a method of the account's entry, so a stored ticket without an entry counts as
    // undecodable too.
    if (!entry || entry->decodeUserPwdSigData(*stored, tgt.dwAppid, std::span<const uint8_t>(key), ticket) != 0) {
      SORV_LOG(1, "decode ERROR");
      dropped = true;
    }
  }
  std::optional<Bytes> noPic;
  std::optional<std::optional<Bytes>> scanKey;
  if (!dropped) {
    noPic = sorvelPlatformInfo->noPicSigUser(entry ? entry->userUin() : uin32);
    // The outer optional is filled even if the ticket has no key, which tells the caller to set
    // the scan key to none.
    scanKey.emplace(ticket.sigKey);
  }
  QRCodeTlv_22 app;
  app.dwAppID = tgt.dwAppid;
  QRCodeTlv_24 wta1;
  // A failed decode may have left something in the ticket, so it is not copied then.
  if (!dropped) wta1.setAcWta1(ticket.sig);
  QRCodeTlv_25 noPicRecord;
  noPicRecord.setAcNoPicSig(noPic);
  // These replace app records with tags 22, 24, 25 and 29, which were merged in before.
  if (auto v = app.getV()) records.insert_or_assign(QRCodeTlv_22::kTag, std::move(*v));
  records.insert_or_assign(QRCodeTlv_24::kTag, wta1.getV());
  records.insert_or_assign(QRCodeTlv_25::kTag, noPicRecord.getV());
  if (auto v = QRCodeTlv_29().getV()) records.insert_or_assign(QRCodeTlv_29::kTag, std::move(*v));
  SORV_LOG(2, "confirmation uploads the password ticket (%s)",
           SorvRedacted(std::span<const uint8_t>(ticket.sig.value_or(Bytes{}))).c_str());
  return scanKey;
}

}  // namespace sorvel
