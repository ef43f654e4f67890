// Login-protocol commands of the second app: a fresh process with no test set-up at all, so tests
// see what the library installs by itself when it starts.
//
//   protocol-picture-wording [LANG]
//                               starts the library as a login does (the app setting language id LANG,
//                               when given), reads a picture-text record with no entries and prints
//                               its "pic_reason" text
// Exit status: 0, 1 when the record does not read.

#include <cstdio>
#include <cstdlib>

#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvProtocol.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

class NoDelegate : public sorvel::SorvProtocolDelegate {
 public:
  void caculateChallenge(sorvel::UserLoginProcess*) override {}
  void protocolLoginSuccessSig(sorvel::UserLoginProcess*) override {}
  void protocolNegotiateSecGUID(sorvel::UserLoginProcess*) override {}
  void protocolLoginFailed(sorvel::UserLoginProcess*, int32_t, std::shared_ptr<sorvel::SorvErrInfo>) override {}
  void protocolLoginError(sorvel::UserLoginProcess*, int32_t, std::shared_ptr<sorvel::SorvErrInfo>) override {}
  void protocolShowPicture(sorvel::UserLoginProcess*) override {}
  void protocolInputSmsCode(sorvel::UserLoginProcess*, std::shared_ptr<sorvel::SorvMbPhoneInfo>) override {}
  void protocolInputSmsCodeBySmsVerifyLogin(sorvel::UserLoginProcess*) override {}
  void protocolSetPwdFlag(sorvel::UserLoginProcess*, int8_t) override {}
  void networkInfo(const sorvel::SorvNetInfo&) override {}
};

int pictureWording(const Args& args) {
  sorvel::sorvel_innerlog_ctl = 0;
  NoDelegate delegate;
  auto engine = sorvel::SorvProtocol::initWithClientVer(8001, 1, 1, &delegate);
  if (!args.empty())
    sorvel::sorvelPlatformInfo->setLang(static_cast<int32_t>(std::strtol(args[0].c_str(), nullptr, 10)));
  const std::vector<uint8_t> record{0x00, 0x04, 0, 0, 0, 0};  // length 4, count 0
  std::span<const uint8_t> in(record);
  sorvel::SorvTlv_0x165 tlv;
  if (tlv.decode(in) != 0) return 1;
  auto it = tlv.picWordings().find("pic_reason");
  std::printf("%s\n", it == tlv.picWordings().end() ? "" : it->second.c_str());
  return 0;
}

}  // namespace

KUILE_SECOND_APP_COMMAND("protocol-picture-wording", pictureWording);

}  // namespace kuile::second_app
