// Account-list and jump-login commands of the second app: another of the maker's apps on the
// device, using the login library on the shared account-list pasteboard.
//   acclist-read <guid-hex>                               prints "<nickname>|<face URL>|<id hex>" per entry
//   acclist-uins <guid-hex> <key-hex>                     prints "<uin>|<nickname>" per entry whose id deciphers
//   acclist-insert <guid-hex> <key-hex> <uin> <nickname> <face URL>
//                                                         puts the user into the list, prints the result code
//   jump-decode <key-hex> <buffer-hex>                    prints "<uin>|<appid>|<name>|<key hex>|<ticket hex>"
//   jump-encode <key-hex> <uin> <appid> <key hex> <ticket hex>
//                                                         prints the buffer of a "TGT" ticket as hex
// Exit status: 0 success, 1 no list on the pasteboard, 2 usage, 3 the list or buffer does not read
// or cannot be written.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvUserInfo.h"
#include "platform/pasteboard/Pasteboard.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

constexpr const char* kBoard = "com.vornex.sorvel.acclist";
constexpr const char* kType = "com.vornex.sorvel.acclist.data";

// A short-lived command: no diagnostic log, no console lines mixed into the answer.
void quiet() {
  sorvel::sorvel_innerlog_ctl = 0;
  sorvel::sorvel_login_level = 0;
}

bool hexArg(const std::string& text, std::vector<uint8_t>& out) {
  out = fromHex(text);
  return out.size() * 2 == text.size();
}

std::optional<uint32_t> u32Arg(const std::string& text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<std::vector<uint8_t>> currentList() {
  auto pb = platform::Pasteboard::pasteboardWithName(kBoard, false);
  return pb ? pb->dataForPasteboardType(kType) : std::nullopt;
}

int acclistRead(const Args& args) {
  quiet();
  std::vector<uint8_t> guid;
  if (args.size() != 1 || !hexArg(args[0], guid)) return 2;
  const auto blob = currentList();
  if (!blob) return 1;
  const auto users = sorvel::SorvUserInfo::readUserInfoListFromPasteboard(guid, *blob);
  if (!users) return 3;
  for (const auto& u : *users) {
    std::printf("%s|%s|%s\n", u->sNickName().value_or("").c_str(), u->sFaceUrl().value_or("").c_str(),
                toHex(u->quickLoginData().value_or(std::vector<uint8_t>{})).c_str());
  }
  return 0;
}

int acclistUins(const Args& args) {
  quiet();
  std::vector<uint8_t> guid, key;
  if (args.size() != 2 || !hexArg(args[0], guid) || !hexArg(args[1], key)) return 2;
  const auto blob = currentList();
  if (!blob) return 1;
  sorvel::SorvUserInfo::UserDict dict;
  if (sorvel::SorvUserInfo::_data2UserDict(*blob, guid, key, &dict) != 0) return 3;
  for (const auto& [uin, u] : dict) std::printf("%u|%s\n", uin, u->sNickName().value_or("").c_str());
  return 0;
}

int acclistInsert(const Args& args) {
  quiet();
  std::vector<uint8_t> guid, key;
  if (args.size() != 5 || !hexArg(args[0], guid) || !hexArg(args[1], key)) return 2;
  const auto uin = u32Arg(args[2]);
  if (!uin) return 2;
  sorvel::SorvUserInfo user;
  user.setDwUserUin(*uin);
  user.setSNickName(args[3]);
  user.setSFaceUrl(args[4]);

  auto pb = platform::Pasteboard::pasteboardWithName(kBoard, true);
  if (!pb || !pb->setPersistent(true)) return 3;
  const auto current = pb->dataForPasteboardType(kType);
  std::vector<uint8_t> next;
  const int32_t result = sorvel::SorvUserInfo::insertUserInfoToPasteboard(
      user, guid, key, current ? sorvel::SorvBytesArg(*current) : std::nullopt, next);
  std::printf("%d\n", result);
  if (result < 0) return 3;
  return pb->setData(next, kType) ? 0 : 3;
}

int jumpDecode(const Args& args) {
  quiet();
  std::vector<uint8_t> key, buffer;
  if (args.size() != 2 || !hexArg(args[0], key) || !hexArg(args[1], buffer)) return 2;
  sorvel::MemUserAppidSig store;
  sorvel::MemSig sig;
  if (store.decodeUserJumpLoginBuff(buffer, key, sig) != 0) return 3;
  std::printf("%u|%u|%s|%s|%s\n", store.userUin(), sig.dwAppid, sig.sigName.value_or("").c_str(),
              toHex(sig.sigKey.value_or(std::vector<uint8_t>{})).c_str(),
              toHex(sig.sig.value_or(std::vector<uint8_t>{})).c_str());
  return 0;
}

int jumpEncode(const Args& args) {
  quiet();
  std::vector<uint8_t> key;
  auto sig = std::make_shared<sorvel::MemSig>();
  sig->sigName = std::string(sorvel::kSorvJumpSigName);
  sig->sigKey.emplace();
  sig->sig.emplace();
  if (args.size() != 5 || !hexArg(args[0], key) || !hexArg(args[3], *sig->sigKey) || !hexArg(args[4], *sig->sig)) {
    return 2;
  }
  const auto uin = u32Arg(args[1]);
  const auto appid = u32Arg(args[2]);
  if (!uin || !appid) return 2;
  sig->dwAppid = *appid;
  sorvel::MemUserAppidSig store;
  store.setUserUin(*uin);
  store.setSig(sig);
  std::vector<uint8_t> buffer;
  if (!store.encodeUserJumpLoginBuff(*appid, key, buffer)) return 3;
  std::printf("%s\n", toHex(buffer).c_str());
  return 0;
}

}  // namespace

KUILE_SECOND_APP_COMMAND("acclist-read", acclistRead);
KUILE_SECOND_APP_COMMAND("acclist-uins", acclistUins);
KUILE_SECOND_APP_COMMAND("acclist-insert", acclistInsert);
KUILE_SECOND_APP_COMMAND("jump-decode", jumpDecode);
KUILE_SECOND_APP_COMMAND("jump-encode", jumpEncode);

}  // namespace kuile::second_app
