#include "platform/net/HttpClient.h"

#include <asio.hpp>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/net/CurlSupport.h"

namespace platform {
namespace {

using curl_support::makeUrlError;

// The state of one exchange as libcurl's callbacks see it. Each runner reports the exchange its own
// way, through the hooks.
struct Transfer {
  const HttpClientRequest* request = nullptr;
  CURL* curl = nullptr;
  HttpHeaders headers;  // of the head being read
  bool headDelivered = false;
  std::size_t received = 0;
  bool tooLarge = false;
  int64_t uploaded = 0;

  virtual ~Transfer() = default;
  // The address the response heads name: the request's.
  virtual const Url& address() = 0;
  virtual void head(UrlResponse response) = 0;
  virtual void data(const uint8_t* bytes, std::size_t n) = 0;
  virtual void upload(int64_t sent, int64_t total) = 0;
  virtual bool cancelled() = 0;

 protected:
  Transfer() = default;
  Transfer(const Transfer&) = default;
  Transfer& operator=(const Transfer&) = default;
};

// The URL a response names when the request's own does not parse (it did, for libcurl to get there).
Url parsedOrPlaceholder(const std::string& url) {
  return Url::parse(url).value_or(Url::parse("http://invalid/").value());
}

size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(buffer, n);
  curl_support::takeHeaderLine(line, t->headers);
  if ((line == "\r\n" || line == "\n") && !t->headDelivered) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool followed = t->request->followRedirects && status >= 300 && status < 400 &&
                          curl_support::headerValue(t->headers, "Location") != nullptr;
    if (status >= 200 && !followed) {  // the final head: interim 1xx heads and followed redirects are skipped
      t->headDelivered = true;
      UrlResponse r(t->address());
      r.statusCode = static_cast<int>(status);
      if (const auto* cl = curl_support::headerValue(t->headers, "Content-Length")) {
        r.expectedContentLength = std::atoll(cl->c_str());
      }
      r.headers = std::move(t->headers);
      t->headers.clear();
      t->head(std::move(r));
    }
  }
  return n;
}

size_t onBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->received + n > t->request->maxBodyBytes) {
    t->tooLarge = true;
    return 0;  // libcurl stops with a write error
  }
  t->received += n;
  if (n > 0) t->data(reinterpret_cast<const uint8_t*>(buffer), n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow > t->uploaded) {
    t->uploaded = ulnow;
    t->upload(ulnow, static_cast<int64_t>(t->request->body.size()));
  }
  return t->cancelled() ? 1 : 0;
}

// What one transfer of a transfer thread (or of sendSynchronous) hands to its observer as it goes.
struct Sink {
  std::function<void(const UrlResponse&)> onHead;
  std::function<void(const uint8_t*, std::size_t)> onData;
  std::function<void(int64_t sent, int64_t total)> onUpload;
  std::function<bool()> cancelled;
};

struct SinkTransfer final : Transfer {
  Sink* sink = nullptr;
  std::optional<Url> url;  // parsed at the first head

  const Url& address() override {
    if (!url) url = parsedOrPlaceholder(request->url);
    return *url;
  }
  void head(UrlResponse response) override {
    if (sink->onHead) sink->onHead(response);
  }
  void data(const uint8_t* bytes, std::size_t n) override {
    if (sink->onData) sink->onData(bytes, n);
  }
  void upload(int64_t sent, int64_t total) override {
    if (sink->onUpload) sink->onUpload(sent, total);
  }
  bool cancelled() override { return sink->cancelled && sink->cancelled(); }
};

// The connections (and name look-ups) that exchanges asking for reuse leave open, shared by the
// transfer threads. Never released: a transfer may still hold it while the process ends.
CURLSH* connectionShare() {
  static CURLSH* share = [] {
    curl_support::initCurl();
    CURLSH* s = curl_share_init();
    if (!s) return s;
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    curl_share_setopt(
        s, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); });
    curl_share_setopt(
        s, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return s;
  }();
  return share;
}

// The request's scheme, when it is one we speak; the error otherwise.
std::optional<UrlError> schemeError(const HttpClientRequest& request) {
  const auto scheme = request.url.substr(0, request.url.find(':'));
  if (scheme != "http" && scheme != "https") {
    return makeUrlError(UrlError::UnsupportedUrl, "unsupported URL", request.url);
  }
  return std::nullopt;
}

