// Keyed archives reach the messenger bridge and the social-space interface from pasteboards any app
// can write: every reader runs on the input, and whatever decodes is archived again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bridges/messenger/JyApiDatastore.h"
#include "bridges/messenger/JyApiObject.h"
#include "bridges/space/VornexApi.h"
#include "fuzz/FuzzSupport.h"
#include "platform/log/SystemLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::setSystemLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  const std::span<const uint8_t> bytes(data, size);
  if (auto m = jyapi::unarchiveMessage(bytes)) (void)jyapi::archive(m);
  if (auto o = jyapi::unarchiveObject(bytes)) (void)jyapi::archive(std::make_shared<jyapi::JyApiObjectCoderImpl>(o));
  if (auto a = jyapi::unarchiveAdItem(bytes)) (void)jyapi::archive(a);
  if (auto d = jyapi::unarchiveDictionary(bytes)) {
    if (auto c = jyapi::JyApiCommonContentObject::objectWithDictionary(*d)) (void)jyapi::archive(c->toDictionary());
  }
  if (auto list = jyapi::JyDataArray::read(bytes))
    for (const auto& e : list->array)
      if (e) (void)jyapi::JyPluginMetadata::read(*e);
  if (auto meta = jyapi::JyPluginMetadata::read(bytes)) (void)meta->description();
  if (auto o = vornexapi::VornexMessageParse::decode(bytes)) {
    (void)vornexapi::VornexMessagePack::messageVaild(o);
    (void)vornexapi::VornexMessagePack::dataWithVornexReqMessage(o);
  }
  return 0;
}
