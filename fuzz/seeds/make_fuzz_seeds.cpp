// Writes the binary seed files of the fuzz corpus with the library's own writers, the way the
// tests make them: `make_fuzz_seeds <corpus folder>` (fuzz/corpus). Ciphers use a pinned pad and
// the device facts are fixed, so a second run writes the same bytes where the stores allow it.
// The text seeds (URLs, cookies, page messages, heads, configuration files) are kept by hand.

#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/AuthListCache.h"
#include "bridges/messenger/JyApiDatastore.h"
#include "bridges/messenger/JyApiObject.h"
#include "bridges/space/VornexApi.h"
#include "fuzz/FuzzSupport.h"
#include "login/core/Base64.h"
#include "login/core/MemSig.h"
#include "login/core/MemUserAppidSig.h"
#include "login/core/RsaDefaultKeyPair.h"
#include "login/core/RsaRaw.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvUserInfo.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/ProcessLogReport.h"
#include "login/sdk/FileProcessLogReport.h"
#include "login/sdk/SorvQuickLogin.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SorvTransportSettings.h"
#include "login/transport/TryServerSet.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/device/DeviceProfile.h"
#include "platform/image/Image.h"
#include "platform/keychain/Keychain.h"
#include "platform/net/UrlCache.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"
#include "platform/urls/AppUrls.h"
#include "push/YrkState.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Set once by main before any writer runs. Each target's folder is joined to it, so a writer
// called earlier would write relative to the working folder.
fs::path corpus;

// Each seed, built or copied, passes through here, so the printed lines list what a run wrote,
// with sizes that include any picking byte.
void put(const std::string& target, const std::string& name, std::span<const uint8_t> bytes) {
  fuzz::putFile(corpus / target / name, bytes);
  std::printf("%s/%s: %zu bytes\n", target.c_str(), name.c_str(), bytes.size());
}

// A copy of a file as a seed; `pick`, when given, is put before it (targets whose first byte picks
// the file).
void putFileCopy(const std::string& target, const std::string& name, const fs::path& from,
                 std::optional<uint8_t> pick = std::nullopt) {
  // A store that did not reach disk ends the run with status 1, so a corpus is not left with one
  // seed fewer and no sign of it.
  auto bytes = platform::readFile(from);
  if (!bytes) {
    std::fprintf(stderr, "missing %s\n", from.c_str());
    std::exit(1);
  }
  // The file's own bytes start at offset 1 after this; a harness strips the first byte before it
  // reads the rest.
  if (pick) bytes->insert(bytes->begin(), *pick);
  put(target, name, *bytes);
}

// Copies the characters without a terminator. A literal passed here is measured up to its first
// NUL, so binary data with zero bytes has to be built as Bytes instead.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A store write the seeds depend on: a seed made from a half-written store would mislead the fuzzer.
void need(bool written) {
  // The stores' setters report failure only by their result, so each call whose result matters is
  // wrapped in this.
  if (!written) {
    std::fprintf(stderr, "a store could not be written\n");
    std::exit(1);
  }
}

