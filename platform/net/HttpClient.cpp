#include "platform/net/HttpClient.h"

#include <asio.hpp>

#include <poll.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/net/CurlSupport.h"

namespace platform {
namespace {

using curl_support::makeUrlError;

// What one transfer hands to its observer as it goes.
struct Sink {
  std::function<void(const UrlResponse&)> onHead;
  std::function<void(const uint8_t*, std::size_t)> onData;
  std::function<void(int64_t sent, int64_t total)> onUpload;
  std::function<bool()> cancelled;
};

struct Transfer {
  const HttpClientRequest* request;
  Sink* sink;
  std::optional<UrlResponse> response;
  HttpHeaders headers;
  int status = 0;
  bool headDelivered = false;
  std::size_t received = 0;
  bool tooLarge = false;
  CURL* curl = nullptr;
  int64_t uploaded = 0;
  std::optional<Url> url;  // parsed at the first head
};

size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(buffer, n);
  curl_support::takeHeaderLine(line, t->headers);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool followed = t->request->followRedirects && status >= 300 && status < 400 &&
                          findHeader(t->headers, "Location").has_value();
    if (status >= 200 && !followed) {  // the final head: interim 1xx heads and followed redirects are skipped
      if (!t->url) t->url = Url::parse(t->request->url).value_or(Url::parse("http://invalid/").value());
      UrlResponse r(*t->url);
      r.statusCode = static_cast<int>(status);
      r.headers = t->headers;
      if (auto cl = findHeader(r.headers, "Content-Length")) r.expectedContentLength = std::atoll(cl->c_str());
      t->response = r;
      t->status = r.statusCode;
      if (!t->headDelivered) {
        t->headDelivered = true;
        if (t->sink->onHead) t->sink->onHead(r);
      }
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
  if (t->sink->onData && n > 0) t->sink->onData(reinterpret_cast<const uint8_t*>(buffer), n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow > t->uploaded && t->sink->onUpload) {
    t->uploaded = ulnow;
    t->sink->onUpload(ulnow, static_cast<int64_t>(t->request->body.size()));
  }
  return t->sink->cancelled && t->sink->cancelled() ? 1 : 0;
}

// The connections (and name look-ups) that exchanges asking for reuse leave open, shared by the
// transfer threads. Never released: a transfer may still hold it while the process ends.
CURLSH* connectionShare() {
  static CURLSH* share = [] {
    curl_support::initCurl();
    CURLSH* s = curl_share_init();
    if (!s) return s;
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void*) {
      locks[data].lock();
    });
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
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

// Sets every option of the exchange on `transfer`, whose callbacks report to `t`. `pooled`: the
// handle runs in a multi handle that keeps its own connections, so reuse needs no shared cache.
void setUp(curl_support::EasyTransfer& transfer, const HttpClientRequest& request, Transfer& t, bool pooled) {
  // No "Expect: 100-continue" round: the server answers the whole body at once.
  transfer.addHeaderLine("Expect:");
  for (const auto& [k, v] : request.headers) transfer.addHeader(k, v);
  const double seconds = request.timeoutSeconds > 0 ? std::min(request.timeoutSeconds, 86400.0) : 60.0;
  const long timeoutMs = std::max(1L, static_cast<long>(seconds * 1000));
  transfer.setCommonOptions(request.url, timeoutMs, onHeader, onBody, onProgress, &t);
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
  transfer.setMethodAndBody(request.method, request.body);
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
  Transfer t{&request, &sink, std::nullopt, {}, 0, false, 0, false, transfer.handle(), 0, std::nullopt};
  setUp(transfer, request, t, false);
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
    queue->async([connection, outbox] {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lock(outbox->mutex);
        batch.swap(outbox->events);
      }
      for (auto& event : batch) {
        if (connection->isCancelled()) return;
        event();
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
        post([shared, chunk = std::vector<uint8_t>(data, data + n)]() mutable { shared->didReceiveData(std::move(chunk)); });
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

HttpClientResult HttpClient::sendSynchronous(const HttpClientRequest& request) {
  HttpClientResult result;
  Sink sink;
  sink.onHead = [&](const UrlResponse& head) { result.response = head; };
  sink.onData = [&](const uint8_t* data, std::size_t n) { result.data.insert(result.data.end(), data, data + n); };
  result.error = perform(request, sink);
  if (result.error) result.data.clear();
  return result;
}

// ----- Exchanges on a queue's own thread

namespace {

// One exchange of a queue client, on the queue only. Its events are gathered while libcurl runs and
// handed on once it has returned, so an event may start the next exchange.
struct QueueTransfer {
  std::shared_ptr<HttpConnection> connection;
  HttpClientRequest request;
  std::shared_ptr<HttpClientEvents> events;
  std::optional<curl_support::EasyTransfer> easy;  // made on the queue, from a kept handle when there is one
  Sink sink;
  Transfer t{};
  std::vector<std::function<void()>> pending;
  // The body piece last gathered while no other event followed it: later pieces join it.
  std::shared_ptr<std::vector<uint8_t>> lastData;
  int64_t reported = 0;
};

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

}  // namespace

struct HttpQueueClient::Impl : std::enable_shared_from_this<HttpQueueClient::Impl> {
  // First member: the asio objects below go before the queue whose context they use.
  std::shared_ptr<DispatchQueue> queue;
  asio::io_context& io;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::map<CURL*, std::shared_ptr<QueueTransfer>> running;
  // Transfers with events gathered and not yet handed on, in the order they got them.
  std::vector<std::shared_ptr<QueueTransfer>> ready;
  bool delivering = false;
  bool deliveryPosted = false;
  // Handles of ended exchanges, kept for the next ones: a new handle costs more than the exchange.
  std::vector<CURL*> idle;
  static constexpr std::size_t kIdleHandles = 4;
  bool timerArmed = false;     // the timer waits for a deadline of libcurl's
  bool timeoutPosted = false;  // libcurl's "at once" is on its way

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
    for (auto& [handle, transfer] : running) {
      transfer->connection->cancel();
      curl_multi_remove_handle(multi, handle);
    }
    running.clear();
    for (auto& [fd, watch] : watches) release(*watch);
    watches.clear();
    for (CURL* handle : idle) curl_easy_cleanup(handle);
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

  // A completion handler that runs `handler` as an item of the queue: the context's own handlers do
  // not hold the queue, so they could run beside a sync that took the queue before this client
  // existed; as items they wait for it. An item posted from the queue's thread wakes nobody.
  template <typename Handler>
  auto onQueue(Handler handler) {
    return [q = std::weak_ptr<DispatchQueue>(queue), handler = std::move(handler)](const asio::error_code& ec) {
      if (auto strong = q.lock()) strong->async([handler, ec] { handler(ec); });
    };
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
  // and a deadline it drops (ms < 0) fires once for nothing. "At once" needs no timer at all.
  static int onTimer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (ms < 0) return 0;
    std::weak_ptr<Impl> weak = self->weak_from_this();
    if (ms == 0) {
      if (!self->timeoutPosted) {
        self->timeoutPosted = true;
        self->queue->async([weak] {
          if (auto s = weak.lock()) {
            s->timeoutPosted = false;
            s->act(CURL_SOCKET_TIMEOUT, 0, true);
          }
        });
      }
      return 0;
    }
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (self->timerArmed && self->timer.expiry() <= when) return 0;
    self->timerArmed = true;
    self->timer.expires_at(when);
    self->timer.async_wait(self->onQueue([weak](const asio::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        s->timerArmed = false;
        s->act(CURL_SOCKET_TIMEOUT, 0, true);
      }
    }));
    return 0;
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
        watch->descriptor.async_wait(read ? asio::posix::stream_descriptor::wait_read
                                          : asio::posix::stream_descriptor::wait_write,
                                     onQueue(handler));
      }
    };
    wait(true);
    wait(false);
  }

  // Lets libcurl work on `fd` (or its timers), then takes the exchanges it ended. `deliver`: hand
  // the events on now (from the queue's own turn); otherwise at the next turn.
  void act(curl_socket_t fd, int mask, bool deliver) {
    int stillRunning = 0;
    curl_multi_socket_action(multi, fd, mask, &stillRunning);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto at = running.find(msg->easy_handle);
      if (at == running.end()) continue;
      auto transfer = at->second;
      const CURLcode code = msg->data.result;
      running.erase(at);
      auto error = outcome(code, transfer->t, transfer->request.url);
      detach(*transfer);  // msg is no longer valid
      end(transfer, std::move(error));
    }
    if (deliver) {
      handOn();
    } else {
      postHandOn();
    }
  }

