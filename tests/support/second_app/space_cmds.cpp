// The social-space app, played by the second app, with its own archive classes written here from
// the wire format (class names, keys, root key "object"), not from the interface under test.
//   space-request <target-scheme> <plain|newer|forged> <timeout-ms>
//       registers "mmorvi" and "vornexapi.morvi.reqContent" for com.example.morvi, puts a request
//       (nPlatform 1, nSeq 77, one text item "hello space") on the general pasteboard under the MD5
//       of its bundle id and opens "<target-scheme>://kVornxReqContent/kVornexReqContent?...".
//       "newer" sends the item as a class this app's peer does not know (with known ancestors);
//       "forged" sends a root object of an unknown class with no known ancestor.
//       Then waits for a response URL (timeout 0: none expected) and prints
//       "nRetCode=<n> seq=<nSeq> platform=<nPlatform> items=<n> text=<first item's sText>"
//       and "type-cleared=<0|1>" for its own request type.
// Exit status: 0 done, 1 failed or timed out, 2 usage.

#include <cstdio>
#include <string>

#include "platform/crypto/SecureRandom.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/text/Hex.h"
#include "platform/urls/AppUrls.h"
#include "tests/support/second_app/Commands.h"

namespace kuile::second_app {
namespace {

constexpr const char* kSpaceBundle = "com.example.morvi";

struct TextItem : platform::Archivable {
  std::string name = "VornexTextMessageObjV1";
  std::vector<std::string> chain{"VornexBaseMessageObj"};
  std::string text;
  std::string className() const override { return name; }
  std::vector<std::string> superclassNames() const override { return chain; }
  void encodeWithCoder(platform::KeyedArchiver& c) const override {
    c.encodeInt(0, "nVersion");
    c.encodeObject(text, "sText");
  }
  bool initWithCoder(platform::KeyedUnarchiver& c) override {
    text = c.decodeString("sText").value_or("");
    return true;
  }
};

struct Request : platform::Archivable {
  std::string name = "VornexApiReq";
  int64_t platform = 1, seq = 77;
  std::vector<std::shared_ptr<platform::Archivable>> items;
  std::string className() const override { return name; }
  void encodeWithCoder(platform::KeyedArchiver& c) const override {
    c.encodeInt(1, "nMessageType");
    c.encodeInt(platform, "nPlatform");
    c.encodeInt(1, "nSdkVersion");
    c.encodeInt(seq, "nSeq");
    platform::ArchivedObject::Array a;
    for (const auto& i : items) a.emplace_back(i);
    c.encodeObject(std::move(a), "arrMessage");
    c.encodeObject(std::string("1101234567"), "sAppID");
  }
  bool initWithCoder(platform::KeyedUnarchiver& c) override {
    platform = c.decodeInt("nPlatform");
    seq = c.decodeInt("nSeq");
    if (auto a = c.decodeObject("arrMessage"); a && a->array())
      for (const auto& e : *a->array())
        if (e.object()) items.push_back(e.object());
    return true;
  }
};

struct Response : platform::Archivable {
  int64_t code = 0;
  std::shared_ptr<Request> req;
  std::string className() const override { return "VornexApiResp"; }
  void encodeWithCoder(platform::KeyedArchiver&) const override {}
  bool initWithCoder(platform::KeyedUnarchiver& c) override {
    code = c.decodeInt("nRetCode");
    req = c.decodeObjectOfClass<Request>("objReq");
    return true;
  }
};

std::string md5Hex(const std::string& s) {
  auto d = platform::md5(std::string_view(s));
  return platform::hexString(std::span<const uint8_t>(d.data(), d.size()));
}

int spaceRequest(const Args& args) {
  if (args.size() != 3) return 2;
  const auto timeout = millisecondsArg(args[2]);
  if (!timeout) return fail(2, "the timeout '" + args[2] + "' is not a number of milliseconds");
  if (!registerApp(kSpaceBundle, {"mmorvi", "vornexapi.morvi.reqContent"})) return 1;
  auto req = std::make_shared<Request>();
  auto item = std::make_shared<TextItem>();
  item->text = "hello space";
  if (args[1] == "newer") {
    item->name = "VornexTextMessageObjV2";
    item->chain = {"VornexTextMessageObjV1", "VornexBaseMessageObj"};
  }
  req->items.push_back(item);
  if (args[1] == "forged") req->name = "EvilClass";
  platform::KeyedArchiver a;
  a.encodeObject(req, "object");
  auto bytes = a.finishEncoding();
  if (!bytes) return 1;
  const std::string type = md5Hex(kSpaceBundle);
  auto general = platform::Pasteboard::generalPasteboard();
  if (!general->setData(*bytes, type)) return 1;
  auto url = platform::Url::parse(args[0] + "://kVornxReqContent/kVornexReqContent?kPastboardName=" + general->name() +
                                  "&kPastboardType=" + type);
  if (!url || !platform::AppUrls::openURL(*url, std::string(kSpaceBundle))) return 1;
  if (timeout->count() == 0) return 0;
  auto got = platform::AppUrls::waitForInbox(kSpaceBundle, *timeout);
  if (got.empty()) return 1;
  const std::string& u = got[0].url;
  std::printf("url %s from %s\n", u.c_str(), got[0].sourceApplication.value_or("-").c_str());
  const size_t at = u.find("kPastboardType=");
  if (u.rfind("vornexapi.morvi.reqcontent://kVornxReqContent/kVornexRespContent?", 0) != 0 &&
      u.rfind("vornexapi.morvi.reqContent://kVornxReqContent/kVornexRespContent?", 0) != 0)
    return 1;
  if (at == std::string::npos) return 1;
  const std::string respType = u.substr(at + 15, 32);
  auto data = general->dataForPasteboardType(respType);
  if (!data) return 1;
  platform::ArchiveClassList classes;
  classes.add<Response>("VornexApiResp");
  classes.add<Request>("VornexApiReq");
  classes.add<TextItem>("VornexTextMessageObjV1");
  platform::KeyedUnarchiver un(*data, classes);
  auto top = un.decodeTopLevelObject("object");
  auto resp = top ? top->objectAs<Response>() : nullptr;
  if (!resp || !resp->req) return 1;
  auto first = resp->req->items.empty() ? nullptr : std::dynamic_pointer_cast<TextItem>(resp->req->items[0]);
  std::printf("nRetCode=%lld seq=%lld platform=%lld items=%zu text=%s\n", static_cast<long long>(resp->code),
              static_cast<long long>(resp->req->seq), static_cast<long long>(resp->req->platform),
              resp->req->items.size(), first ? first->text.c_str() : "-");
  std::printf("type-cleared=%d\n", general->dataForPasteboardType(type) ? 0 : 1);
  return 0;
}

KUILE_SECOND_APP_COMMAND("space-request", spaceRequest);

}  // namespace
}  // namespace kuile::second_app