// Big-endian, and only the low 16 bits are kept: 10001 (0x2711) gives 27 11, while 70000 would
// give 11 70, which is 4464. Callers keep lengths and counts below 65536.
void putU16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// Big-endian, four bytes from the top down: 10001 gives 00 00 27 11.
void putU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Writes a two-byte length, then the bytes. An empty field is just 00 00, and the length does not
// count itself.
void putField(Bytes& out, std::span<const uint8_t> bytes) {
  putU16(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Builds a ticket whose content is one repeated byte, so tickets can be told apart in a dump by
// fill and length. The times are constants rather than the clock, which would change the archived
// bytes on each run.
std::shared_ptr<sorvel::MemSig> sig(const char* name, uint32_t appid, uint8_t fill, size_t length) {
  auto s = std::make_shared<sorvel::MemSig>();
  s->sigName = name;
  s->dwAppid = appid;
  s->sig = Bytes(length, fill);
  s->sigKey = Bytes(16, 0x42);
  s->dwSigTime = 1400000000;
  s->dwValidTime = 2592000;
  return s;
}

// A user as a login leaves one: a main ticket, an open ticket, a web ticket, a priority entry.
std::shared_ptr<sorvel::MemUserAppidSig> user(uint32_t uin, bool full) {
  // With `full` false the user gets only the name, account and main ticket, which gives the
  // archives an entry where the optional parts are unset.
  auto u = std::make_shared<sorvel::MemUserAppidSig>();
  u->setUserUin(uin);
  u->userInfo()->setSNickName(full ? "用户甲" : "user");
  u->userInfo()->setSUserMainAccount(std::to_string(uin));
  // The fill is the low byte of the uin, so the two users' main tickets differ: 10001 gives 0x11
  // and 20002 gives 0x22.
  u->setSig(sig("TGT", 16, static_cast<uint8_t>(uin), 24));
  if (full) {
    u->userInfo()->setSFaceUrl("https://face.example.com/1.png");
    u->userInfo()->setCAge(30);
    u->userInfo()->setWFaceId(7);
    u->setSig(sig("ST", 16, 0x11, 32));
    u->setOpenSig(sig("100273020", 100273020, 0x22, 16));
    u->setSKeySig(sig("example.com", 16, 0x33, 10));
    u->setPriority(1, 3600, 16);
  }
  return u;
}

// The root is a dictionary keyed by the uin in decimal, the same kind of key storedPlists uses for
// sigDictionary. Two users with one uin would collapse into the first, since emplace does not
// replace an entry.
Bytes sigArchive(const std::vector<std::shared_ptr<sorvel::MemUserAppidSig>>& users, platform::PlistFormat format) {
  platform::ArchivedObject::Dictionary root;
  for (const auto& u : users) root.emplace(std::to_string(u->userUin()), platform::ArchivedObject(u));
  return *platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(std::move(root)), format);
}

// The key the account-list harness deciphers ids with.
constexpr std::array<uint8_t, 16> kKey{0x6b, 0x65, 0x79, 0x2d, 0x6f, 0x66, 0x2d, 0x74,
                                       0x68, 0x65, 0x2d, 0x61, 0x70, 0x70, 0x2d, 0x31};

// Varies two things apart from each other: the encoding (binary or XML) and the root object
// (dictionary of users, a single user, or only its user info), so a reader meets roots it may not
// expect as well as the usual one.
void sigArchives() {
  const auto one = user(10001, true), two = user(20002, false);
  put("sig_archive", "sig_one_user.bplist", sigArchive({one}, platform::PlistFormat::Binary));
  put("sig_archive", "sig_two_users.bplist", sigArchive({one, two}, platform::PlistFormat::Binary));
  // This holds the sparse user 20002, not the full user of the binary seed with a similar name.
  put("sig_archive", "sig_one_user.xml", sigArchive({two}, platform::PlistFormat::Xml));
  put("sig_archive", "user_root.bplist",
      *platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(one)));
  put("sig_archive", "user_info_root.bplist",
      *platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(one->userInfo())));
  // The extension copy: the suite's file with the archive under "sorvelSig".
  platform::PlistValue::Dictionary suite{{sorvel::SorvelPlatformInfo::kExtensionSigKey,
                                          platform::PlistValue(sigArchive({one}, platform::PlistFormat::Binary))}};
  // The archive sits in the outer property list as a data value that is itself an encoded property
  // list, so a reader has to parse twice.
  put("sig_archive", "extension_suite.bplist",
      *platform::writePropertyList(platform::PlistValue(suite), platform::PlistFormat::Binary));
}

// A seed is the 16 key bytes followed directly by the cipher text, with no length between them.
// The harness can therefore split at a fixed offset, and a mutation can hit key or text
// separately.
void ciphers() {
  const Bytes plain = bytesOf("the login servers speak this cipher");
  Bytes seed(kKey.begin(), kKey.end());
  const auto cipher = sorvel::SorvelRuvoEncrypt(plain, sorvel::SorvKey(kKey));
  seed.insert(seed.end(), cipher.begin(), cipher.end());
  put("cipher", "key_and_text", seed);
  Bytes empty(kKey.begin(), kKey.end());
  // Zero plain bytes are enciphered too, which covers the shortest text the cipher can be given.
  const auto emptyCipher = sorvel::SorvelRuvoEncrypt(Bytes{}, sorvel::SorvKey(kKey));
  empty.insert(empty.end(), emptyCipher.begin(), emptyCipher.end());
  put("cipher", "key_and_empty_text", empty);
}

