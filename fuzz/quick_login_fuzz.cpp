// What another app hands the quick login: the parameters of an opened URL, the answer blob once the
// envelope is open, and a partner client's buffer. The first byte picks the reader; none may read
// outside its input, and what the blob reader gives stays inside the blob.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "login/core/SorvUserInfo.h"
#include "login/sdk/SorvQuickLogin.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using sorvel::SorvQuickLogin;
  const std::vector<uint8_t> rest(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      const std::string url(rest.begin(), rest.end());
      for (const auto& [k, v] : SorvQuickLogin::parseParameters(url))
        if (k.size() > url.size() || v.size() > url.size()) std::abort();
      break;
    }
    case 1: {
      SorvQuickLogin::Reader reader(rest);
      auto count = reader.count();
      if (!count) break;
      for (uint16_t i = 0; i < *count; ++i) {
        SorvQuickLogin::Account account;
        std::vector<uint8_t> guid;
        const auto item = reader.next(account, guid);
        if (item == SorvQuickLogin::Reader::Item::Bad) break;
        if (account.tgtgt.size() + account.tgtgtKey.size() + account.noPicSig.size() > rest.size()) std::abort();
        if (guid.size() > rest.size()) std::abort();
      }
      break;
    }
    default: {
      sorvel::SorvUserInfo info;
      const std::string text(rest.begin(), rest.end());
      (void)SorvQuickLogin::getQuickLoginBuffInfo(text, info);
      if (auto name = info.sNickName(); name && name->size() > SorvQuickLogin::kMaxPartnerBuffer) std::abort();
      break;
    }
  }
  return 0;
}
