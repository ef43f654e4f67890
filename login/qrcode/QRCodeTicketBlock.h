#pragma once
// The tickets a confirmed QR-code login hands over (0x12 to the showing device, 0x14 to the
// scanning one): the password ticket's signature (record 24) and key (record 30) and the
// no-picture signature (record 25). Saving them makes the account the last user and stores the
// ticket as its remembered password signature, enciphered under the file key, so the ordinary
// login can then sign the account in with it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sorvel {

class MemUserAppidSig;
class SorvTlv;

struct QRCodeTicketBlock {
  std::optional<std::vector<uint8_t>> key;       // record 30
  std::optional<std::vector<uint8_t>> sig;       // record 24
  std::optional<std::vector<uint8_t>> noPicSig;  // record 25

  // Only a block with both the ticket and its key is worth saving: an incomplete one would
  // replace good remembered credentials with an empty ticket.
  bool complete() const { return key.has_value() && sig.has_value(); }

  // Records 24, 25 and 30 carry the block.
  static bool isTicketTag(uint16_t tag) { return tag == 24 || tag == 25 || tag == 30; }
  // Takes the bytes of a read record 24, 25 or 30 (false for any other record).
  bool take(const SorvTlv& record);
};

// A new, empty ticket-store entry with the library's client version, public number and type.
std::shared_ptr<MemUserAppidSig> QRCodeNewUserAppidSig();

// Saves a complete block for account `uin` and app id `appid`: the account's ticket-store entry
// (made when missing), the last-user mark, the ticket file, and the "TGTGT" password signature with
// the no-picture signature (removed when the block has none). Runs where the ticket store is
// changed (the login library's run queue). False, nothing saved, for an incomplete block, an
// account above 32 bits or no platform information; a failed write is logged.
bool QRCodeSaveTicketBlock(uint64_t uin, uint32_t appid, const QRCodeTicketBlock& block);

}  // namespace sorvel