// The account list's plain text: u16 count, then face URL, nickname and enciphered id per entry.
void accountLists() {
  // The lambda takes the count from the entries themselves, so the header and the body agree in
  // each seed.
  auto list = [](const std::vector<std::tuple<std::string, std::string, uint32_t>>& entries) {
    Bytes text;
    putU16(text, entries.size());
    for (const auto& [face, nick, uin] : entries) {
      putField(text, bytesOf(face));
      putField(text, bytesOf(nick));
      // The id is little-endian, unlike the big-endian lengths around it: 10001 becomes 11 27 00
      // 00 before it is enciphered.
      const uint8_t id[4] = {static_cast<uint8_t>(uin), static_cast<uint8_t>(uin >> 8), static_cast<uint8_t>(uin >> 16),
                             static_cast<uint8_t>(uin >> 24)};
      putField(text, sorvel::SorvelRuvoEncrypt(id, sorvel::SorvKey(kKey)));
    }
    return text;
  };
  put("account_list", "empty", list({}));
  put("account_list", "one", list({{"https://face.example.com/1.png", "用户甲", 10001}}));
  // Covers an empty face URL and an id above the signed 32-bit range: 4000000000 is 0xEE6B2800,
  // which a reader using a signed integer would turn negative.
  put("account_list", "two", list({{"", "a", 10001}, {"http://f/2", "second user", 4000000000u}}));
}

// A ticket blob's plain text: uin, app id, name, key, ticket.
void ticketBlobs() {
  // The two numbers are fixed-width and the other three fields carry a length. The "tgt" seed is 4
  // + 4 + (2 + 3) + (2 + 16) + (2 + 24) = 57 bytes.
  auto blob = [](uint32_t uin, uint32_t appid, std::string_view name, size_t keyLength, size_t ticketLength) {
    Bytes text;
    putU32(text, uin);
    putU32(text, appid);
    putField(text, bytesOf(name));
    putField(text, Bytes(keyLength, 0x42));
    putField(text, Bytes(ticketLength, 0x5a));
    return text;
  };
  put("ticket_blob", "tgt", blob(10001, 16, "TGT", 16, 24));
  put("ticket_blob", "pwd_sig", blob(4000000000u, 1600000226, "A1", 16, 120));
  // With all three fields empty the blob is 14 bytes, the shortest this layout allows: two numbers
  // and three zero lengths.
  put("ticket_blob", "empty_fields", blob(1, 0, "", 0, 0));
}

// Lets the cache write its own entry file below the temporary home and copies that, so the seed
// follows the cache's disk format without this code knowing it.
void urlCacheEntry(const fs::path& root) {
  platform::UrlCache cache(0, 1u << 20, (root / "url-cache").string());
  platform::UrlRequest request(*platform::Url::parse("https://www.example.com/app/index.html"));
  platform::UrlResponse response(*request.url);
  response.statusCode = 200;
  response.mimeType = "text/html";
  response.textEncodingName = "utf-8";
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "max-age=60"}};
  // The time stamp is a constant, as the current time would make the entry differ from run to run.
  cache.storeCachedResponse(
      platform::CachedUrlResponse{response, bytesOf("<html>hi</html>"),
                                  std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))},
      request);
  // The copies share the one name "entry", so this relies on the folder holding a single file, the
  // response just stored.
  for (const auto& e : fs::directory_iterator(*cache.diskFolder())) putFileCopy("url_cache", "entry", e.path());
}

