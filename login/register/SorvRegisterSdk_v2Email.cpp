// E-mail registration: the address check and the activation link's return to the app.

#include <algorithm>
#include <cctype>
#include <typeinfo>

#include "login/core/SorvLog.h"
#include "login/register/RegisterCmd_0x6.h"
#include "login/register/SorvRegisterSdk_v2.h"
#include "platform/device/BundleInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/net/Url.h"
#include "platform/text/Ascii.h"
#include "platform/text/Utf8.h"

namespace sorvel {

namespace {

constexpr std::size_t kMaxNumberDigits = 20;

bool allOf(std::string_view text, const char* extra) {
  return std::all_of(text.begin(), text.end(), [extra](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view(extra).find(c) != std::string_view::npos;
  });
}

bool isDecimal(std::string_view text) {
  return !text.empty() && text.size() <= kMaxNumberDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Links come back only through a scheme of this app: another app could open a foreign scheme's
// link, but the system hands this app only its own.
bool isOwnScheme(const std::string& scheme) {
  for (const auto& type : platform::Bundle::main().urlTypes) {
    for (const auto& own : type.schemes) {
      if (platform::lowercased(own) == scheme) return true;
    }
  }
  return false;
}

struct ActivationLink {
  std::optional<std::string> uin, email;
};

// "uin=" and "email=" of the query, percent-decoded; a later part of a kind replaces an earlier one.
ActivationLink readQuery(std::string_view query) {
  ActivationLink link;
  auto take = [](std::string_view value) -> std::optional<std::string> {
    auto text = platform::percentDecode(value);
    if (!text || !platform::isValidUtf8(*text)) return std::nullopt;
    return text;
  };
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view part = query.substr(0, end);
    if (part.starts_with("uin=")) link.uin = take(part.substr(4));
    if (part.starts_with("email=")) link.email = take(part.substr(6));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return link;
}

}  // namespace

bool SorvRegisterSdk_v2::checkEmailFormat(std::string_view text) {
  // [A-Z0-9a-z._%+-]+ @ [A-Za-z0-9.-]+ \. [A-Za-z]{2,4}, the whole text. Neither set holds "@",
  // and the ending holds no ".", so the split is at the one "@" and the last ".".
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos) return false;
  if (!allOf(text.substr(0, at), "._%+-")) return false;
  const std::string_view domain = text.substr(at + 1);
  const auto dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !allOf(domain.substr(0, dot), ".-")) return false;
  const std::string_view ending = domain.substr(dot + 1);
  return ending.size() >= 2 && ending.size() <= 4 &&
         std::all_of(ending.begin(), ending.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

bool SorvRegisterSdk_v2::registerEmailHandleOpenURL(const std::string& text) {
  const auto url = platform::Url::parse(text);
  if (!url || url->host() != kActivationHost) return false;
  if (!isOwnScheme(url->scheme())) {
    SORV_LOG(1, "activation link on a scheme that is not the app's: refused");
    return false;
  }
  const ActivationLink link = readQuery(url->query().value_or(""));
  if (!link.uin || !link.email) return false;

  std::optional<std::string> password;
  const bool accepted = SorvRegisterShared::with([&](const SorvRegisterState& s) {
    const RegisterCmd* current = s.regNowCmd.get();
    const auto* creation =
        current && typeid(*current) == typeid(RegisterCmd_0x6) ? static_cast<const RegisterCmd_0x6*>(current) : nullptr;
    // An account creation still out has no reply code yet.
    if (!creation || s.awaitingReply || creation->cReplayCode != 0) {
      SORV_LOG(1, "regNowCmd is not RegisterCmd_0x6 return NO");
      return false;
    }
    if (s.regType != 3) return false;
    // The link must be for the address being registered, and for the number the server gave it.
    if (platform::lowercased(*link.email) != platform::lowercased(s.regAccount) || !isDecimal(*link.uin) ||
        (creation->llUin != 0 && *link.uin != std::to_string(creation->llUin))) {
      SORV_LOG(1, "activation link for another account: refused");
      return false;
    }
    password = creation->userPwd;
    return true;
  });
  if (!accepted) return false;
  platform::MainQueue::queue()->async([d = delegate_, email = *link.email, uin = *link.uin, password] {
    if (auto p = d.lock()) p->regGetAcctount_secc(email, uin, password);
  });
  return true;
}

}  // namespace sorvel
