// Cloud-storage request objects end to end: the ticket from the open platform's stand-in, then the
// chunked upload and the cookie-checked download against the storage server's stand-in (which reads
// the frames with its own codec).
#include <gtest/gtest.h>

#include <algorithm>

#include "openplatform/DravoRequests.h"
#include "tests/openplatform/OpenPlatformE2E.h"
#include "tests/peers/StorageServerPeer.h"
#include "tests/support/openplatform/StorageFrameCodec.h"

namespace openplatform {
namespace {

using kuile::test::OpenPlatformPeer;
using kuile::test::StorageServerPeer;
using platform::MainQueue;
using namespace std::chrono_literals;
namespace storage = kuile::test::storage;

const std::string kSha = "00112233445566778899aabbccddeeff00112233";  // 20 bytes
const std::string kCsum = "0a ff 10";                                 // 3 bytes, zero-filled to 304

// Repeatable bytes from a linear congruential generator that wraps at 32 bits. The shift takes the
// upper half of the state because the low bits of such a generator repeat quickly. The first byte
// is 108: 7 * 1103515245 + 12345 wraps to 3429651764, whose upper half is 52332, and 52332 mod 256
// is 108. The seed is fixed, so a shorter file is a prefix of a longer one.
std::vector<uint8_t> fileOf(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 7;
  for (auto& b : out) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  return out;
}

class OpenPlatformStorageE2E : public e2e::StandInTest {
 protected:
  // The base set-up must come first, since signIn creates a session that relies on the fresh queue
  // and hosts. Only the API host is set here; the storage address reaches the library through the
  // tickets.
  void SetUp() override {
    StandInTest::SetUp();
    DravoSettings d;
    d.graphApiHost = api.host();
    DravoSettings::set(d);
    signIn();
    cb->cgiRequestDidResponse = [this](VkpAPIRequest&, const APIResponse& r) { replies.push_back(r); };
  }
  void resetGlobals() override { DravoSettings::resetForTesting(); }
  // Hides the base version to allow 30 seconds for the larger transfers. The qualified name is
  // needed because this declaration hides the two-argument one.
  bool waitFor(const std::function<bool()>& done) { return StandInTest::waitFor(done, 30s); }

  void ticketForUpload(const std::string& extra = "") {
    api.reply("/dravo/upload_photo", R"({"ret":0,"data":{"file_id":"F1","csum":")" + kCsum + R"(","host":")" +
                                         storageServer.hostWithPort() + R"(","port":80)" + extra + "}}");
  }
  // The param_ prefix is not sent: param_sha arrives at the API as sha. A test passes its own sha
  // to try a digest that cannot be used.
  std::shared_ptr<Dravo_upload_photo_GET> upload(const std::vector<uint8_t>& file, const std::string& sha = kSha) {
    auto r = std::make_shared<Dravo_upload_photo_GET>();
    r->setParam("param_sha", sha);
    r->setParam("param_size", std::to_string(file.size()));
    r->setParam("param_name", "a.jpg");
    r->setParamUploadData(file);
    return r;
  }
  // Sends and waits for the one reply.
  APIResponse run(const std::shared_ptr<VkpAPIRequest>& request) {
    // Replies pile up over a test, so the wait is for one more than there were before. The checks
    // use EXPECT because ASSERT cannot be used in a function that returns a value, and the guard
    // in the return keeps back() off an empty list when the first request gets no reply.
    const size_t before = replies.size();
    EXPECT_TRUE(session->sendAPIRequest(request, cb));
    EXPECT_TRUE(waitFor([&] { return replies.size() > before; }));
    return replies.empty() ? APIResponse{} : replies.back();
  }
  // The defaults match the file the tests serve as ENC1 behind the cookie sk=cv. Another
  // cookieValue gives a well-formed ticket that the storage server turns down.
  void ticketForDownload(const std::string& cookieValue = "cv") {
    api.reply("/dravo/download_photo",
              R"({"ret":0,"data":{"dl_svr_host":"127.0.0.1","dl_svr_port":)" + std::to_string(storageServer.port()) +
                  R"(,"dl_cookie_name":"sk","dl_cookie_value":")" + cookieValue + R"(","dl_encrypt_url":"ENC1"}})");
  }
  std::shared_ptr<Dravo_download_photo_GET> download() {
    auto r = std::make_shared<Dravo_download_photo_GET>();
    r->setParam("param_file_id", "F1");
    return r;
  }

  OpenPlatformPeer& api = peer;  // the open platform's stand-in, beside the storage server's
  StorageServerPeer storageServer;
  std::shared_ptr<VkpAPIRequestDelegate> cb = std::make_shared<VkpAPIRequestDelegate>();
  // In order of arrival and not cleared within a test.
  std::vector<APIResponse> replies;
};