// The whole-exchange time-out in milliseconds.
long timeoutMsOf(const HttpClientRequest& request) {
  const double seconds = request.timeoutSeconds > 0 ? std::min(request.timeoutSeconds, 86400.0) : 60.0;
  return std::max(1L, static_cast<long>(seconds * 1000));
}

// Sets every option of the exchange but its body on `transfer`, whose callbacks report to `user`.
// `pooled`: the handle runs in a multi handle that keeps its own connections, so reuse needs no
// shared cache.
void setUp(curl_support::EasyTransfer& transfer, const HttpClientRequest& request, Transfer* user, bool pooled) {
  // No "Expect: 100-continue" round: the server answers the whole body at once.
  transfer.addHeaderLine("Expect:");
  for (const auto& [k, v] : request.headers) transfer.addHeader(k, v);
  transfer.setCommonOptions(request.url, timeoutMsOf(request), onHeader, onBody, onProgress, user);
  // A proxy from the environment is honoured, except for this machine.
  curl_easy_setopt(transfer.handle(), CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  if (request.followRedirects) {
    curl_easy_setopt(transfer.handle(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(transfer.handle(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(transfer.handle(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (request.decodeContent) curl_easy_setopt(transfer.handle(), CURLOPT_ACCEPT_ENCODING, "");
  if (request.reuseConnection) {
    if (!pooled) {
      if (CURLSH* share = connectionShare()) curl_easy_setopt(transfer.handle(), CURLOPT_SHARE, share);
    }
  } else if (pooled) {
    curl_easy_setopt(transfer.handle(), CURLOPT_FORBID_REUSE, 1L);
  }
}

// The exchange's error, once libcurl has ended it with `code`.
std::optional<UrlError> outcome(CURLcode code, const Transfer& t, const std::string& url) {
  if (code != CURLE_OK) return curl_support::errorFor(code, t.tooLarge, url);
  if (!t.headDelivered) return makeUrlError(UrlError::BadServerResponse, "no response head", url);
  return std::nullopt;
}

// Runs one exchange on the calling thread; the error, when it failed.
std::optional<UrlError> perform(const HttpClientRequest& request, Sink& sink) {
  if (auto error = schemeError(request)) return error;
  curl_support::EasyTransfer transfer;
  if (!transfer.handle()) return makeUrlError(UrlError::Unknown, "could not start a transfer", request.url);
  SinkTransfer t;
  t.request = &request;
  t.curl = transfer.handle();
  t.sink = &sink;
  setUp(transfer, request, &t, false);
  transfer.setMethodAndBody(request.method, request.body);
  return outcome(transfer.perform(), t, request.url);
}

// Up to 16 exchanges at once; at exit, running ones are stopped through their progress check.
curl_support::TransferThreads& transferThreads() {
  static curl_support::TransferThreads threads(16);
  return threads;
}

}  // namespace

std::shared_ptr<HttpConnection> HttpClient::start(HttpClientRequest request, HttpClientEvents events,
                                                  std::shared_ptr<DispatchQueue> queue) {
  auto connection = std::make_shared<HttpConnection>();
  if (!queue) queue = DispatchQueue::main();
  auto shared = std::make_shared<HttpClientEvents>(std::move(events));
  // Events run in order on the queue and each checks the cancel mark when it runs there, so a cancel
  // made on that queue drops every later event. Events that come while earlier ones still wait
  // join them: a small response's head, body and end wake the queue once.
  struct Outbox {
    std::mutex mutex;
    std::vector<std::function<void()>> events;
  };
  auto outbox = std::make_shared<Outbox>();
  auto post = [queue, connection, outbox](std::function<void()> call) {
    {
      std::lock_guard lock(outbox->mutex);
      outbox->events.push_back(std::move(call));
      if (outbox->events.size() > 1) return;  // a drain is on its way
    }
    queue->async([queue, connection, outbox] {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lock(outbox->mutex);
        batch.swap(outbox->events);
      }
      for (auto& event : batch) {
        if (connection->isCancelled()) return;
        // One that throws fails as an item fails (logged), and the rest of the batch goes on.
        queue->runAsItem(event);
      }
    });
  };
  transferThreads().add([request = std::move(request), shared, post, connection] {
    Sink sink;
    sink.onHead = [&](const UrlResponse& head) {
      if (shared->didReceiveResponse) post([shared, head] { shared->didReceiveResponse(head); });
    };
    sink.onData = [&](const uint8_t* data, std::size_t n) {
      if (shared->didReceiveData) {
        post([shared, chunk = std::vector<uint8_t>(data, data + n)]() mutable {
          shared->didReceiveData(std::move(chunk));
        });
      }
    };
    int64_t reported = 0;
    sink.onUpload = [&](int64_t sent, int64_t total) {
      if (shared->didSendBodyData) {
        post([shared, delta = sent - reported, sent, total] { shared->didSendBodyData(delta, sent, total); });
      }
      reported = sent;
    };
    sink.cancelled = [&] { return connection->isCancelled() || transferThreads().stopping(); };
    auto error = perform(request, sink);
    if (connection->isCancelled()) return;
    if (error) {
      if (shared->didFailWithError) post([shared, e = *error] { shared->didFailWithError(e); });
    } else if (shared->didFinishLoading) {
      post([shared] { shared->didFinishLoading(); });
    }
  });
  return connection;
}

HttpClientResult HttpClient::sendSynchronous(const HttpClientRequest& request, std::function<bool()> cancelled) {
  HttpClientResult result;
  Sink sink;
  sink.cancelled = std::move(cancelled);
  sink.onHead = [&](const UrlResponse& head) { result.response = head; };
  sink.onData = [&](const uint8_t* data, std::size_t n) { result.data.insert(result.data.end(), data, data + n); };
  result.error = perform(request, sink);
  if (result.error) result.data.clear();
  return result;
}

// ----- Exchanges on a queue's own thread

namespace {

// An easy handle of a queue client and what its options were set for. They stay set between
// exchanges: one that asks for the same as the one before (the same address, method, headers,
// time-out and flags, as the packets of one sign-in do) sets only its body, and the response heads
// name the address parsed once.
struct KeptHandle {
  curl_support::EasyTransfer easy;
  bool configured = false;
  std::string url;
  std::string method;
  HttpHeaders headers;
  long timeoutMs = 0;
  bool followRedirects = false, decodeContent = false, reuseConnection = false;
  std::optional<Url> address;  // `url` parsed, at the first head

  bool fits(const HttpClientRequest& r, long ms) const {
    return configured && timeoutMs == ms && followRedirects == r.followRedirects && decodeContent == r.decodeContent &&
           reuseConnection == r.reuseConnection && url == r.url && method == r.method && headers == r.headers;
  }

  // Sets every option but the body for `r`, from the defaults.
  void configure(const HttpClientRequest& r, long ms, Transfer* user) {
    if (configured) easy.resetOptions();
    configured = false;
    setUp(easy, r, user, true);
    easy.applyHeaders();
    url = r.url;
    method = r.method;
    headers = r.headers;
    timeoutMs = ms;
    followRedirects = r.followRedirects;
    decodeContent = r.decodeContent;
    reuseConnection = r.reuseConnection;
    address.reset();
    configured = true;
  }

  // The exchange's own: where the callbacks report, and the body.
  void aim(Transfer* user, const HttpClientRequest& r) {
    CURL* h = easy.handle();
    curl_easy_setopt(h, CURLOPT_HEADERDATA, user);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, user);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, user);
    easy.setMethodAndBody(r.method, r.body);
  }
};

// The events of a queue client's exchange, gathered while libcurl runs and handed on after.
struct Finished {};
struct Upload {
  int64_t delta, sent, total;
};
using Event = std::variant<UrlResponse, std::vector<uint8_t>, Upload, Finished, UrlError>;

// A socket libcurl asked us to watch, and what for.
struct Watch {
  Watch(asio::io_context& io, curl_socket_t fd) : descriptor(io, fd), fd(fd) {}
  asio::posix::stream_descriptor descriptor;  // released, never closed: the socket is libcurl's
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false, writing = false;
};

bool readyNow(curl_socket_t fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

// One exchange of a queue client, on the queue only.
struct QueueTransfer final : Transfer, std::enable_shared_from_this<QueueTransfer> {
  HttpQueueClient::Impl* client = nullptr;
  HttpConnection connection;  // handed out aliasing the exchange
  HttpClientRequest own;
  std::shared_ptr<const HttpClientEvents> events;
  std::unique_ptr<KeptHandle> handle;  // while libcurl runs it
  std::vector<Event> pending;
  int64_t reported = 0;

  const Url& address() override {
    if (!handle->address) handle->address = parsedOrPlaceholder(handle->url);
    return *handle->address;
  }
  void head(UrlResponse response) override;
  void data(const uint8_t* bytes, std::size_t n) override;
  void upload(int64_t sent, int64_t total) override;
  bool cancelled() override { return connection.isCancelled(); }
};

}  // namespace

struct HttpQueueClient::Impl : std::enable_shared_from_this<HttpQueueClient::Impl> {
  // First member: the asio objects below go before the queue whose context they use.
  std::shared_ptr<DispatchQueue> queue;
  asio::io_context& io;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::vector<std::shared_ptr<QueueTransfer>> running;
  // Transfers with events gathered and not yet handed on, in the order they got them; `batch` is
  // the round being handed on.
  std::vector<std::shared_ptr<QueueTransfer>> ready, batch;
  bool delivering = false;
  bool deliveryPosted = false;
  // Handles of ended exchanges, kept for the next ones: a new handle costs more than the exchange.
  std::vector<std::unique_ptr<KeptHandle>> idle;
  static constexpr std::size_t kIdleHandles = 4;
  bool timerArmed = false;     // the timer waits for a deadline of libcurl's
  bool timeoutPosted = false;  // libcurl's "at once" is on its way
  // Inside a call into libcurl that the caller follows with a look at libcurl's timers anyway: its
  // "at once" is noted instead of posted.
  bool inCurl = false;
  bool timeoutDue = false;

  explicit Impl(std::shared_ptr<DispatchQueue> q) : queue(std::move(q)), io(queue->ioContext()), timer(io) {
    curl_support::initCurl();
    multi = curl_multi_init();
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // On the queue, or with it no longer running.
  ~Impl() {
    for (auto& transfer : running) {
      transfer->connection.cancel();
      curl_multi_remove_handle(multi, transfer->handle->easy.handle());
      transfer->handle.reset();
    }
    running.clear();
    for (auto& [fd, watch] : watches) release(*watch);
    watches.clear();
    idle.clear();
    // Closes the kept connections; libcurl may still report sockets, which no longer matter.
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    if (multi) curl_multi_cleanup(multi);
    asio::error_code ec;
    timer.cancel(ec);
  }

  static void release(Watch& watch) {
    asio::error_code ec;
    watch.descriptor.cancel(ec);
    (void)watch.descriptor.release();
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto at = self->watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (at == self->watches.end()) return 0;
      release(*at->second);
      self->watches.erase(at);
      return 0;
    }
    if (at == self->watches.end()) at = self->watches.emplace(fd, std::make_shared<Watch>(self->io, fd)).first;
    at->second->want = what;
    self->arm(at->second);
    return 0;
  }

  // libcurl moves its deadline several times per exchange, and each move of the context's timer
  // is a system call that costs about as much as the exchange's own I/O. So the timer is only ever
  // moved earlier: firing early just makes libcurl look at its timers and name the next deadline,
  // and a deadline it drops (ms < 0) fires once for nothing. "At once" needs no timer at all, and
  // no turn of the queue when asked from inside a call that libcurl's timers follow anyway.
  static int onTimer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (ms < 0) return 0;
    if (ms == 0) {
      if (self->inCurl) {
        self->timeoutDue = true;
      } else {
        self->postTimeout();
      }
      return 0;
    }
    std::weak_ptr<Impl> weak = self->weak_from_this();
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (self->timerArmed && self->timer.expiry() <= when) return 0;
    self->timerArmed = true;
    self->timer.expires_at(when);
    self->timer.async_wait([weak](const asio::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        s->timerArmed = false;
        s->act(CURL_SOCKET_TIMEOUT, 0, true);
      }
    });
    return 0;
  }

  void postTimeout() {
    if (timeoutPosted) return;
    timeoutPosted = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->async([weak] {
      if (auto s = weak.lock()) {
        s->timeoutPosted = false;
        s->act(CURL_SOCKET_TIMEOUT, 0, true);
      }
    });
  }

  // Lets libcurl work on `fd` (or its timers), then on its timers as often as it asked for them at
  // once from inside (a few rounds; more wait for the next turn).
  void actOnCurl(curl_socket_t fd, int mask) {
    int stillRunning = 0;
    inCurl = true;
    curl_multi_socket_action(multi, fd, mask, &stillRunning);
    for (int round = 0; timeoutDue && round < 4; ++round) {
      timeoutDue = false;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
    }
    inCurl = false;
    if (std::exchange(timeoutDue, false)) postTimeout();
  }

  // Waits for what libcurl wants of the socket. The context's watch is edge-triggered: bytes that
  // libcurl left unread make no new edge, so a socket ready already is acted on at the next turn.
  void arm(const std::shared_ptr<Watch>& watch) {
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<Watch> weakWatch = watch;
    auto wait = [&](bool read) {
      bool& busy = read ? watch->reading : watch->writing;
      if (busy || !(watch->want & (read ? CURL_POLL_IN : CURL_POLL_OUT))) return;
      busy = true;
      auto handler = [weak, weakWatch, read](const asio::error_code& ec) {
        auto s = weak.lock();
        auto w = weakWatch.lock();
        if (!s || !w) return;
        (read ? w->reading : w->writing) = false;
        if (ec) return;
        s->act(w->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT, true);
        if (auto still = weakWatch.lock()) s->arm(still);
      };
      if (readyNow(watch->fd, read ? POLLIN : POLLOUT)) {
        queue->async([handler] { handler(asio::error_code()); });
      } else {
        watch->descriptor.async_wait(
            read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write, handler);
      }
    };
    wait(true);
    wait(false);
  }

  // Lets libcurl work on `fd` (or its timers), then takes the exchanges it ended. `deliver`: hand
  // the events on now (from the queue's own turn); otherwise at the next turn.
  void act(curl_socket_t fd, int mask, bool deliver) {
    actOnCurl(fd, mask);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto at =
          std::find_if(running.begin(), running.end(), [&](const auto& t) { return t->handle->easy.handle() == easy; });
      if (at == running.end()) continue;
      auto transfer = std::move(*at);
      running.erase(at);
      auto error = outcome(code, *transfer, transfer->own.url);
      detach(*transfer);  // msg is no longer valid
      end(*transfer, std::move(error));
    }
    if (deliver) {
      handOn();
    } else {
      postHandOn();
    }
  }

  // Takes an exchange out of libcurl and keeps its handle, options and all, for a later one.
  void detach(QueueTransfer& transfer) {
    if (!transfer.handle) return;
    curl_multi_remove_handle(multi, transfer.handle->easy.handle());
    if (idle.size() < kIdleHandles) idle.push_back(std::move(transfer.handle));
    transfer.handle.reset();
  }

  // A kept handle, one set up for `r` when there is one; a new one otherwise.
  std::unique_ptr<KeptHandle> takeIdle(const HttpClientRequest& r, long ms) {
    if (idle.empty()) return std::make_unique<KeptHandle>();
    auto pick = std::prev(idle.end());
    for (auto at = idle.begin(); at != idle.end(); ++at) {
      if ((*at)->fits(r, ms)) pick = at;
    }
    auto handle = std::move(*pick);
    idle.erase(pick);
    return handle;
  }

  void gather(QueueTransfer& transfer, Event event) {
    if (transfer.pending.empty()) ready.push_back(transfer.shared_from_this());
    transfer.pending.push_back(std::move(event));
  }

  void end(QueueTransfer& transfer, std::optional<UrlError> error) {
    if (error) {
      if (transfer.events->didFailWithError) gather(transfer, std::move(*error));
    } else if (transfer.events->didFinishLoading) {
      gather(transfer, Finished{});
    }
  }

  void postHandOn() {
    if (ready.empty() || deliveryPosted || delivering) return;
    deliveryPosted = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->async([weak] {
      if (auto s = weak.lock()) {
        s->deliveryPosted = false;
        s->handOn();
      }
    });
  }

  static void deliver(const HttpClientEvents& events, Event& event) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, UrlResponse>) {
            events.didReceiveResponse(e);
          } else if constexpr (std::is_same_v<E, std::vector<uint8_t>>) {
            events.didReceiveData(std::move(e));
          } else if constexpr (std::is_same_v<E, Upload>) {
            events.didSendBodyData(e.delta, e.sent, e.total);
          } else if constexpr (std::is_same_v<E, Finished>) {
            events.didFinishLoading();
          } else {
            events.didFailWithError(e);
          }
        },
        event);
  }

  // Hands the gathered events on; an event may start exchanges, whose own events join the round.
  void handOn() {
    if (delivering) return;
    auto keep = shared_from_this();  // an event may drop the client
    delivering = true;
    while (!ready.empty()) {
      batch.swap(ready);
      for (auto& transfer : batch) {
        std::vector<Event> events;
        events.swap(transfer->pending);
        for (auto& event : events) {
          if (transfer->connection.isCancelled()) break;
          // One that throws fails as an item fails (logged), and the round goes on: the rest of
          // the exchange's events, and every later exchange, are still handed on.
          queue->runAsItem([&] { deliver(*transfer->events, event); });
        }
      }
      batch.clear();
    }
    delivering = false;
  }

  // Drops exchanges cancelled since the last turn, so their connections are free again.
  void sweep() {
    for (auto at = running.begin(); at != running.end();) {
      if ((*at)->connection.isCancelled()) {
        auto transfer = std::move(*at);
        at = running.erase(at);
        detach(*transfer);
      } else {
        ++at;
      }
    }
  }

  // On the queue: adds the exchange and lets libcurl start it.
  void add(const std::shared_ptr<QueueTransfer>& transfer) {
    sweep();
    if (transfer->connection.isCancelled()) return;
    auto fail = [&](UrlError error) {
      transfer->handle.reset();
      end(*transfer, std::move(error));
      postHandOn();
    };
    if (auto error = schemeError(transfer->own)) return fail(std::move(*error));
    const long ms = timeoutMsOf(transfer->own);
    transfer->handle = takeIdle(transfer->own, ms);
    CURL* easy = transfer->handle->easy.handle();
    if (!multi || !easy) return fail(makeUrlError(UrlError::Unknown, "could not start a transfer", transfer->own.url));
    transfer->client = this;
    transfer->request = &transfer->own;
    transfer->curl = easy;
    if (!transfer->handle->fits(transfer->own, ms)) transfer->handle->configure(transfer->own, ms, transfer.get());
    transfer->handle->aim(transfer.get(), transfer->own);
    // libcurl's "at once" for the new handle is the look at its timers that follows.
    inCurl = true;
    const CURLMcode added = curl_multi_add_handle(multi, easy);
    inCurl = false;
    timeoutDue = false;
    if (added != CURLM_OK)
      return fail(makeUrlError(UrlError::Unknown, "could not start a transfer", transfer->own.url));
    running.push_back(transfer);
    act(CURL_SOCKET_TIMEOUT, 0, false);
  }
};

