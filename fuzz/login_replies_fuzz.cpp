// Replies of the login servers outside the login command itself. The first byte picks which; the
// rest is the reply:
//   0  a transfer reply once deciphered: head (code, sub-command, reserved bytes), then a refusal's
//      record list or the payload, which sub-commands 1 and 2 carry under the ticket key (the
//      harness's fixed key)
//   1  the server list a login reply hands over (records 0x173 and 0x140, each as a length and a
//      value), recorded in the lists, stored, and read back by a fresh list
//   2  the log server's HTTP answer to an error-log upload, served whole by a loopback peer
// None may crash or read past the reply.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "login/core/SorvCrypt.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvelPlatformInfo.h"
#include "login/protocol/SorvTransport.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/UploadLogFile.h"
#include "platform/log/SystemLog.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 16> kTicketKey{0x41, 0x31, 0x41, 0x31, 0x41, 0x31, 0x41, 0x31,
                                         0x41, 0x31, 0x41, 0x31, 0x41, 0x31, 0x41, 0x31};

void transferReply(std::span<const uint8_t> plain) {
  const auto head = sorvel::SorvTransport::readReplyHead(plain);
  if (!head) return;
  if (head->rest.data() < plain.data() || head->rest.data() + head->rest.size() > plain.data() + plain.size()) {
    std::abort();
  }
  if (head->code == sorvel::SorvTransport::kResultEcdhRefused) {
    const auto refusal = sorvel::SorvTransport::readRefusal(head->rest);
    if (refusal.backSig && refusal.backSig->size() > head->rest.size()) std::abort();
    return;
  }
  if (head->subCmd == 1 || head->subCmd == 2) {
    (void)sorvel::SorvelRuvoDecrypt(Bytes(head->rest.begin(), head->rest.end()), sorvel::SorvKey(kTicketKey));
  }
}

void serverList(std::span<const uint8_t> in) {
  sorvel::SorvTlv_0x173 next;
  sorvel::SorvTlv_0x140 login;
  const bool hasNext = next.decode(in) == 0;
  const bool hasLogin = login.decode(in) == 0;
  auto list = std::make_shared<sorvel::RemortServerList>();
  if (hasNext) {
    (void)list->setNextIP(std::string("127.0.0.1"), 8080, next.sHttpHost, next.wHttpPort, 1);
    (void)list->setNextIP(std::string("127.0.0.1"), 8000, next.sBinHost, next.wBinPort, 0);
  }
  if (hasLogin) (void)list->setNowIp(std::string("127.0.0.1"), 8000, login.sLoginHost, login.wLoginPort);
  // A fresh list reads what this one stored.
  sorvel::RemortServerList again;
  std::string host;
  uint16_t port = 0, timeout = 0;
  if (!again.getRemortHost(host, port, timeout)) return;
  for (int i = 0; i < 16 && again.getNextRemortHost(host, port, timeout); ++i) {
    if (host.empty()) std::abort();
  }
}

// A loopback peer that answers each request with the bytes it is given, whole, and closes.
class ReplyPeer {
 public:
  ReplyPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }
  uint16_t port() const { return port_; }
  void setReply(Bytes reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      readRequest(c);
      Bytes reply;
      {
        std::lock_guard lock(mutex_);
        reply = reply_;
      }
      for (size_t at = 0; at < reply.size();) {
        const ssize_t w = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }
  // The head and as much body as it declares.
  static void readRequest(int c) {
    std::string got;
    char buf[4096];
    size_t want = std::string::npos;
    while (got.size() < want) {
      const ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return;
      got.append(buf, static_cast<size_t>(r));
      const size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t length = 0;
      if (const size_t cl = got.find("Content-Length: "); cl != std::string::npos && cl < end) {
        length = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      }
      want = end + 4 + length;
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  Bytes reply_;
};

void logUploadReply(std::span<const uint8_t> reply) {
  static ReplyPeer peer;
  static const std::shared_ptr<sorvel::UploadLogFile> tool = [] {
    auto t = sorvel::UploadLogFile::init();
    auto request = t->urlRequest_();
    request.url = "http://127.0.0.1:" + std::to_string(peer.port()) + sorvel::UploadLogFile::kLogPath;
    request.timeoutSeconds = 5;
    t->setUrlRequest_(request);
    return t;
  }();
  peer.setReply(Bytes(reply.begin(), reply.end()));
  auto pkg = tool->makeLogPkg(sorvel::UploadLogFile::kTypeDayFile, fuzz::bytesOf("a day of log lines"), 10001, 16,
                              nullptr, 1388923200);
  if (!pkg) std::abort();
  struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    int answers = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  auto answered = [outcome] {
    std::lock_guard lock(outcome->m);
    ++outcome->answers;
    outcome->cv.notify_all();
  };
  tool->uploadLogPkg(std::move(*pkg), outcome, answered, answered);
  std::unique_lock lock(outcome->m);
  outcome->cv.wait(lock, [&] { return outcome->answers > 0; });
  if (outcome->answers != 1) std::abort();  // one outcome per upload
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::useTempHome();
  fuzz::refuseOutsideNetwork();
  fuzz::quietLoginLog();
  platform::setSystemLogSink([](std::string_view) {});
  sorvel::InitSorvelPlatformInfo();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: transferReply(rest); break;
    case 1: serverList(rest); break;
    default: logUploadReply(rest); break;
  }
  return 0;
}