void dayFiles() {
  // Records as the log writes them: big-endian length, then the line compressed.
  Bytes day = bytesOf("1700000000\n");
  // Each line is compressed on its own, so each record is a complete zlib stream and can be
  // inflated without the one before it.
  for (const char* line : {"[2014-01-05 10:00:00.123][1a2b][SorvLog.cpp][42]login[     10001] start\n",
                           "[2014-01-05 10:00:01.456][1a2b][Adapter.cpp][7]send[     10001] 120 bytes\n"}) {
    // compressBound gives the worst case, which sizes the buffer. compress then overwrites `size`
    // with the real length, so the trim and the length bytes have to come after it.
    uLongf size = compressBound(std::strlen(line));
    Bytes record(4 + size);
    compress(record.data() + 4, &size, reinterpret_cast<const Bytef*>(line), std::strlen(line));
    record.resize(4 + size);
    // The length counts only the compressed bytes, not these four: a 75-byte stream is headed 00
    // 00 00 4B and takes 79 bytes in the file.
    record[0] = static_cast<uint8_t>(size >> 24);
    record[1] = static_cast<uint8_t>(size >> 16);
    record[2] = static_cast<uint8_t>(size >> 8);
    record[3] = static_cast<uint8_t>(size);
    day.insert(day.end(), record.begin(), record.end());
  }
  put("day_file", "two_records", day);
  // The first line is empty where the other seed has its stamp, and the two bytes after it are too
  // few for a record's four-byte length.
  put("day_file", "no_stamp", bytesOf("\nxy"));
}

// The shipped default pair in each form a key arrives in.
void rsaKeys() {
  // The seeds all hold the same key in different wrappings, so a difference in how they are read
  // comes from the encoding alone.
  const auto& pair = sorvel::RsaDefaultKeyPair::builtIn();
  put("rsa", "private_pkcs1.pem", bytesOf(pair.privateKeyPem));
  put("rsa", "public_spki.base64", bytesOf(pair.publicKeyBase64));
  put("rsa", "public_spki.der", *sorvel::Base64::dataWithBase64EncodedString(pair.publicKeyBase64));
  auto key = sorvel::rsa::fromPkcs1Pem(bytesOf(pair.privateKeyPem), true);
  // The flag chooses the public half, so the public PEM is derived from the private key just read
  // and the two are sure to match.
  const std::string pem = *sorvel::rsa::toPkcs1Pem(key.get(), false);
  put("rsa", "public_pkcs1.pem", bytesOf(pem));
  // The PEM's body alone: what a peer sends for the wrapper to put into a DER structure.
  const size_t begin = pem.find('\n') + 1, end = pem.find("-----END");
  // The slice runs from after the header line up to the end marker. Line breaks inside the body
  // stay in, so the base64 reader is given wrapped text.
  put("rsa", "public_pkcs1.base64", bytesOf(pem.substr(begin, end - begin)));
}

