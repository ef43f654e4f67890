/*
 * Builds an enciphered log package and posts it in the background. makeLogPkg finishes the inner
 * layer before wrapping it in the outer one and only reads the settings and the ticket;
 * uploadLogPkg takes the finished bytes, so a caller builds first and then hands over. The request
 * is prepared at construction, and the upload job copies it and adds the body. The process-wide
 * queue is guarded by a mutex and made on demand.
 */
#include "login/transport/UploadLogFile.h"

#include <mutex>

#include "login/core/MemSig.h"
#include "login/core/SorvByteHelpers.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvLog.h"
#include "login/transport/SorvTransportSettings.h"

namespace sorvel {
namespace {

std::mutex& queueMutex() {
  static std::mutex m;
  return m;
}

// Never destroyed: destroying the queue at exit would wait for an upload in flight (up to its
// time-out) while the exit handlers take down what the upload's outcome still uses. The upload
// thread ends with the process; everything its work reaches outlives the exit handlers.
std::shared_ptr<platform::DispatchQueue>& queueSlot() {
  static auto* q = new std::shared_ptr<platform::DispatchQueue>;
  return *q;
}

// Appends the high byte first: 0x01020304 becomes 01 02 03 04.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

std::shared_ptr<UploadLogFile> UploadLogFile::init() { return std::make_shared<UploadLogFile>(Private{}); }

UploadLogFile::UploadLogFile(Private) {
  urlRequest.url = SorvTransportSettings::current().logServerBaseUrl + kLogPath;
  urlRequest.method = "POST";
  urlRequest.timeoutSeconds = kRequestTimeout;
}

std::shared_ptr<platform::DispatchQueue> UploadLogFile::uploadQueue() {
  std::lock_guard lock(queueMutex());
  if (!queueSlot()) queueSlot() = platform::DispatchQueue::create(kQueueLabel);
  return queueSlot();
}

void UploadLogFile::resetQueueForTesting() {
  std::shared_ptr<platform::DispatchQueue> old;
  {
    // The lock is released before the wait below. A running job that asked for uploadQueue would
    // otherwise block on the mutex while this call waited for that job.
    std::lock_guard lock(queueMutex());
    old.swap(queueSlot());
  }
  // What was posted to it runs first; dropping the queue would not wait for it.
  if (old) old->sync([] {});
}

std::optional<std::vector<uint8_t>> UploadLogFile::makeLogPkg(int32_t type, std::span<const uint8_t> data, uint32_t uin,
                                                              uint32_t appid, const std::shared_ptr<MemSig>& st,
                                                              uint32_t createTime) const {
  // The head is 4 bytes of magic, five 32-bit numbers, one type byte and eight zeros: 4 + 20 + 1 +
  // 8 = 33. The length field counts the head too, so 100 bytes of data give 133, and the sum has
  // to fit 32 bits.
  const std::size_t innerLength = kInnerHeadLength + data.size();
  if (innerLength > 0xFFFFFFFFu) return std::nullopt;
  std::vector<uint8_t> inner;
  inner.reserve(innerLength);
  inner.insert(inner.end(), kMagic.begin(), kMagic.end());
  putU32(inner, 0);
  putU32(inner, static_cast<uint32_t>(innerLength));
  putU32(inner, uin);
  putU32(inner, appid);
  putU32(inner, createTime);
  inner.push_back(static_cast<uint8_t>(type));
  inner.insert(inner.end(), 8, 0);
  inner.insert(inner.end(), data.begin(), data.end());

  std::array<uint8_t, 16> innerKey = SorvTransportSettings::current().logInnerKey;
  std::vector<uint8_t> ticket;
  if (st) {
    // Without a ticket the key from the settings stays and the ticket length is 0. A ticket must
    // bring a key of exactly 16 bytes, because it is copied into a 16-byte array; a missing sig
    // just gives length 0.
    if (!st->sigKey || st->sigKey->size() != 16) {
      SORV_LOG(1, "log package: ticket key of %zu bytes refused", st->sigKey ? st->sigKey->size() : 0);
      return std::nullopt;
    }
    std::copy(st->sigKey->begin(), st->sigKey->end(), innerKey.begin());
    if (st->sig) ticket = *st->sig;
    if (ticket.size() > 0xFFFF) return std::nullopt;
  }
  const auto innerCipher = SorvelRuvoEncrypt(inner, SorvKey(innerKey));

  std::vector<uint8_t> outer;
  outer.reserve(10 + ticket.size() + innerCipher.size());
  putU32(outer, uin);
  putU32(outer, appid);
  outer.push_back(static_cast<uint8_t>(ticket.size() >> 8));
  outer.push_back(static_cast<uint8_t>(ticket.size()));
  outer.insert(outer.end(), ticket.begin(), ticket.end());
  outer.insert(outer.end(), innerCipher.begin(), innerCipher.end());

  auto outerKey = SorvRandStr(16);
  if (!outerKey) {
    SORV_LOG(1, "log package: no random key");
    return std::nullopt;
  }
  const auto outerCipher = SorvelRuvoEncrypt(outer, SorvKey(outerKey->data(), 16));
  // The key's bytes move to the front of the package, so this has to come after their use as the
  // key above.
  std::vector<uint8_t> pkg = std::move(*outerKey);
  pkg.insert(pkg.end(), outerCipher.begin(), outerCipher.end());
  return pkg;
}

void UploadLogFile::uploadLogPkg(std::vector<uint8_t> pkg, std::shared_ptr<void> delegate,
                                 std::function<void()> succSel, std::function<void()> faildSel) {
  auto self = shared_from_this();
  uploadQueue()->async([self, pkg = std::move(pkg), delegate = std::move(delegate), succSel = std::move(succSel),
                        faildSel = std::move(faildSel)]() mutable {
    platform::HttpClientRequest request = self->urlRequest;
    // The body goes into a copy of the request, so urlRequest stays without this package. Since
    // the bytes are moved out of the job, it can run only once.
    request.body = std::move(pkg);
    const auto result = platform::HttpClient::sendSynchronous(request);
    // No response counts as status 0, which lies outside 200 to 299 and is therefore a failure.
    const int status = result.response ? result.response->statusCode : 0;
    const bool ok = !result.error && status >= 200 && status <= 299;
    if (ok) {
      SORV_LOG(3, "upload log succ, status %d", status);
    } else if (result.error) {
      SORV_LOG(1, "upload log failed: %d %s", result.error->code, result.error->localizedDescription.c_str());
    } else {
      SORV_LOG(1, "upload log failed, status %d", status);
    }
    if (!delegate) return;
    if (ok && succSel) succSel();
    if (!ok && faildSel) faildSel();
  });
}

}  // namespace sorvel
