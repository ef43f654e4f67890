// The QR-code login's readers of outside input: the first byte picks the reply reader (0x31, 0x12,
// 0x13, 0x14) or the scanned-text reader, the rest is its input. A reply is read whole or not at
// all: a failed read leaves the cursor where it was, and whatever a read keeps stays within the
// input. Nothing is saved: the harness never asks a command to store its tickets.
//
// Seeds (fuzz/corpus/qr_reply/) are reply packages the test login server's codec wrote, each behind
// its picking byte; the confirm seed's ticket block is under the key below.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "login/qrcode/QRCodeCmd_0x12.h"
#include "login/qrcode/QRCodeCmd_0x13.h"
#include "login/qrcode/QRCodeCmd_0x14.h"
#include "login/qrcode/QRCodeCmd_0x31.h"
#include "login/qrcode/QRCodeScan.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The account of the reply's cloud head, so the 0x13 and 0x14 readers get past their account check.
uint64_t accountOf(std::span<const uint8_t> reply) {
  constexpr size_t kAt = 1 + 28 + 6;
  if (reply.size() < kAt + 8) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | reply[kAt + i];
  return v;
}

void check(bool holds) {
  if (!holds) std::abort();
}

// Reads `reply` with `cmd`: the cursor moves only on success.
template <typename Cmd>
bool readWith(Cmd& cmd, std::span<const uint8_t> reply) {
  std::span<const uint8_t> in = reply;
  const int rc = cmd.decode(in);
  check(rc == 0 ? in.size() < reply.size() : (rc == -1 && in.size() == reply.size()));
  return rc == 0;
}

void checkBlock(const std::optional<sorvel::QRCodeTicketBlock>& block, size_t limit) {
  if (!block) return;
  check(block->complete());
  check(block->key->size() + block->sig->size() <= limit);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> reply(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      sorvel::QRCodeCmd_0x31 cmd;
      if (!readWith(cmd, reply)) break;
      check(cmd.qrSig.value_or(Bytes{}).size() + cmd.qrPicData.value_or(Bytes{}).size() <= reply.size());
      break;
    }
    case 1: {
      sorvel::QRCodeCmd_0x12 cmd;
      if (!readWith(cmd, reply)) break;
      check(cmd.ddwUin <= UINT32_MAX);
      checkBlock(cmd.ticketBlock, reply.size());
      break;
    }
    case 2: {
      sorvel::QRCodeCmd_0x13 cmd;
      cmd.ddwUin = accountOf(reply);
      if (!readWith(cmd, reply)) break;
      size_t kept = 0;
      for (const auto& [tag, value] : cmd.rspTlvDataDic()) kept += value.size();
      check(kept <= reply.size());
      break;
    }
    case 3: {
      sorvel::QRCodeCmd_0x14 cmd;
      cmd.ddwUin = accountOf(reply);
      cmd.scanKey = Bytes(16, 0x5C);
      if (!readWith(cmd, reply)) break;
      checkBlock(cmd.ticketBlock, sorvel::QRCodeCmd_0x14::kMaxBlockPlain);
      break;
    }
    default: {
      const std::string text(reply.begin(), reply.end());
      if (auto sig = sorvel::QRCodeParseLoginCode(text)) check(sig->size() <= 47);
      (void)sorvel::QRCodeAppidOfLoginCode(text);
      break;
    }
  }
  return 0;
}