void QueueTransfer::head(UrlResponse response) {
  if (events->didReceiveResponse) client->gather(*this, std::move(response));
}

void QueueTransfer::data(const uint8_t* bytes, std::size_t n) {
  if (!events->didReceiveData) return;
  // Pieces that come in one turn go on as one.
  if (!pending.empty()) {
    if (auto* last = std::get_if<std::vector<uint8_t>>(&pending.back())) {
      last->insert(last->end(), bytes, bytes + n);
      return;
    }
  }
  client->gather(*this, std::vector<uint8_t>(bytes, bytes + n));
}

void QueueTransfer::upload(int64_t sent, int64_t total) {
  if (events->didSendBodyData) client->gather(*this, Upload{sent - reported, sent, total});
  reported = sent;
}

HttpQueueClient::HttpQueueClient(std::shared_ptr<DispatchQueue> queue)
    : queue_(queue ? std::move(queue) : DispatchQueue::main()) {
  if (!queue_->isMain()) impl_ = std::make_shared<Impl>(queue_);
}

HttpQueueClient::~HttpQueueClient() {
  if (!impl_ || queue_->isCurrent()) return;
  // Torn down while the queue is held (its asio objects are used only there), and before this
  // returns, so no transfer outlives its owner; a queue that is going leaves it to its last turn.
  std::shared_ptr<Impl> impl = std::move(impl_);
  if (queue_->sync([&] { impl.reset(); }) == SyncResult::Ok) return;
  // The queue no longer takes syncs: nothing runs beside this.
  asio::io_context& io = impl->io;
  asio::post(io, [impl = std::move(impl)] {});
}

std::shared_ptr<HttpConnection> HttpQueueClient::start(HttpClientRequest request, HttpClientEvents events) {
  if (!impl_) return HttpClient::start(std::move(request), std::move(events), queue_);
  return start(std::move(request), std::make_shared<const HttpClientEvents>(std::move(events)));
}

std::shared_ptr<HttpConnection> HttpQueueClient::start(HttpClientRequest request,
                                                       std::shared_ptr<const HttpClientEvents> events) {
  if (!events) events = std::make_shared<const HttpClientEvents>();
  if (!impl_) return HttpClient::start(std::move(request), *events, queue_);
  auto transfer = std::make_shared<QueueTransfer>();
  transfer->own = std::move(request);
  transfer->events = std::move(events);
  transfer->pending.reserve(3);  // a head, its body, the end
  std::shared_ptr<HttpConnection> connection(transfer, &transfer->connection);
  if (queue_->isCurrent()) {
    impl_->add(transfer);
  } else {
    std::weak_ptr<Impl> weak = impl_;
    queue_->async([weak, transfer] {
      if (auto s = weak.lock()) s->add(transfer);
    });
  }
  return connection;
}

}  // namespace platform