// The stores as the library and the app write them, through their own operations.
void storedPlists() {
  // Filled and installed before the stores below are opened, so that what they take from the
  // device is this fixed phone and not the machine running the tool.
  platform::DeviceOverrides o;
  o.machine = "iPhone5,2";
  o.systemName = "iPhone OS";
  o.systemVersion = "9.0";
  o.name = "seed phone";
  o.identifierForVendor = std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  o.hardwareAddress = platform::HardwareAddress{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  o.carrier.setAbsent();
  platform::Device::setOverridesForTesting(o);

  const fs::path conf = platform::AppFolders::library() / sorvel::SorvelPlatformInfo::kConfFolder;
  {
    sorvel::SorvelPlatformInfo info;
    info.sorvelPlatformDataInit();
    // Each blob has its own fill byte, so a value that turns up under the wrong key in the stored
    // file is easy to spot.
    const Bytes pwd(40, 0x50), noPic(40, 0x51), ksid(16, 0x4b), seed(16, 0x53);
    need(info.setSavePwdSigToConfig(pwd, std::span<const uint8_t>(noPic), 10001));
    need(info.setNameToConfig("somebody", 10001));
    need(info.setNoPwdFlagToConfig(0, "10001"));
    need(info.setSigVailidateTime({{0x40, 2592000}, {0x80, 86400}}));
    need(info.setKsidToConfig(ksid, "10001"));
    need(info.setSaveRandSeedToConfig(std::span<const uint8_t>(seed), 10001));
    need(info.resetLastLoginInfo());
    need(info.setLastLoginUserAccount("10001"));
    // The group id has to be set before the share is written, and it also appears in the suite's
    // path further down; changing one without the other makes that copy stop the run.
    info.setExtensionShareGroupsId("group.com.vornex.tolvadex");
    // Only fills the dictionary in memory; writeExtensionShareSig on the next line is what puts it
    // into the suite's file.
    info.sigDictionary()["10001"] = user(10001, true);
    need(info.writeExtensionShareSig());
  }
  // The stored_plists target's first byte picks the file: 0 and 1 the server lists, 2 the config,
  // 3 the user login info, 4 the auth list cache, 5 the suite.
  putFileCopy("stored_plists", "config.bplist", conf / sorvel::SorvelPlatformInfo::kConfigFileName, 2);
  putFileCopy("stored_plists", "user_login_info.bplist", conf / sorvel::SorvelPlatformInfo::kLoginInfoFileName, 3);
  putFileCopy("stored_plists", "suite.bplist",
              platform::AppFolders::shared() /
                  "AppGroups/group.com.vornex.tolvadex/Library/Preferences/group.com.vornex.tolvadex.plist",
              5);
  {
    sorvel::TryServerSet list;
    list.initIPListWithFileName(
        sorvel::RemortServerList::kFileFor3G, 0, 1, "", [] { return 0u; }, sorvel::SorvTransportSettings::builtIn());
    list.setNowIp("10.0.0.1", 8080, std::string("10.0.0.2"), 14000);
    // Copied while `list` is still alive because the path comes from the object. If the address
    // had not reached disk by now, the copy would end the run.
    putFileCopy("stored_plists", "server_list.xml", list.filePath, 0);
  }
  platform::ShareUserInfo share;
  share.nickname = "用户乙";
  AuthListCache::update(1, share);
  // The same object is reused, so the second entry differs from the first only in nickname and in
  // the number it is stored under.
  share.nickname = "second";
  AuthListCache::update(6, share);
  putFileCopy("stored_plists", "auth_list_cache.xml", AuthListCache::path(), 4);
}

}  // namespace

// Archives the messenger bridge and the social-space interface read from pasteboards.
void messengerArchives() {
  // Gives the unarchiver one seed per kind of root: a message, a coded object, a plain dictionary,
  // an array of registrations and a space response.
  auto text = jyapi::JyApiTextObject::objectWithText("hello");
  text->title = "t";
  put("messenger_archives", "message", *jyapi::archive(jyapi::JyApiMessage::messageWithObject(text)));
  auto news = jyapi::JyApiNewsObject::objectWithURL(platform::Url::parse("http://a.example/n"), "n", "d", Bytes{1, 2});
  put("messenger_archives", "object", *jyapi::archive(std::make_shared<jyapi::JyApiObjectCoderImpl>(news)));
  auto common = jyapi::JyApiCommonContentObject::objectWithLayoutType(1, std::vector<std::string>{"t"},
                                                                      std::vector<Bytes>{{1}}, Bytes{2});
  put("messenger_archives", "dictionary", *jyapi::archive(common->toDictionary()));
  auto meta = std::make_shared<jyapi::JyPluginMetadata>();
  meta->scheme = "JY00000001";
  meta->iconFiles["a.png"] = Bytes{1};
  jyapi::JyDataArray list;
  // The array holds the metadata already archived, not the object, so the registrations seed is an
  // archive inside an archive and is decoded in two steps.
  list.array.push_back(jyapi::archive(meta));
  put("messenger_archives", "registrations", *jyapi::archive(std::make_shared<jyapi::JyDataArray>(list)));
  auto req = std::make_shared<vornexapi::VornexApiReq>();
  req->nPlatform = 1;
  req->arrMessage.push_back(std::make_shared<vornexapi::VornexTextMessageObjV1>(std::string("hi")));
  req->arrMessage.push_back(vornexapi::VornexImageAndVideoMessageObjV1::withMessage(std::nullopt, std::string("v")));
  // The response is built from the request, so the two messages of different types have to be
  // added before this call.
  auto resp = vornexapi::VornexApiResp::respFromReq(req);
  put("messenger_archives", "space_response", *vornexapi::VornexMessagePack::dataWithVornexReqMessage(resp));
}