  // Takes an exchange out of libcurl and keeps its handle for a later one.
  void detach(QueueTransfer& transfer) {
    curl_multi_remove_handle(multi, transfer.easy->handle());
    CURL* handle = transfer.easy->release();
    if (!handle) return;
    if (idle.size() < kIdleHandles) {
      idle.push_back(handle);
    } else {
      curl_easy_cleanup(handle);
    }
  }

  CURL* takeIdle() {
    if (idle.empty()) return nullptr;
    CURL* handle = idle.back();
    idle.pop_back();
    return handle;
  }

  void gather(const std::shared_ptr<QueueTransfer>& transfer, std::function<void()> event) {
    if (transfer->pending.empty()) ready.push_back(transfer);
    transfer->pending.push_back(std::move(event));
    transfer->lastData.reset();
  }

  void end(const std::shared_ptr<QueueTransfer>& transfer, std::optional<UrlError> error) {
    auto& events = transfer->events;
    if (error) {
      if (events->didFailWithError) gather(transfer, [events, e = *error] { events->didFailWithError(e); });
    } else if (events->didFinishLoading) {
      gather(transfer, [events] { events->didFinishLoading(); });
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

  // Hands the gathered events on; an event may start exchanges, whose own events join the round.
  void handOn() {
    if (delivering) return;
    auto keep = shared_from_this();  // an event may drop the client
    delivering = true;
    while (!ready.empty()) {
      auto batch = std::move(ready);
      ready.clear();
      for (auto& transfer : batch) {
        auto events = std::move(transfer->pending);
        transfer->pending.clear();
        transfer->lastData.reset();
        for (auto& event : events) {
          if (transfer->connection->isCancelled()) break;
          event();
        }
      }
    }
    delivering = false;
  }

  // Drops exchanges cancelled since the last turn, so their connections are free again.
  void sweep() {
    for (auto at = running.begin(); at != running.end();) {
      if (at->second->connection->isCancelled()) {
        auto transfer = at->second;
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
    if (transfer->connection->isCancelled()) return;
    transfer->easy.emplace(takeIdle());
    if (auto error = schemeError(transfer->request)) {
      end(transfer, error);
    } else if (!multi || !transfer->easy->handle()) {
      end(transfer, makeUrlError(UrlError::Unknown, "could not start a transfer", transfer->request.url));
    } else {
      wire(transfer);
      if (curl_multi_add_handle(multi, transfer->easy->handle()) != CURLM_OK) {
        end(transfer, makeUrlError(UrlError::Unknown, "could not start a transfer", transfer->request.url));
      } else {
        running.emplace(transfer->easy->handle(), transfer);
        act(CURL_SOCKET_TIMEOUT, 0, false);
        return;
      }
    }
    postHandOn();
  }

  void wire(const std::shared_ptr<QueueTransfer>& transfer) {
    QueueTransfer* raw = transfer.get();  // the sink lives in the transfer it reports to
    auto& events = transfer->events;
    raw->sink.onHead = [this, raw, events](const UrlResponse& head) {
      if (events->didReceiveResponse) gather(shared(raw), [events, head] { events->didReceiveResponse(head); });
    };
    raw->sink.onData = [this, raw, events](const uint8_t* data, std::size_t n) {
      if (!events->didReceiveData) return;
      // Pieces that come in one turn go on as one.
      if (raw->lastData) {
        raw->lastData->insert(raw->lastData->end(), data, data + n);
        return;
      }
      auto chunk = std::make_shared<std::vector<uint8_t>>(data, data + n);
      gather(shared(raw), [events, chunk] { events->didReceiveData(std::move(*chunk)); });
      raw->lastData = chunk;
    };
    raw->sink.onUpload = [this, raw, events](int64_t sent, int64_t total) {
      if (events->didSendBodyData) {
        gather(shared(raw), [events, delta = sent - raw->reported, sent, total] { events->didSendBodyData(delta, sent, total); });
      }
      raw->reported = sent;
    };
    raw->sink.cancelled = [raw] { return raw->connection->isCancelled(); };
    raw->t = Transfer{&raw->request, &raw->sink, std::nullopt, {}, 0, false, 0, false, raw->easy->handle(), 0, std::nullopt};
    setUp(*raw->easy, raw->request, raw->t, true);
    raw->easy->applyHeaders();
  }

  std::shared_ptr<QueueTransfer> shared(QueueTransfer* raw) { return running.at(raw->easy->handle()); }
};

HttpQueueClient::HttpQueueClient(std::shared_ptr<DispatchQueue> queue) : queue_(queue ? std::move(queue) : DispatchQueue::main()) {
  if (!queue_->isMain()) impl_ = std::make_shared<Impl>(queue_);
}

HttpQueueClient::~HttpQueueClient() {
  if (!impl_ || queue_->isCurrent()) return;
  // Torn down while the queue is held (its asio objects are used only there), and before this
  // returns, so no transfer outlives its owner; a queue that is going leaves it to its last turn.
  std::shared_ptr<Impl> impl = std::move(impl_);
  if (queue_->sync([&] { impl.reset(); }) == SyncResult::Ok) return;
  asio::post(queue_->ioContext(), [impl = std::move(impl)] {});
}

std::shared_ptr<HttpConnection> HttpQueueClient::start(HttpClientRequest request, HttpClientEvents events) {
  if (!impl_) return HttpClient::start(std::move(request), std::move(events), queue_);
  auto transfer = std::make_shared<QueueTransfer>();
  transfer->connection = std::make_shared<HttpConnection>();
  transfer->request = std::move(request);
  transfer->events = std::make_shared<HttpClientEvents>(std::move(events));
  auto connection = transfer->connection;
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
