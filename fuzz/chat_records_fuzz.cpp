// Command records reach the chat bridge from a pasteboard any app can write: the content is read
// as a property list, each app's entry decoded as a record, every reader run, and whatever decodes
// encoded again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bridges/chat/AppCommunicateData.h"
#include "bridges/chat/LumoApiUtil.h"

namespace {

void exercise(const lumo::Dictionary& dict) {
  lumo::AppCommunicateData record(dict);
  if (auto it = dict.find("fileData"); it != dict.end() && it->second.data()) record.fileData = *it->second.data();
  (void)record.authRequest();
  (void)record.authResp();
  (void)record.textMessage();
  (void)record.mediaInternalMessage();
  if (auto m = record.mediaMessage()) {
    lumo::AppCommunicateData again;
    (void)again.MakeMediaMessage(m.get());
  }
  if (auto req = record.DataToReq()) {
    lumo::AppCommunicateData again;
    (void)again.ReqToData(*req, record.mediaInternalMessage().get());
  }
  if (auto resp = record.DataToResp()) {
    lumo::AppCommunicateData again;
    (void)again.RespToData(*resp);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto root = lumo::LumoApiUtil::propertyListFromData(std::span<const uint8_t>(data, size));
  if (!root || !root->dictionary()) return 0;
  exercise(*root->dictionary());
  for (const auto& [appId, entry] : *root->dictionary()) {
    if (entry.dictionary()) exercise(*entry.dictionary());
  }
  return 0;
}