TEST_F(OpenPlatformStorageE2E, UploadsInTwoChunksWithAResendAndDownloadsWithTheCookie) {
  const auto file = fileOf(1000000);
  ticketForUpload();
  storageServer.resendChunkAt(524288);
  auto up = upload(file);
  const APIResponse r = run(up);
  EXPECT_EQ(r.retCode, 0);
  EXPECT_EQ(r.detailRetCode, 0);
  // The ticket reply is chained under the final one.
  ASSERT_TRUE(r.jsonResponse && r.jsonResponse->find("jsonResponse"));
  EXPECT_EQ(*r.jsonResponse->find("jsonResponse")->find("data")->find("file_id")->asString(), "F1");

  auto first = api.calls("/dravo/upload_photo");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].method, "GET");
  EXPECT_EQ(first[0].queryValue("sha"), kSha);
  EXPECT_EQ(first[0].queryValue("size"), "1000000");
  EXPECT_EQ(first[0].queryValue("access_token"), "TOKEN1");

  const auto chunks = storageServer.chunks();
  ASSERT_EQ(chunks.size(), 3u);
  // A chunk holds at most 524288 bytes, so 1000000 bytes split into 524288 and 475712. The last
  // pair appears twice because the server asks for the chunk at 524288 again.
  const std::pair<uint32_t, uint32_t> expected[] = {{0, 524288}, {524288, 475712}, {524288, 475712}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].offset, expected[i].first) << i;
    EXPECT_EQ(chunks[i].length, expected[i].second) << i;
    EXPECT_EQ(chunks[i].fileSize, 1000000u);
  }
  EXPECT_FALSE(chunks[1].accepted);  // answered with a resend
  // The csum text is hex with spaces: its three bytes open the key and zeros fill the rest up to
  // 304.
  std::vector<uint8_t> key(304, 0);
  key[0] = 0x0A, key[1] = 0xFF, key[2] = 0x10;
  EXPECT_EQ(chunks[0].checkKey, key);
  // The 40 hex digits of kSha become 20 raw bytes, of which the last is 0x33.
  EXPECT_EQ(chunks[0].digest.size(), 20u);
  EXPECT_EQ(chunks[0].digest[19], 0x33);
  EXPECT_EQ(chunks[0].headers.at("user-agent"), "Vnq_JyF_IOS");
  EXPECT_EQ(chunks[0].headers.at("pragma"), "no-cache");
  // The chunk that was sent twice must not appear twice in the stored file.
  EXPECT_EQ(storageServer.file(), file);

  storageServer.serveFile("ENC1", "sk", "cv", file);
  ticketForDownload();
  const APIResponse d = run(download());
  EXPECT_EQ(d.detailRetCode, 0);
  ASSERT_TRUE(d.jsonResponse);
  const std::string& data = *d.jsonResponse->find("data")->asString();
  // The file comes back as raw bytes inside a JSON string and may contain zeros, so it is compared
  // by its full length and not as C text.
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), file);
  const auto requests = storageServer.requests();
  // The upload went to the same server earlier, so the download is the last entry.
  const auto& last = requests.back();
  EXPECT_EQ(last.path, "/ftn_handler/ENC1/");
  EXPECT_EQ(last.headers.at("cookie"), "sk=cv");
  EXPECT_EQ(last.headers.at("accept-encoding"), "gzip,deflate");
}

// Each part breaks one thing. A refusal by the storage server gives detail code 1, while a ticket
// that cannot be followed is handed back as the answer with detail code 0.
TEST_F(OpenPlatformStorageE2E, DownloadErrorsAreNotTheFile) {
  storageServer.serveFile("ENC1", "sk", "cv", fileOf(100));
  // Wrong cookie: the server's 16-byte error head.
  ticketForDownload("wrong");
  APIResponse r = run(download());
  EXPECT_EQ(r.detailRetCode, 1);
  // The code from the error head is passed on as ret, so a caller can tell why the server refused.
  EXPECT_EQ(jsonInteger(r.jsonResponse->find("ret")), StorageServerPeer::kBadCookieCode);
  // An error page with a body is not taken as the file.
  ticketForDownload();
  // The ticket carries the right cookie again, so the error page is the only thing wrong in this
  // step.
  storageServer.serveErrorPage(500);
  r = run(download());
  EXPECT_EQ(r.detailRetCode, 1);
  EXPECT_FALSE(r.jsonResponse->find("data"));
  // A ticket without its cookie: the ticket reply itself, nothing sent to the server.
  const size_t before = storageServer.requests().size();
  api.reply("/dravo/download_photo",
            R"({"ret":0,"data":{"dl_svr_host":"127.0.0.1","dl_svr_port":1,"dl_encrypt_url":"E"}})");
  r = run(download());
  EXPECT_EQ(r.detailRetCode, 0);
  // This data is the ticket's own object and not file content, as the unchanged request count
  // below confirms.
  EXPECT_TRUE(r.jsonResponse->find("data"));
  EXPECT_EQ(storageServer.requests().size(), before);
}

