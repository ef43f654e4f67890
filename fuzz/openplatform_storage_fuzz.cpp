// Cloud-storage replies: the ticket reply the upload and download objects take their storage
// server from, the ticket's check key (hexadecimal text), and the storage server's reply frames as
// an upload reads them one after another, each also read as a download's error head.
// Input: a first line "<file size> <check key hex>", a second line with the ticket reply, then the
// server's replies, each behind a 2-byte big-endian length. Nothing may crash; what goes to the
// storage server (refused here before it is sent) keeps the ticket's fields out of the address's
// structure and the header block; the plan's chunk stays inside the file, its round trips stay
// under its cap, and the frame for its chunk has the size its head declares.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "openplatform/DravoRequests.h"
#include "openplatform/DravoStorageFrame.h"
#include "openplatform/net/ReplyText.h"

namespace dravo = openplatform::dravo;

namespace {

uint32_t get32(std::span<const uint8_t> in, size_t at) {
  return (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) | in[at + 3];
}

// The frame for the plan's current chunk must carry it whole, behind a head that says so.
void checkFrame(const dravo::UploadPlan& plan, std::span<const uint8_t> checkKey) {
  static const std::vector<uint8_t> zeros(dravo::kChunkSize);
  static const std::vector<uint8_t> digest(dravo::kDigestSize, 0x5A);
  auto frame = dravo::buildUploadFrame(checkKey, digest, plan.fileSize(), plan.offset(),
                                       std::span<const uint8_t>(zeros).first(plan.length()));
  if (!frame || frame->size() != dravo::kFrameOverhead + plan.length() || get32(*frame, 0) != dravo::kMagic ||
      get32(*frame, 12) != plan.length() + 340) {
    std::abort();
  }
}

bool plainText(std::string_view text, std::string_view forbidden) {
  for (unsigned char c : text) {
    if (c < ' ' || c == 0x7F || forbidden.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// The request the object would send: to "<scheme>://<host>/ftn_handler..." with a host that cannot
// move the path or the user part, and headers that cannot break the header block.
void checkStorageRequest(const platform::HttpClientRequest& r) {
  const std::string_view url = r.url;
  const std::string_view scheme = "http://";
  const size_t path = url.find("/ftn_handler", scheme.size());
  if (url.substr(0, scheme.size()) != scheme || path == std::string_view::npos ||
      !plainText(url.substr(scheme.size(), path - scheme.size()), " /?#@\\") || !plainText(url.substr(path), " ?#\\")) {
    std::abort();
  }
  for (const auto& [k, v] : r.headers) {
    if (!plainText(k, ":") || !plainText(v, "")) std::abort();
  }
}

// Hands the ticket reply to an upload and a download object; both stop at their storage request.
void readTicket(std::span<const uint8_t> ticketText) {
  const openplatform::ParsedReply parsed = openplatform::parseReply(ticketText);
  if (!parsed.object || !parsed.object->isObject()) return;
  openplatform::APIResponse ticket;
  ticket.jsonResponse = *parsed.object;

  auto cb = std::make_shared<openplatform::VkpAPIRequestDelegate>();
  cb->cgiUploadRequestShouldBeginUploadingStorageRequest = [](openplatform::VkpAPIRequest&,
                                                              platform::HttpClientRequest& r) {
    checkStorageRequest(r);
    if (r.body.size() != dravo::kFrameOverhead + 100 || get32(r.body, 0) != dravo::kMagic) std::abort();
    return false;
  };
  cb->cgiDownloadRequestShouldBeginDownloadingStorageRequest = [](openplatform::VkpAPIRequest&,
                                                                  platform::HttpClientRequest& r) {
    checkStorageRequest(r);
    return false;
  };

  auto upload = std::make_shared<openplatform::Dravo_upload_photo_GET>();
  upload->setParam("param_sha", std::string("00112233445566778899aabbccddeeff00112233"));
  upload->setParamUploadData(openplatform::Bytes(100, 0x33));
  upload->callback = cb;
  if (!upload->tryLoad()) std::abort();
  upload->apiBaseDidResponse(nullptr, ticket);
  if (upload->state() != openplatform::VkpAPIRequest::Answered || upload->autoRequest()) std::abort();

  auto download = std::make_shared<openplatform::Dravo_download_photo_GET>();
  download->callback = cb;
  if (!download->tryLoad()) std::abort();
  download->apiBaseDidResponse(nullptr, ticket);
  if (download->state() != openplatform::VkpAPIRequest::Answered || download->autoRequest()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [head, more] = fuzz::splitLine(fuzz::textOf(data, size));
  const auto [ticketText, rest] = fuzz::splitLine(more);
  readTicket(fuzz::bytesOf(ticketText));
  const size_t space = head.find(' ');
  const std::string sizeText(head.substr(0, space));
  const auto checkKey = dravo::Vkp_NSDataFromHex16String(space == std::string_view::npos ? "" : head.substr(space + 1));
  if (checkKey && checkKey->size() * 2 > head.size()) std::abort();  // two digits a byte at the least

  char* end = nullptr;
  const unsigned long long fileSize = std::strtoull(sizeText.c_str(), &end, 10);
  auto plan = dravo::UploadPlan::forFile(fileSize);
  if (plan && (fileSize == 0 || fileSize > 0xFFFFFFFFull)) std::abort();
  if (plan && checkKey) checkFrame(*plan, *checkKey);

  const auto bytes = fuzz::bytesOf(rest);
  for (size_t at = 0; at + 2 <= bytes.size();) {
    const size_t n = std::min<size_t>((size_t{bytes[at]} << 8) | bytes[at + 1], bytes.size() - at - 2);
    const auto reply = bytes.subspan(at + 2, n);
    at += 2 + n;

    const auto code = dravo::downloadErrorCode(reply);
    if (code && reply.size() != dravo::kHeadSize) std::abort();
    const dravo::StorageReply parsed = dravo::parseStorageReply(reply);
    if (parsed.kind != dravo::StorageReply::Kind::Unreadable &&
        (reply.size() < dravo::kHeadSize || get32(reply, 0) != dravo::kMagic)) {
      std::abort();
    }
    if (!plan) continue;
    const auto step = plan->onReply(parsed);
    if (step.next != dravo::UploadPlan::Next::SendChunk) {
      plan.reset();  // the upload has ended, one way or the other
      continue;
    }
    if (plan->length() == 0 || plan->offset() >= plan->fileSize() ||
        uint64_t{plan->offset()} + plan->length() > plan->fileSize() || plan->length() > dravo::kChunkSize ||
        plan->roundTrips() > plan->maxRoundTrips()) {
      std::abort();
    }
    if (checkKey) checkFrame(*plan, *checkKey);
  }
  return 0;
}