// A seed of a target whose first byte picks the reader.
void putPicked(const std::string& target, const std::string& name, uint8_t pick, std::span<const uint8_t> rest) {
  // The braces matter: they make a vector holding the one byte `pick`, while parentheses would
  // make `pick` zero bytes.
  Bytes seed{pick};
  seed.insert(seed.end(), rest.begin(), rest.end());
  put(target, name, seed);
}

void pictures() {
  const auto opaque = platform::Image::filled(24, 16, 200, 40, 40);
  // An alpha of 128 makes the picture half transparent. It is written only as PNG, since JPEG has
  // no alpha channel.
  const auto clear = platform::Image::filled(12, 12, 10, 20, 30, 128);
  put("images", "opaque.jpg", *opaque->jpegData(0.8));
  put("images", "opaque.png", *opaque->pngData());
  put("images", "alpha.png", *clear->pngData());
}

// The stores other processes share with the app, written by the code that writes them.
void localFiles() {
  {
    auto report = sorvel::FileProcessLogReport::init();
    auto record = std::make_shared<sorvel::ProcessLogRecord>();
    record->fields = {{"uin", "10001"}, {"appid", "16"}, {"result", "0"}};
    record->log = {{{"step", "connect"}, {"ms", "12"}}, {{"step", "reply"}, {"ms", "40"}}};
    report->addObject(record);
    report->writeTofile();
    // The file is read back only after writeTofile and flush; reading earlier could find it absent
    // or incomplete.
    report->flush();
    putPicked("local_files", "process_report", 0, *platform::readFile(report->filePath()));
  }
  (void)platform::AppUrls::registerSchemes("com.vornex.ruz", {"ruz", "sorvelmjy"});
  (void)platform::AppUrls::registerSchemes("com.vornex.tolvadex", {"vornex1101234567"});
  // Read after both registrations, so the table holds two apps, one with two schemes and one with
  // a single scheme.
  putPicked("local_files", "scheme_table", 1, *platform::readFile(platform::AppUrls::folder() / "Schemes"));
  (void)platform::AppUrls::openURL(*platform::Url::parse("vornex1101234567://auth?state=1"),
                                   std::string("com.vornex.ruz"));
  // The URL opened above uses the scheme registered for com.vornex.tolvadex, so its message is
  // looked for in that app's inbox. The registration has to come first, and an absent folder makes
  // the iterator throw. The shared seed name again assumes one message.
  for (const auto& e : fs::directory_iterator(platform::AppUrls::folder() / "Inbox" / "com.vornex.tolvadex")) {
    putPicked("local_files", "inbox_message", 2, *platform::readFile(e.path()));
  }
  // The entry uses the key constant of the store itself, so the seed stays findable if that
  // constant changes.
  platform::ArchivedObject::Dictionary token{
      {yrk::YrkStore::kTokenKey, platform::ArchivedObject(std::string("a1b2c3d4"))}};
  putPicked("local_files", "keychain_token", 3,
            *platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchivedObject(std::move(token))).value);
  putPicked("local_files", "pasteboard_mid", 4, bytesOf("0123456789abcdef"));
}

// A quick-login answer as a provider app seals it under the built-in key (quicktype 2).
void quickLoginAnswer() {
  // The block is a u16 count, then a u16 tag and a length-prefixed value per item: 2 + (2 + 2 +
  // 32) + (2 + 2 + 16) = 58 bytes. The leading 2 must be raised with any item added.
  Bytes block;
  putU16(block, 2);
  putU16(block, 0x106);
  putField(block, Bytes(32, 0x61));
  putU16(block, 0x10C);
  putField(block, Bytes(16, 0x62));
  const auto blob = sorvel::SorvQuickLogin::answerBlob(10001, 716027609, block, Bytes(16, 0x47));
  const auto data = sorvel::SorvQuickLogin::seal(blob, 2, "");
  // The quicktype in the URL repeats the 2 given to seal; the two have to agree for the data to be
  // opened the way it was sealed.
  const std::string url = "abc://localhost/path;action=1&result=0&quicktype=2&data=" + *data;
  putPicked("app_urls", "quick_login_answer", 2, bytesOf(url));
}

