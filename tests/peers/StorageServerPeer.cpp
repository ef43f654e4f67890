/*
 * Answers a storage client's POSTs from the handler of an HTTP peer: "/ftn_handler" goes to the
 * upload side, other paths to the download side. An upload is laid into a buffer of the announced
 * size with one flag per byte, and the flags decide which offset the client is told to send next.
 * One mutex guards both what the test sets and what the handler records, so a test can change or
 * read either between requests.
 */
#include "tests/peers/StorageServerPeer.h"

#include <algorithm>

namespace kuile::test {

StorageServerPeer::StorageServerPeer() {
  // http_ is the last member, so it is destroyed first, while the mutex and the state this handler
  // reaches through `this` still exist.
  http_.setHandler([this](const HttpPeerRequest& r) { return handle(r); });
}

std::string StorageServerPeer::hostWithPort() const { return "127.0.0.1:" + std::to_string(port()); }

void StorageServerPeer::resendChunkAt(uint32_t offset, int times) {
  std::lock_guard lock(mutex_);
  resends_[offset] = times;
}

void StorageServerPeer::replyNextWith(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  forced_.push_back(std::move(bytes));
}

void StorageServerPeer::serveFile(std::string encryptedPath, std::string cookieName, std::string cookieValue,
                                  std::vector<uint8_t> file) {
  std::lock_guard lock(mutex_);
  encPath_ = std::move(encryptedPath);
  cookieName_ = std::move(cookieName);
  cookieValue_ = std::move(cookieValue);
  download_ = std::move(file);
}

void StorageServerPeer::holdReplies() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void StorageServerPeer::releaseReplies() {
  {
    // Changed under the lock, so a handler that has just tested the flag and is about to sleep
    // cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

void StorageServerPeer::serveErrorPage(int status) {
  std::lock_guard lock(mutex_);
  errorPage_ = status;
}

std::vector<StorageServerPeer::Chunk> StorageServerPeer::chunks() const {
  std::lock_guard lock(mutex_);
  return chunks_;
}

std::vector<uint8_t> StorageServerPeer::file() const {
  std::lock_guard lock(mutex_);
  return file_;
}

HttpPeerReply StorageServerPeer::handle(const HttpPeerRequest& request) {
  std::unique_lock lock(mutex_);
  if (request.method != "POST") return HttpPeerReply::answer(405);
  if (request.path == "/ftn_handler") {
    HttpPeerReply reply = upload(request);
    // The wait gives up the mutex while it sleeps, which lets chunks() and releaseReplies() in.
    // The reply is already made by then, so settings changed during the hold affect later frames.
    released_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
    return reply;
  }
  return download(request);
}

HttpPeerReply StorageServerPeer::upload(const HttpPeerRequest& request) {
  {
    std::string why;
    auto frame = storage::readUploadFrame(request.body, &why);
    if (!frame) return HttpPeerReply::answer(400, std::vector<uint8_t>(why.begin(), why.end()));
    Chunk seen{frame->offset,
               static_cast<uint32_t>(frame->chunk.size()),
               frame->fileSize,
               frame->checkKey,
               frame->digest,
               request.headers,
               false};
    // A forced reply comes before any resend, and uses up no resend count. The chunk is listed as
    // not accepted and its bytes are not stored.
    if (!forced_.empty()) {
      chunks_.push_back(std::move(seen));
      auto bytes = std::move(forced_.front());
      forced_.erase(forced_.begin());
      return HttpPeerReply::answer(200, std::move(bytes));
    }
    // Counted per offset: with 2 set for offset 0, the first two frames there get state 2 and the
    // third is stored.
    if (auto it = resends_.find(frame->offset); it != resends_.end() && it->second > 0) {
      --it->second;
      chunks_.push_back(std::move(seen));
      return HttpPeerReply::answer(200, storage::uploadReply(2));
    }
    if (file_.size() != frame->fileSize) {
      file_.assign(frame->fileSize, 0);
      have_.assign(frame->fileSize, false);
    }
    std::copy(frame->chunk.begin(), frame->chunk.end(), file_.begin() + frame->offset);
    std::fill(have_.begin() + frame->offset, have_.begin() + frame->offset + static_cast<long>(frame->chunk.size()),
              true);
    seen.accepted = true;
    chunks_.push_back(std::move(seen));
    // The first gap, not the end of this chunk: in a file of 10 bytes with 0-3 and 6-9 present,
    // the client is sent to offset 4. State 1 means no gap is left.
    const auto missing = std::find(have_.begin(), have_.end(), false);
    if (missing == have_.end()) return HttpPeerReply::answer(200, storage::uploadReply(1));
    return HttpPeerReply::answer(200, storage::uploadReply(0, static_cast<uint32_t>(missing - have_.begin())));
  }
}

HttpPeerReply StorageServerPeer::download(const HttpPeerRequest& request) {
  if (request.path.rfind("/ftn_handler/", 0) == 0) {
    if (errorPage_) {
      const std::string page = "<html><body>Internal error</body></html>";
      return HttpPeerReply::answer(*errorPage_, std::vector<uint8_t>(page.begin(), page.end()));
    }
    if (request.path != "/ftn_handler/" + encPath_ + "/") return HttpPeerReply::answer(404);
    auto cookie = request.headers.find("cookie");
    // The whole header must equal "name=value", so a second cookie beside the right one is
    // refused. The refusal keeps status 200: the client learns of it from the body.
    if (cookie == request.headers.end() || cookie->second != cookieName_ + "=" + cookieValue_) {
      return HttpPeerReply::answer(200, storage::errorHead(kBadCookieCode));
    }
    return HttpPeerReply::answer(200, download_);
  }
  return HttpPeerReply::answer(404);
}

}  // namespace kuile::test
