// What registration reads from outside: the replies to its commands as the transfer carrier hands
// them over, e-mail addresses, and the activation link the app is opened with. The first byte picks
// the reader. For the account creation one mode takes the rest as the reply's plain part and
// enciphers it here under the command's key, so the items are reached. No read may pass the input,
// and what a reader keeps stays within it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "login/core/SorvCrypt.h"
#include "login/register/RegisterCmd_0x6.h"
#include "login/register/RegisterCmds.h"
#include "login/register/SorvRegisterSdk_v2.h"
#include "platform/dispatch/Dispatch.h"

namespace {

using Bytes = std::vector<uint8_t>;

class NoTransfer : public sorvel::RegisterTransfer {
 public:
  int32_t send(const Bytes&) override { return 18; }
  void reset() override {}
};

std::shared_ptr<sorvel::SorvRegisterSdk_v2> emailFlow;

void checkKept(const sorvel::RegisterCmd& cmd, std::size_t size) {
  const std::size_t texts = cmd.upSmsNo.value_or("").size() + cmd.upSmsMsg.value_or("").size() +
                            cmd.jumpUrl.value_or("").size() + cmd.noticeInfo.value_or("").size() +
                            cmd.returnInfo.value_or("").size();
  if (cmd.tokenData.size() + cmd.picData.size() + cmd.picSigData.size() + texts > size) std::abort();
}

template <class Cmd>
void readReply(const Bytes& reply) {
  Cmd cmd;
  std::span<const uint8_t> in(reply);
  const auto size = in.size();
  if (cmd.decode(in) == 0 && in.size() > size) std::abort();
  checkKept(cmd, reply.size());
}

// The rest as the plain part of an account creation's reply, under the key of its request.
void readCreationPlain(const Bytes& plain) {
  sorvel::RegisterCmd_0x6 cmd;
  Bytes request;
  if (cmd.encode(request) != 0) std::abort();
  const Bytes part(plain.begin(),
                   plain.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(plain.size(), 238)));
  const Bytes cipher = sorvel::SorvelRuvoEncrypt(part, sorvel::SorvKey(cmd.msgCodeMd5));
  Bytes reply = {0x02, 0, 0, 0, 1, 0, 6, 0, 0, static_cast<uint8_t>(cipher.size())};
  reply.insert(reply.end(), cipher.begin(), cipher.end());
  reply.insert(reply.end(), {0, 0, 0, 0x03});
  reply[1] = static_cast<uint8_t>(reply.size() >> 8);
  reply[2] = static_cast<uint8_t>(reply.size());
  std::span<const uint8_t> in(reply);
  (void)cmd.decode(in);
  if (cmd.freeSigData.size() + cmd.msgValidSig.size() + cmd.jumpEmailUrl.value_or("").size() > plain.size() + 5)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  fuzz::useTempHome();
  sorvel::SorvRegisterShared::setTransferMakerForTesting(
      [](std::weak_ptr<sorvel::SorvSdk_v2>, std::weak_ptr<sorvel::RegisterTransferSink>) {
        return std::make_shared<NoTransfer>();
      });
  emailFlow = sorvel::SorvRegisterSdk_v2::initWithRegSorvelSdk(nullptr, 86, 2, 1, {});
  // An e-mail registration whose account creation has been answered: links are checked in full.
  sorvel::SorvRegisterShared::with([](sorvel::SorvRegisterState& s) {
    auto creation = std::make_shared<sorvel::RegisterCmd_0x6>();
    creation->llUin = 700001;
    creation->userPwd = "pw";
    s.regNowCmd = creation;
    s.regType = 3;
    s.regAccount = "user@mail.com";
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Bytes rest(data + 1, data + size);
  const std::string text(rest.begin(), rest.end());
  switch (data[0] % 11) {
    case 0: readReply<sorvel::RegisterCmd_0x7>(rest); break;
    case 1: readReply<sorvel::RegisterCmd_0x1>(rest); break;
    case 2: readReply<sorvel::RegisterCmd_0xa>(rest); break;
    case 3: readReply<sorvel::RegisterCmd_0x2>(rest); break;
    case 4: readReply<sorvel::RegisterCmd_0x3>(rest); break;
    case 5: readReply<sorvel::RegisterCmd_0x4>(rest); break;
    case 6: readReply<sorvel::RegisterCmd_0x5>(rest); break;
    case 7: readReply<sorvel::RegisterCmd_0x6>(rest); break;
    case 8: readCreationPlain(rest); break;
    case 9: (void)sorvel::SorvRegisterSdk_v2::checkEmailFormat(text); break;
    default:
      (void)emailFlow->registerEmailHandleOpenURL(text);
      platform::MainQueue::runUntilIdle();
      break;
  }
  return 0;
}
