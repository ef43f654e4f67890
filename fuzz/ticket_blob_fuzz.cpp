// Ticket blobs: the remembered password ticket read back from the config and the jump-login
// buffer other apps hand over. The input is the blob's plain text; the harness enciphers it
// under the built-in key, as stored blobs are, so the reader gets past the cipher to the fields
// (the input as it stands is tried as a blob too). A blob that reads must write back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "login/core/MemSig.h"
#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvCrypt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> raw(data, size);
  sorvel::MemUserAppidSig user;
  user.setUserUin(size >= 4 ? (uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3])
                            : 0);
  sorvel::MemSig sig;
  (void)user.decodeUserPwdSigData(raw, 0, std::nullopt, sig);

  const auto key = sorvel::SorvBlobKey(std::nullopt);
  const auto blob = sorvel::SorvelRuvoEncrypt(raw, sorvel::SorvKey(key));
  sorvel::MemSig pwd;
  const bool pwdRead = user.decodeUserPwdSigData(blob, 0, std::nullopt, pwd) == 0;

  sorvel::MemUserAppidSig other;
  sorvel::MemSig jump;
  if (other.decodeUserJumpLoginBuff(blob, std::nullopt, jump) != 0) {
    if (pwdRead) std::abort();  // the same blob of this user read as a password ticket
    return 0;
  }
  if (other.userUin() != user.userUin() && pwdRead) std::abort();
  // Written again, it reads as the same ticket.
  std::vector<uint8_t> again;
  if (!other.encodeUserPwdSig(jump, std::nullopt, again)) return 0;
  sorvel::MemSig back;
  if (other.decodeUserPwdSigData(again, 0, std::nullopt, back) != 0) std::abort();
  if (back.dwAppid != jump.dwAppid || back.sigName != jump.sigName || back.sigKey != jump.sigKey ||
      back.sig != jump.sig) {
    std::abort();
  }
  return 0;
}
