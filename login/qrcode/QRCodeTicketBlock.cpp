/*
 * Collects the tickets of a confirmed QR-code login from decoded records and turns them into the
 * account's remembered credentials. A block is filled one record at a time by take; once it is
 * complete, QRCodeSaveTicketBlock finds or makes the account's store entry, writes the ticket
 * file, and then has that entry encode the password signature that goes to the configuration.
 * Saving works on the global sorvelPlatformInfo and its ticket store.
 */
#include "login/qrcode/QRCodeTicketBlock.h"

#include <limits>
#include <string>

#include "login/core/MemSig.h"
#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/qrcode/QRCodeTlv.h"

namespace sorvel {

std::shared_ptr<MemUserAppidSig> QRCodeNewUserAppidSig() {
  if (!sorvelPlatformInfo) return std::make_shared<MemUserAppidSig>();
  return std::make_shared<MemUserAppidSig>(sorvelPlatformInfo->dwMyVer(), sorvelPlatformInfo->dwMyPubNo(),
                                           sorvelPlatformInfo->dwMyClientType());
}

bool QRCodeTicketBlock::take(const SorvTlv& record) {
  // The tag alone is not enough, since a record of another class could carry it and hold no bytes.
  // Record 23 passes the cast but is refused by the switch.
  const auto* bytes = dynamic_cast<const QRCodeTlvBytes*>(&record);
  if (!bytes) return false;
  switch (record.wTlvT) {
    case QRCodeTlv_30::kTag: key = bytes->heldBytes(); return true;
    case QRCodeTlv_24::kTag: sig = bytes->heldBytes(); return true;
    case QRCodeTlv_25::kTag: noPicSig = bytes->heldBytes(); return true;
    default: return false;
  }
}

bool QRCodeSaveTicketBlock(uint64_t uin, uint32_t appid, const QRCodeTicketBlock& block) {
  // The completeness check is what allows block.sig and block.key to be dereferenced in the log
  // call at the end.
  if (!block.complete() || !sorvelPlatformInfo) return false;
  // Remembered tickets are kept per 32-bit account number: a wider one would be stored under
  // another account's key.
  if (uin > std::numeric_limits<uint32_t>::max()) return false;
  const std::string number = std::to_string(uin);
  auto& store = sorvelPlatformInfo->sigDictionary();
  // A reference into the store, so the assignment below fills the account's own slot.
  auto& entry = store[number];
  if (!entry) {
    entry = QRCodeNewUserAppidSig();
    entry->setUserUin(static_cast<uint32_t>(uin));
  }
  MemSig tgtgt;
  tgtgt.sigName = "TGTGT";
  tgtgt.dwAppid = appid;
  tgtgt.sigKey = block.key;
  tgtgt.sig = block.sig;
  if (!sorvelPlatformInfo->setLastLoginUserAccount(number)) SORV_LOG(1, "last login account not stored");
  if (!sorvelPlatformInfo->writeSigDataTofile()) SORV_LOG(1, "sig file write failed");
  std::vector<uint8_t> pwdSig;
  const auto key = sorvelPlatformInfo->tgtgtKeyFromKeyChain();
  if (!entry->encodeUserPwdSig(tgtgt, std::span<const uint8_t>(key), pwdSig)) {
    SORV_LOG(1, "password ticket not encoded");
    return false;
  }
  SorvBytesArg noPic;
  if (block.noPicSig) noPic = std::span<const uint8_t>(*block.noPicSig);
  // Zero means failure here, the reverse of the record encoders, where 0 is success.
  if (sorvelPlatformInfo->setSavePwdSigToConfig(pwdSig, noPic, static_cast<uint32_t>(uin)) == 0) {
    SORV_LOG(1, "password ticket not stored");
    return false;
  }
  SORV_LOG(2, "QR tickets saved for %s: ticket %s, key %s", number.c_str(),
           SorvRedacted(std::span<const uint8_t>(*block.sig)).c_str(),
           SorvRedacted(std::span<const uint8_t>(*block.key)).c_str());
  return true;
}

}  // namespace sorvel