TEST_F(OpenPlatformStorageE2E, UploadFailures) {
  // One raw answer from the storage server and the detail code it must lead to: 1 when the server
  // reports an error in a well-formed reply, 7 when the reply cannot be used.
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    int32_t detail;
  };
  auto truncatedBody = storage::uploadReply(0, 10);
  truncatedBody.resize(truncatedBody.size() - 2);  // the declared body runs past the bytes
  // The bad offset is 5000 in a file of 3000 bytes, so following it would read beyond the data.
  // The 5 in the first row is the server's own error code, which must come back as ret.
  const Case cases[] = {
      {"server error", storage::uploadReply(0, std::nullopt, 5), 1},
      {"short head", {0xAB, 0xCD, 0x98}, 7},
      {"no magic", std::vector<uint8_t>(20, 0), 7},
      {"truncated body", truncatedBody, 7},
      {"offset past the file", storage::uploadReply(0, 5000), 7},
      {"unknown state", storage::uploadReply(9), 7},
  };
  ticketForUpload();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storageServer.replyNextWith(c.reply);
    const APIResponse r = run(upload(fileOf(3000)));
    // The API call itself worked in every row, so retCode stays 0 and the storage failure shows
    // only in detailRetCode.
    EXPECT_EQ(r.retCode, 0);
    EXPECT_EQ(r.detailRetCode, c.detail);
    if (c.detail == 1) {
      EXPECT_EQ(jsonInteger(r.jsonResponse->find("ret")), 5);
    }
  }
  // A server that asks for the same chunk for ever is cut off.
  storageServer.resendChunkAt(0, 1000);
  // The chunks of the earlier cases are still listed, so only the difference counts. The server
  // would ask 1000 times, and the library has to give up after at most 10 sends.
  const size_t before = storageServer.chunks().size();
  EXPECT_EQ(run(upload(fileOf(3000))).detailRetCode, 7);
  EXPECT_LE(storageServer.chunks().size() - before, 10u);
  // A count of zero replaces the 1000 resends asked for above, most of which the cut-off upload
  // leaves unused.
  storageServer.resendChunkAt(0, 0);

  // A digest of odd length: nothing goes to the server; the ticket reply is the answer.
  const size_t sent = storageServer.chunks().size();
  // Dropping the first digit leaves 39, which do not make whole bytes, so no digest can be built
  // for the frame.
  const APIResponse r = run(upload(fileOf(3000), kSha.substr(1)));
  EXPECT_EQ(r.detailRetCode, 0);
  EXPECT_EQ(*r.jsonResponse->find("data")->find("file_id")->asString(), "F1");
  EXPECT_EQ(storageServer.chunks().size(), sent);

  // A ticket host that would change the address is refused the same way.
  api.reply("/dravo/upload_photo", R"({"ret":0,"data":{"file_id":"F1","csum":"0a","host":")" +
                                       storageServer.hostWithPort() + R"(/x?","port":80}})");
  // The appended /x? would turn whatever the library adds after the host into part of a query. No
  // chunk may be sent, and the ticket reply is the answer.
  EXPECT_EQ(run(upload(fileOf(3000))).detailRetCode, 0);
  EXPECT_EQ(storageServer.chunks().size(), sent);
  // Looks at the default of a newly built settings object, not at the settings in force.
  EXPECT_EQ(DravoSettings{}.storageScheme, "http");
}

TEST_F(OpenPlatformStorageE2E, CancelMidUploadSendsNoFurtherChunk) {
  ticketForUpload();
  // Holding the first reply fixes the order: the cancel is certain to fall between the first chunk
  // and its answer. The file needs two chunks, so there is still one left that could be sent
  // wrongly.
  storageServer.holdReplies();
  auto up = upload(fileOf(1000000));
  // Sent directly and not through run, which would wait for a reply that must not come.
  ASSERT_TRUE(session->sendAPIRequest(up, cb));
  ASSERT_TRUE(waitFor([&] { return storageServer.chunks().size() == 1; }));
  up->cancel();
  storageServer.releaseReplies();  // the first chunk's reply ("send the next") arrives after the cancel
  // The predicate is never true, so this simply runs the queue for 600 ms. That gives a wrong
  // second chunk or a late callback time to show up before the checks.
  MainQueue::runUntil([] { return false; }, 600ms);
  EXPECT_EQ(storageServer.chunks().size(), 1u);
  EXPECT_TRUE(replies.empty());
}