// Transfer replies once deciphered, server lists and log-server answers.
void loginReplies() {
  // The fifth byte is 2 and two filler bytes follow it before the payload; in the other two
  // transfer replies it is 0 and the body follows at once.
  Bytes ok{0, 0, 0, 0, 2, 0xEE, 0xEE};
  const Bytes payload = bytesOf("reply data");
  ok.insert(ok.end(), payload.begin(), payload.end());
  putPicked("login_replies", "transfer_ok", 0, ok);
  // A nonzero first byte marks the refusal, and the body is then a counted list of tagged fields
  // instead of a payload.
  Bytes refused{180, 0, 0, 0, 0};
  putU16(refused, 2);
  putU16(refused, 0x172);
  putField(refused, bytesOf("back-sig"));
  putU16(refused, 0x105);
  // The last field has a zero length, so the reply ends right after it and a reader must accept an
  // empty value at the very end of its input.
  putField(refused, Bytes{});
  putPicked("login_replies", "transfer_refused", 0, refused);
  const std::array<uint8_t, 16> ticketKey{0x41, 0x31, 0x41, 0x31, 0x41, 0x31, 0x41, 0x31,
                                          0x41, 0x31, 0x41, 0x31, 0x41, 0x31, 0x41, 0x31};
  // Here the second byte is 1 where the other replies have 0, and what follows the five head bytes
  // is enciphered under ticketKey.
  Bytes underTicket{0, 1, 0, 0, 0};
  const auto sealed = sorvel::SorvelRuvoEncrypt(payload, sorvel::SorvKey(ticketKey));
  underTicket.insert(underTicket.end(), sealed.begin(), sealed.end());
  putPicked("login_replies", "transfer_under_ticket", 0, underTicket);

  Bytes next{1, 2};  // 0x173: version, two entries (binary, HTTP)
  next.push_back(1);
  putField(next, bytesOf("10.1.2.3"));
  putU16(next, 8000);
  next.push_back(2);
  putField(next, bytesOf("login.example.com"));
  putU16(next, 80);
  Bytes login;  // 0x140: data version, host, port, no reserved bytes
  putU16(login, 1);
  putField(login, bytesOf("10.1.2.4"));
  putU16(login, 14000);
  putU16(login, 0);
  Bytes lists;
  // Each list gets its own length in front: 37 bytes for the first (00 25) and 16 for the second
  // (00 10). Their order tells them apart, as no tag is written.
  putField(lists, next);
  putField(lists, login);
  putPicked("login_replies", "server_lists", 1, lists);

  putPicked("login_replies", "log_ok", 2, bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  putPicked("login_replies", "log_refused", 2, bytesOf("HTTP/1.1 500 Server Error\r\nContent-Length: 0\r\n\r\n"));
  // The chunk size line says 2 for "ok" and the zero-size chunk ends the body, so the reader finds
  // the end without a Content-Length.
  putPicked("login_replies", "log_chunked", 2,
            bytesOf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
}

// Returns 2 for a wrong call; a store or copy that fails exits with 1 from its helper, so 0 means
// that the writers ran to the end.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  corpus = argv[1];
  fuzz::quietLoginLog();
  // Comes before the writers because the stores resolve their folders below the home; otherwise
  // they could write into the real one.
  const fs::path root = fuzz::useTempHome();
  // Pins the cipher's padding to 0x30, 0x31 and so on in place of its usual source. It is a named
  // object because the replacement lasts only as long as its scope, and writers down to the last
  // one encipher text.
  sorvel::ScopedRuvoPadSource pad([](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x30 + i);
  });
  sigArchives();
  ciphers();
  accountLists();
  ticketBlobs();
  urlCacheEntry(root);
  dayFiles();
  rsaKeys();
  // The device facts installed in here are not taken back, so the writers after it run with them
  // too.
  storedPlists();
  messengerArchives();
  pictures();
  localFiles();
  quickLoginAnswer();
  loginReplies();
  return 0;
}
