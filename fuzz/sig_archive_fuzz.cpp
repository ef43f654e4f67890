// The login library's archived classes: the sig file's plain archive (every user's tickets by
// uin), the extension copy (the same archive under "sorvelSig" in the group suite's property
// list), and the user records inside them. Archives are read with the library's own class list;
// what decodes must archive again and decode to the same users.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "fuzz/FuzzSupport.h"
#include "login/core/MemUserAppidSig.h"
#include "login/core/SorvelPlatformInfo.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"

namespace {

void exercise(const sorvel::SorvelPlatformInfo::SigDictionary& sigs) {
  platform::ArchivedObject::Dictionary root;
  for (const auto& [uin, user] : sigs) {
    if (!user) std::abort();
    user->printUserAndSig();
    const uint32_t top = user->topPriorityAppid();
    (void)user->sigByAppid(top, sorvel::kSorvJumpSigName);
    (void)user->openSigByAppid(top);
    (void)user->skeySigByDomain("example.com");
    std::vector<uint8_t> blob;
    (void)user->encodeUserJumpLoginBuff(top, std::nullopt, blob);
    root.emplace(uin, platform::ArchivedObject(user));
  }
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(std::move(root)));
  if (!again) {
    std::fprintf(stderr, "decoded users do not archive again: %s\n", again.error.c_str());
    std::abort();
  }
  auto back = sorvel::SorvelPlatformInfo::decodeSigArchive(*again);
  if (!back || back->size() != sigs.size()) std::abort();
  for (const auto& [uin, user] : sigs) {
    auto it = back->find(uin);
    if (it == back->end() || it->second->userUin() != user->userUin()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto sigs = sorvel::SorvelPlatformInfo::decodeSigArchive(in)) exercise(*sigs);
  // An archive whose root is one record rather than the dictionary of users.
  (void)platform::KeyedUnarchiver::unarchivedObject(in, sorvel::MemUserAppidSig::archiveClasses());
  // The extension copy: the group suite's file, its archive under "sorvelSig".
  if (auto suite = platform::readPropertyList(in)) {
    if (const auto* copy = suite->find(sorvel::SorvelPlatformInfo::kExtensionSigKey); copy && copy->data()) {
      if (auto sigs = sorvel::SorvelPlatformInfo::decodeSigArchive(*copy->data())) exercise(*sigs);
    }
  }
  return 0;
}
