// Property-list and keyed-archive readers take files and pasteboards written by other apps.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"

namespace {
// Asks for one key through each of four decoders, so an archived object of this class drives them
// all with input-made values.
struct Any : platform::Archivable {
  std::string className() const override { return "Any"; }
  void encodeWithCoder(platform::KeyedArchiver&) const override {}
  bool initWithCoder(platform::KeyedUnarchiver& c) override {
    (void)c.decodeObject("a");
    (void)c.decodeInt32("i");
    (void)c.decodeDouble("d");
    (void)c.decodeString("s");
    // Succeeds whatever the four reads gave, so a missing or mistyped field does not reject the
    // object.
    return true;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // Whatever reads is written back in both formats, which runs the writers on input-shaped values
  // too.
  if (auto v = platform::readPropertyList(in)) {
    (void)platform::writePropertyList(*v, platform::PlistFormat::Binary);
    (void)platform::writePropertyList(*v, platform::PlistFormat::Xml);
  }
  (void)platform::KeyedUnarchiver::unarchivedObject(in, platform::ArchiveClassList().add<Any>("Any"));
  return 0;
}