TEST_F(OpenPlatformStorageE2E, OneStageClassesAndTheirAddresses) {
  api.reply("/dravo/query_all_record", R"({"ret":0,"records":[]})");
  auto all = std::make_shared<Dravo_query_all_record_GET>();
  // The path is the class name without its Dravo_ prefix and its method suffix, so
  // Dravo_query_all_record_GET calls /dravo/query_all_record.
  EXPECT_EQ(all->apiURL(), api.host() + "/dravo/query_all_record");
  EXPECT_EQ(run(all).detailRetCode, 0);
  api.reply("/dravo/create_record", R"({"ret":0})");
  auto create = std::make_shared<Dravo_create_record_POST>();
  create->setParam("param_key", "k");
  // A value given as bytes travels as a part of the POST body, named without the param_ prefix,
  // and must arrive unchanged.
  create->setParam("param_value", Bytes{1, 2, 3});
  EXPECT_EQ(run(create).detailRetCode, 0);
  auto calls = api.calls("/dravo/create_record");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  ASSERT_TRUE(calls[0].part("value"));
  EXPECT_EQ(calls[0].part("value")->body, std::string("\x01\x02\x03", 3));
  // Subclasses take their path from their own name.
  EXPECT_EQ(Dravo_get_photo_thumb_GET().apiURL(), api.host() + "/dravo/get_photo_thumb");
  EXPECT_EQ(Dravo_modify_record_POST().method(), "POST");
  EXPECT_EQ(Dravo_upload_music_GET().apiURL(), api.host() + "/dravo/upload_music");
}

}  // namespace
}  // namespace openplatform

