/*
 * Takes posted log packages, undoes their two layers of encryption and keeps the result for a test
 * to inspect. Each post to kPath goes through handle, which calls decode, stores the outcome and
 * picks the next scripted status; splitRecords then inflateRecord turn the payload into text
 * lines. mutex_ guards the keys, script and stored packages between the test and the handler, and
 * decode locks it itself, so handle must call decode before taking it.
 */
#include "tests/peers/LogServerPeer.h"

#include <zlib.h>

#include <thread>

#include "tests/support/login/RecordCodec.h"

namespace kuile::test {
namespace {

// The day-file records are short lines; a record that claims more is not ours.
constexpr std::size_t kMaxRecord = 1 << 20;

// Inflates in 4096-byte steps and succeeds only at a proper end of stream. A record cut short runs
// out of input, inflate reports Z_BUF_ERROR and the result is nullopt, not the part that was read.
std::optional<std::string> inflateRecord(const std::vector<uint8_t>& in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[4096];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > kMaxRecord) rc = Z_DATA_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

LogServerPeer::LogServerPeer(std::string address) : http_(std::move(address)) {
  const char key[] = "Hn4)bQ7=Ue2;Mr9/";
  for (std::size_t i = 0; i < 16; ++i) builtInKey_[i] = static_cast<uint8_t>(key[i]);
  http_.setHandler([this](const HttpPeerRequest& r) { return handle(r); });
}

std::string LogServerPeer::baseUrl() const {
  return "http://" + LoopbackAddress::inUrl(http_.address()) + ":" + std::to_string(http_.port());
}

void LogServerPeer::scriptStatus(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  statuses_ = std::move(statuses);
  // A new script starts from its first status, however many posts came before.
  next_ = 0;
}

void LogServerPeer::setAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void LogServerPeer::setBuiltInKey(const TeaKey& key) {
  std::lock_guard lock(mutex_);
  builtInKey_ = key;
}

void LogServerPeer::addTicketKey(std::vector<uint8_t> ticket, const TeaKey& key) {
  std::lock_guard lock(mutex_);
  ticketKeys_[std::move(ticket)] = key;
}

std::vector<LogPackageSeen> LogServerPeer::packages() const {
  std::lock_guard lock(mutex_);
  return packages_;
}

bool LogServerPeer::waitForPackages(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Counted before the clock is looked at, so even a zero timeout accepts packages that are
    // already there.
    if (packages().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::vector<std::string>> LogServerPeer::splitRecords(const std::vector<uint8_t>& data) {
  std::vector<std::string> lines;
  RecordReader r(data);
  while (r.left() > 0) {
    // Each record is a 32-bit length followed by that many compressed bytes. One bad record
    // discards the whole list, while empty data gives an empty list.
    auto len = r.u32();
    if (!len || *len > kMaxRecord) return std::nullopt;
    auto bytes = r.bytes(*len);
    if (!bytes) return std::nullopt;
    auto line = inflateRecord(*bytes);
    if (!line) return std::nullopt;
    lines.push_back(std::move(*line));
  }
  return lines;
}

LogPackageSeen LogServerPeer::decode(const std::vector<uint8_t>& body) const {
  LogPackageSeen seen;
  // The first 16 bytes are the key for everything after them. Each early return below hands back
  // what was filled in so far, with outerOk and innerOk showing how far decoding came.
  if (body.size() < 16) return seen;
  TeaKey outerKey;
  std::copy(body.begin(), body.begin() + 16, outerKey.begin());
  auto outer = teaChainDecrypt(std::span<const uint8_t>(body).subspan(16), outerKey);
  if (!outer) return seen;
  RecordReader r(*outer);
  auto uin = r.u32();
  auto appid = r.u32();
  auto ticketLength = r.u16();
  if (!uin || !appid || !ticketLength) return seen;
  auto ticket = r.bytes(*ticketLength);
  if (!ticket) return seen;
  // The inner cipher has no length of its own: it is whatever follows the ticket. With a 70-byte
  // ticket it starts at byte 80 (4 + 4 + 2 + 70).
  auto innerCipher = r.bytes(r.left());
  seen.outerOk = true;
  seen.uin = *uin;
  seen.appid = *appid;
  seen.ticket = *ticket;

  TeaKey innerKey;
  {
    // The key is copied out under the lock, so the decryption below runs without it. A ticket that
    // was never registered falls back to the built-in key.
    std::lock_guard lock(mutex_);
    auto it = ticketKeys_.find(seen.ticket);
    seen.builtInKey = it == ticketKeys_.end();
    innerKey = seen.builtInKey ? builtInKey_ : it->second;
  }
  auto inner = teaChainDecrypt(*innerCipher, innerKey);
  // The fixed head takes 33 bytes (six fields of 4, one of 1, one of 8), so this test is what lets
  // the reads below be dereferenced unchecked.
  if (!inner || inner->size() < 33) return seen;
  RecordReader h(*inner);
  const auto magic = h.bytes(4);
  const auto zero = h.u32();
  const auto length = h.u32();
  const auto innerUin = h.u32();
  const auto innerAppid = h.u32();
  const auto time = h.u32();
  const auto type = h.u8();
  const auto pad = h.bytes(8);
  const std::vector<uint8_t> kMagic{0x67, 0x89, 0x23, 0x45};
  seen.length = *length;
  seen.innerUin = *innerUin;
  seen.innerAppid = *innerAppid;
  seen.createTime = *time;
  seen.type = *type;
  seen.data.assign(inner->begin() + 33, inner->end());
  // The length field counts the head as well: 100 bytes of data must claim 133. The fields are
  // filled in before this check, so a test can see what a malformed package held.
  seen.innerOk = *magic == kMagic && *zero == 0 && *length == inner->size() && *pad == std::vector<uint8_t>(8, 0);
  if (seen.innerOk && seen.type == 1) {
    if (auto lines = splitRecords(seen.data)) {
      seen.recordsOk = true;
      seen.lines = std::move(*lines);
    }
  }
  return seen;
}

HttpPeerReply LogServerPeer::handle(const HttpPeerRequest& request) {
  // Such a request is not stored and uses up no scripted status.
  if (request.method != "POST" || request.path != kPath) return HttpPeerReply::answer(404);
  LogPackageSeen seen = decode(request.body);
  seen.path = request.path;
  seen.arrival = std::chrono::steady_clock::now();
  int status;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    // Stored even when decoding failed, and before the answer goes out, so a client that has its
    // answer finds the package already listed.
    packages_.push_back(std::move(seen));
    // The last status repeats: {500, 0, 200} answers 500, then silence, then 200 from there on. An
    // empty script means 200.
    status = statuses_.empty() ? 200 : statuses_[std::min(next_, statuses_.size() - 1)];
    ++next_;
    delay = delay_;
  }
  // A scripted 0 stands for no answer at all, and the delay is not applied to it.
  if (status == 0) return HttpPeerReply::silence();
  return HttpPeerReply::answer(status).after(delay);
}

}  // namespace kuile::test
