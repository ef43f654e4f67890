#pragma once
// Inside the QR-code flow: a request built and encoded, ready to be started, and the helpers that
// build every command alike. Only the flow's own files include this.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/core/SorvelPlatformInfo.h"
#include "login/qrcode/QRCodeCmd.h"
#include "login/qrcode/QRCodeSdk.h"

namespace sorvel {

struct QRCodeSdk::Prepared {
  Kind kind = Kind::None;
  State state = kIdle;  // entered while the request is out
  std::shared_ptr<QRCodeCmd> cmd;
  Bytes package;
  std::optional<std::string> account;  // sent with this account's "ST" ticket; none: under the share key
  uint32_t appid = 0;
  uint32_t subAppid = 0;  // picture: kept for a resend, with the parameters
  std::shared_ptr<QRParams> params;
  uint64_t accountUin = 0;  // verify: the account and its TGT ticket
  std::shared_ptr<MemSig> tgt;
  std::map<uint16_t, Bytes> uploads;  // confirm: the app's records it took
  // Confirm with the password ticket: the scan key it sets (none: no key), which deciphers the
  // reply's ticket block.
  bool setsScanKey = false;
  std::optional<Bytes> scanKey;

  // The command encoded (capacity as the flow has always given it), or none when it does not encode.
  // `account` sends it with that account's "ST" ticket, none under the share key.
  static std::optional<Prepared> encoded(Kind kind, State state, std::shared_ptr<QRCodeCmd> cmd, uint32_t appid,
                                         std::optional<std::string> account = std::nullopt) {
    Prepared p;
    p.package.reserve(QRCodeSdk::kPackageCapacity);
    if (cmd->encode(p.package) != 0) return std::nullopt;
    p.kind = kind;
    p.state = state;
    p.cmd = std::move(cmd);
    p.appid = appid;
    p.account = std::move(account);
    return p;
  }
};

// The heads every command fills the same way.
inline void QRCodeSetHead(QRCodeCmd& cmd, uint64_t uin) {
  cmd.SetPkgCmd(cmd.wCmd);
  cmd.SetPkgUin(uin);
  cmd.SetPkgClientIP(sorvelPlatformInfo ? sorvelPlatformInfo->clientIp() : 0);
  cmd.SetPkgDbID(QRCodeCmd::kDbId);
}

}  // namespace sorvel