namespace openplatform {
namespace {

// Every class of the registry, made by name, runs its own class's stages against the stand-ins:
// uploads send their file to the storage server, downloads fetch it, one-stage classes answer
// with the API reply, and classes without an endpoint are refused. The table is the registry.
TEST_F(OpenPlatformStorageE2E, EveryRegisteredClassMadeByNameRunsItsOwnStages) {
  // What a class must do when it is sent. Refused fails at the send, OneStage ends with the API
  // reply, and Upload and Download use that reply as a ticket for the storage server.
  enum Kind { Refused, OneStage, Upload, Download };
  struct Case {
    const char* name;
    Kind kind;
    const char* path;  // the API call's path, for the kinds that make one
    const char* method;
  };
  // A newly registered class needs a row here. Path and method stay empty for the refused ones
  // because the loop moves on before reading them.
  const Case cases[] = {
      {"VkpAPIRequest", Refused, "", ""},
      {"WeiBo_baseRequest", Refused, "", ""},
      {"WeiBo_add_t_POST", OneStage, "/t/add_t", "POST"},
      {"WeiBo_add_pic_t_POST", OneStage, "/t/add_pic_t", "POST"},
      {"VkpAddTopicDic", Refused, "", ""},
      {"VkpAddOneBlogDic", Refused, "", ""},
      {"VkpAddAlbumDic", Refused, "", ""},
      {"VkpUploadPicDic", Refused, "", ""},
      {"VkpAddShareDic", Refused, "", ""},
      {"VkpCheckPageFansDic", Refused, "", ""},
      {"VkpSetUserHeadpic", Refused, "", ""},
      {"VkpMatchNickTipsDic", Refused, "", ""},
      {"VkpGetIntimateFriendsDic", Refused, "", ""},
      {"VkpListPhotoDic", Refused, "", ""},
      {"VkpSendStoryDic", Refused, "", ""},
      {"Dravo_BaseRequest", Refused, "", ""},
      {"Dravo_upload_photo_GET", Upload, "/dravo/upload_photo", "GET"},
      {"Dravo_upload_video_GET", Upload, "/dravo/upload_video", "GET"},
      {"Dravo_upload_music_GET", Upload, "/dravo/upload_music", "GET"},
      {"Dravo_download_photo_GET", Download, "/dravo/download_photo", "GET"},
      {"Dravo_download_video_GET", Download, "/dravo/download_video", "GET"},
      {"Dravo_download_music_GET", Download, "/dravo/download_music", "GET"},
      {"Dravo_get_photo_thumb_GET", Download, "/dravo/get_photo_thumb", "GET"},
      {"Dravo_get_photo_list_GET", OneStage, "/dravo/get_photo_list", "GET"},
      {"Dravo_get_video_list_GET", OneStage, "/dravo/get_video_list", "GET"},
      {"Dravo_get_music_list_GET", OneStage, "/dravo/get_music_list", "GET"},
      {"Dravo_delete_photo_GET", OneStage, "/dravo/delete_photo", "GET"},
      {"Dravo_delete_video_GET", OneStage, "/dravo/delete_video", "GET"},
      {"Dravo_delete_music_GET", OneStage, "/dravo/delete_music", "GET"},
      {"Dravo_check_record_GET", OneStage, "/dravo/check_record", "GET"},
      {"Dravo_delete_record_GET", OneStage, "/dravo/delete_record", "GET"},
      {"Dravo_get_record_GET", OneStage, "/dravo/get_record", "GET"},
      {"Dravo_create_record_POST", OneStage, "/dravo/create_record", "POST"},
      {"Dravo_modify_record_POST", OneStage, "/dravo/modify_record", "POST"},
      {"Dravo_query_all_record_GET", OneStage, "/dravo/query_all_record", "GET"},
  };
  std::vector<std::string> tableNames, registered = VkpAPIClassRegistry::classNames();
  for (const auto& c : cases) tableNames.push_back(c.name);
  std::sort(tableNames.begin(), tableNames.end());
  std::sort(registered.begin(), registered.end());
  // Compares both ways: a registered class without a row fails, and so does a row without a class.
  // Both lists are sorted, so the order of registration does not matter.
  EXPECT_EQ(registered, tableNames);

  const auto file = fileOf(3000);
  // Served once for all the download rows, since each of their tickets names ENC1 and the same
  // cookie.
  storageServer.serveFile("ENC1", "sk", "cv", file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = VkpAPIRequest::make(c.name);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->className(), c.name);
    const size_t chunksBefore = storageServer.chunks().size();
    const size_t storageBefore = storageServer.requests().size();
    if (c.kind == Refused) {
      EXPECT_FALSE(session->sendAPIRequest(request, cb));
      continue;
    }
    if (c.kind == Upload) {
      // The cast succeeds only if the object made by name really derives from the photo upload,
      // which the video and music classes must do too. The request keeps ownership of it.
      auto* up = dynamic_cast<Dravo_upload_photo_GET*>(request.get());
      ASSERT_TRUE(up);
      api.reply(c.path, R"({"ret":0,"data":{"file_id":"F1","csum":")" + kCsum + R"(","host":")" +
                            storageServer.hostWithPort() + R"(","port":80}})");
      up->setParam("param_sha", kSha);
      up->setParamUploadData(file);
    } else if (c.kind == Download) {
      ASSERT_TRUE(dynamic_cast<Dravo_download_photo_GET*>(request.get()));
      api.reply(c.path, R"({"ret":0,"data":{"dl_svr_host":"127.0.0.1","dl_svr_port":)" +
                            std::to_string(storageServer.port()) +
                            R"(,"dl_cookie_name":"sk","dl_cookie_value":"cv","dl_encrypt_url":"ENC1"}})");
    } else {
      // The reply names the class, so an answer meant for another row cannot pass the check below.
      api.reply(c.path, R"({"ret":0,"answer":")" + std::string(c.name) + R"("})");
    }
    const APIResponse r = run(request);
    EXPECT_EQ(r.retCode, 0);
    EXPECT_EQ(r.detailRetCode, 0);
    const auto calls = api.calls(c.path);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.method);
    ASSERT_TRUE(r.jsonResponse);
    switch (c.kind) {
      case Upload:
        // 3000 bytes fit into a single chunk, so one upload adds exactly one.
        EXPECT_EQ(storageServer.chunks().size(), chunksBefore + 1);
        EXPECT_EQ(storageServer.file(), file);
        EXPECT_TRUE(r.jsonResponse->find("jsonResponse"));  // the ticket, chained under the outcome
        break;
      case Download: {
        const auto* data = r.jsonResponse->find("data");
        ASSERT_TRUE(data && data->asString());
        EXPECT_EQ(std::vector<uint8_t>(data->asString()->begin(), data->asString()->end()), file);
        EXPECT_EQ(storageServer.requests().size(), storageBefore + 1);
        break;
      }
      // Only OneStage gets here, as the refused rows have left the loop pass earlier. Such a class
      // must not touch the storage server at all.
      default:
        EXPECT_EQ(*r.jsonResponse->find("answer"), platform::Json(c.name));
        EXPECT_EQ(storageServer.requests().size(), storageBefore);
        break;
    }
  }
}

}  // namespace
}  // namespace openplatform
