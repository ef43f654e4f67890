#pragma once
// The test login server's registration role (transfer role 95): the server side of the eight
// registration commands, read and answered with the test side's codec (tests/support/login/
// RegisterCodec), never with the library.
//
//   0x7  an account is free (0) unless the role created it (1)
//   0x1, 0xa  a new token; a downlink SMS "sent" with the role's code (0), or, in uplink mode, the
//        number and a text to send (2)
//   0x2, 0x4  accepted (0)
//   0x3  version 1: the proof must decipher under MD5 of the uplink SMS the test says arrived (0),
//        none arrived yet (4 with times), another text (118); version 0: an SMS has arrived (0)
//   0x5  the proof must decipher under MD5 of the code sent (0), else 118
//   0x6  deciphered under MD5 of the code or text that proved the token's phone, or, without a
//        token, under the role's cipher key; the items must be as many as the count says (else 3).
//        The new account joins the login server's accounts: its password, or for an SMS-verify
//        creation (item 9) the MD5 of its generated password, its phone as its name and a main
//        number. The reply carries item 4 (an e-mail account's activation page), 7 (a phone
//        account's validation signature) or 12 (the main number of an SMS-verify account).
//
// An e-mail account's activation link is "<app URL of item 5>reg_end?uin=N&email=E", as the mail
// would carry it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/peers/LoginServerPeer.h"
#include "tests/support/login/RegisterCodec.h"

namespace kuile::test {

class RegisterRole {
 public:
  static constexpr uint32_t kRole = 95;

  struct Options {
    std::string smsCode = "482913";  // the downlink code the role "sends"
    bool uplink = false;             // phone submissions ask for an uplink SMS
    std::string upSmsNumber = "10690000";
    std::string cipherKey = "b3f81c6a9d2e4075";
    uint32_t firstUin = 700001;
    uint64_t firstMainUin = 900001;
    std::string activationPage = "https://reg.example/activate";
  };

  struct Created {
    uint32_t uin = 0;
    std::string account;   // item 1, or the number
    std::string password;  // as deciphered
    uint8_t forceFlag = 0;
    uint8_t count = 0;  // as written
    std::size_t items = 0;
    bool smsVerify = false;
    uint32_t subAppid = 0;
    uint64_t mainUin = 0;
    bool keyedByCode = false;  // false: the role's cipher key (no token)
    Bytes freeSig;
  };

  // Installs the role's handler on the server; the handler goes with the role.
  explicit RegisterRole(LoginServerPeer& server);
  RegisterRole(LoginServerPeer& server, Options options);
  ~RegisterRole();
  RegisterRole(const RegisterRole&) = delete;
  RegisterRole& operator=(const RegisterRole&) = delete;

  // The uplink SMS as the operator hands it over: the text the user sent.
  void receiveUplinkSms(std::string text);
  void setUplink(bool uplink);

  // Each request read (command, version) and the code answered.
  struct Seen {
    uint16_t command = 0, version = 0;
    uint8_t code = 0;
    std::optional<RegPhoneBody> phone;  // 0x1 and 0xa
  };
  std::vector<Seen> seen() const;
  std::vector<Created> created() const;
  std::optional<std::string> activationLink() const;
  const Options& options() const { return options_; }

 private:
  struct Session {
    std::string phone;
    std::optional<std::string> proof;  // the text whose MD5 keys the creation
  };

  LoginReply answer(const LoginRequestSeen& seen, LoginServerPeer& server);
  Bytes reply(const RegisterRequest& request, Seen& seen, LoginServerPeer& server);
  Bytes check(const RegisterRequest& r, Seen& seen);
  Bytes phone(const RegisterRequest& r, Seen& seen);
  Bytes upSms(const RegisterRequest& r, Seen& seen);
  Bytes smsCode(const RegisterRequest& r, Seen& seen);
  Bytes creation(const RegisterRequest& r, Seen& seen, LoginServerPeer& server);

  LoginServerPeer& server_;
  const Options options_;
  mutable std::mutex mutex_;
  std::map<Bytes, Session> sessions_;  // by token
  std::set<std::string> accounts_;
  std::optional<std::string> uplinkSms_;
  bool uplink_ = false;
  std::vector<Seen> seen_;
  std::vector<Created> created_;
  std::optional<std::string> activationLink_;
  uint32_t nextUin_ = 0;
  uint64_t nextMainUin_ = 0;
};

}  // namespace kuile::test
