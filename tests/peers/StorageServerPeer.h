#pragma once
// A stand-in for the cloud-storage server on loopback, on the test-side frame codec: it reads
// upload frames at "/ftn_handler", keeps the chunks it accepted and reassembles the file, drives
// the client with the next offset (or a resend, a server error, a truncated reply, an offset the
// test chooses), and serves one file at "/ftn_handler/<encrypted path>/" to a request carrying the
// right cookie (a 16-byte error head otherwise), or an error page when told to.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/ScriptedHttpPeer.h"
#include "tests/support/openplatform/StorageFrameCodec.h"

namespace kuile::test {

class StorageServerPeer {
 public:
  StorageServerPeer();

  // "127.0.0.1:<port>": the host text a ticket hands out (the upload ignores the ticket's port).
  std::string hostWithPort() const;
  uint16_t port() const { return http_.port(); }

  // Upload behaviour, per chunk offset: answer state 2 (resend) this many times first.
  void resendChunkAt(uint32_t offset, int times = 1);
  // The next upload replies, instead of the normal one.
  void replyNextWith(std::vector<uint8_t> bytes);

  // Upload replies wait until released (at most 10 s), so a test can act while a chunk is in
  // flight: the chunk is recorded before its reply is held.
  void holdReplies();
  void releaseReplies();

  // The download: the file, its encrypted path and the cookie it wants.
  void serveFile(std::string encryptedPath, std::string cookieName, std::string cookieValue, std::vector<uint8_t> file);
  void serveErrorPage(int status);  // every download gets this status and an HTML page
  static constexpr uint32_t kBadCookieCode = 403;

  struct Chunk {
    uint32_t offset = 0, length = 0, fileSize = 0;
    std::vector<uint8_t> checkKey, digest;
    std::map<std::string, std::string> headers;
    bool accepted = false;
  };
  std::vector<Chunk> chunks() const;
  std::vector<uint8_t> file() const;  // the accepted chunks laid out at their offsets
  std::vector<HttpPeerRequest> requests() const { return http_.requests(); }

 private:
  HttpPeerReply handle(const HttpPeerRequest& request);
  HttpPeerReply upload(const HttpPeerRequest& request);    // with the lock held
  HttpPeerReply download(const HttpPeerRequest& request);  // with the lock held

  mutable std::mutex mutex_;
  std::map<uint32_t, int> resends_;
  std::vector<std::vector<uint8_t>> forced_;
  std::vector<Chunk> chunks_;
  std::vector<uint8_t> file_;
  std::vector<bool> have_;
  std::string encPath_, cookieName_, cookieValue_;
  std::vector<uint8_t> download_;
  std::optional<int> errorPage_;
  bool held_ = false;
  std::condition_variable released_;
  ScriptedHttpPeer http_;
};

}  // namespace kuile::test
