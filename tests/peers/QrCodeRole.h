#pragma once
// The QR-code login role (114) of the test login server: the server's side of the two-device
// exchange, on the test side's own codec (tests/support/login/QrCodeCodec).
//
//   0x31  issues a fresh QR signature for the app: result 0 with the signature, a PNG picture (23)
//         and the expiry and query interval (28).
//   0x13  from a signed-in account (its "ST" ticket carries the transfer): the code must be pending
//         and the TGT the one the server issued to that account; result 0 with the app's name,
//         the need-ticket flag (26) and, when set, a random seed (13). Otherwise 0x11 (unknown or
//         spent code) or 0x10 (wrong ticket) with a message.
//   0x14  from the account that verified the code: marks it confirmed. When the confirmation
//         uploaded a password ticket the server issued (24), the reply's block holds fresh tickets
//         for the scanning account (30, 24, 25), enciphered under the uploaded ticket's key.
//   0x12  before the confirmation: the pending result (no body); after it: result 0 with the
//         confirming account and fresh tickets for it (30, 24, 25), once; then the code is spent.
//
// Replies to account-carrying requests go as transfer sub-command 2 (under the "ST" key), the
// others as sub-command 0. Scripts the server holds for role 114 still come first (a 180, faults).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/LoginServerPeer.h"
#include "tests/support/login/QrCodeCodec.h"

namespace kuile::test {

class QrCodeRole {
 public:
  struct Options {
    std::string site = "https://qrlogin.sorvel.example";  // of the login URLs
    uint32_t expireTime = 120;
    uint16_t queryTime = 3;
    std::string appName = "奎勒网页版";
    std::optional<uint8_t> needTicket = 1;  // record 26 of a verify reply; none: no record 26
    std::optional<Bytes> randSeed;          // record 13 of a verify reply
    std::vector<Bytes> verifyExtras;        // more records of a verify reply
    std::vector<Bytes> queryExtras;         // more records of a confirmed query reply
    bool wrongBlockKey = false;             // the confirm block under a key the client cannot know
    uint8_t pendingResult = 0x30;           // a query before the confirmation
  };
  struct Code {
    Bytes qrSig;
    uint32_t appId = 0, subAppId = 0;
    std::optional<uint64_t> verifiedBy, confirmedBy;
  };
  // One QR request as the role read it.
  struct Seen {
    uint16_t command = 0;
    uint8_t tranType = 0;
    std::optional<QrPackage> package;
    std::optional<QrPictureRequest> picture;
    std::optional<QrQueryRequest> query;
    std::optional<QrVerifyRequest> verify;
    std::optional<QrConfirmRequest> confirm;
    std::string error;  // empty when the package and its body read
  };

  // Installs the role's handler on the server; the role's state lives as long as the handler.
  explicit QrCodeRole(LoginServerPeer& server) : QrCodeRole(server, Options()) {}
  QrCodeRole(LoginServerPeer& server, Options options);

  void setOptions(Options options);
  Options options() const;
  std::vector<Seen> requests() const;
  std::optional<Code> lastCode() const;
  // The text a scanner reads from the code's picture.
  std::string loginUrl(const Code& code) const;
  // Tickets handed over: to scanning accounts in confirm blocks, to showing devices in queries.
  std::vector<LoginIssuedTickets> blockTickets() const;
  std::vector<LoginIssuedTickets> queryTickets() const;

  // A reply package for `command` with `body` (for scripted replies in tests).
  static Bytes replyPackage(uint16_t command, uint64_t account, std::span<const uint8_t> body);
  // The transfer reply carrying a QR package (sub-command 2 for an account's request).
  static LoginReply transferReply(Bytes package, bool underTicket);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kuile::test
