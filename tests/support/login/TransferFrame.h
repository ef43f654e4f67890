#pragma once
// The test side's view of the transfer command's frames (0x812), written from the wire format and
// sharing no code with the library (big-endian throughout):
//
//   request   0x02 | u16 L | 25-byte client head | body | 0x03                 (L counts every byte)
//   body      head cCmdVer 6 (ECDH form): 0x01 | type | sKey[16] | 0x01 0x02 | u16 P | public key[P] | cipher
//                  type 1: cipher under the share key, P = 25; type 3: under sKey, P = 0
//             otherwise: sKey[16] | cipher under sKey
//   plain     u8 tranType | u16 data length | u32 appid | u32 role | u16 n | ticket[n] |
//             u8 m | back-signature list[m] (u16 count 1, 0x172 record) | transfer data
//   reply     0x02 | u16 L | 13-byte server head | cipher | 0x03
//   plain     u8 code | u8 sub-command | u16 data length | u8 r | reserved[r] | data
//             (data of sub-commands 1 and 2 under the ticket's key; code 180: a counted record list)

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/login/LoginFrame.h"

namespace kuile::test {

struct TransferRequestFrame {
  ClientPkgHead head;
  bool ecdhForm = false;       // head cCmdVer 6
  uint8_t encryptionType = 0;  // ECDH form: 1 or 3; the other form: 0
  TeaKey sKey{};
  Bytes clientPublicKey;
  Bytes cipher;
};
std::optional<TransferRequestFrame> parseTransferRequestFrame(std::span<const uint8_t> frame,
                                                              std::string* why = nullptr);
// ECDH form when `ecdhForm` (type 1 under `shareKey` with the public key, type 3 under sKey), else
// the other form under sKey. The head's cCmdVer is set to match.
Bytes buildTransferRequestFrame(ClientPkgHead head, bool ecdhForm, uint8_t encryptionType, const TeaKey& sKey,
                                std::span<const uint8_t> clientPublicKey, std::span<const uint8_t> plainBody,
                                const TeaKey& shareKey);

struct TransferBody {
  uint8_t tranType = 0;
  uint16_t dataLength = 0;  // as written
  uint32_t appId = 0, role = 0;
  Bytes ticket;
  Bytes backSigList;             // the list's bytes as they came (empty when m is 0)
  std::optional<Bytes> backSig;  // the 0x172 value of that list
  Bytes data;                    // the transfer data (the rest)
};
std::optional<TransferBody> parseTransferBody(std::span<const uint8_t> plain);
// The length field is the data's; a back-signature list is made from `backSig` when given.
Bytes buildTransferBody(const TransferBody& body);

struct TransferReplyBody {
  uint8_t code = 0, subCommand = 0;
  uint16_t dataLength = 0;
  Bytes reserved;
  Bytes data;  // the rest, as it came
};
std::optional<TransferReplyBody> parseTransferReplyBody(std::span<const uint8_t> plain);
// The data length field is the data's.
Bytes buildTransferReplyBody(uint8_t code, uint8_t subCommand, std::span<const uint8_t> reserved,
                             std::span<const uint8_t> data);

}  // namespace kuile::test
