// Loopback round trips of one login packet out and one reply back: through the network adapter over
// TCP and over HTTP (one POST per packet, as the adapter does it), beside a bare asio TCP exchange of
// the same bytes against the same server, and beside a bare libcurl POST of the same bytes to the same
// HTTP server. Read the figures as ratios within one run. The counter
// "waits" is the voluntary context switches of the whole process (client, queues, clock, server) per
// round trip: each is a thread that blocked and had to be woken, the hand-offs behind the wall time.
// The adapter's rows time the adapter alone and print "xBare": their time over that of the bare
// client run inside the same iterations (see Interleaved).
//
// The whole program runs on one CPU: on a virtual machine a wake-up that crosses CPUs costs tens of
// microseconds, so where the scheduler happens to put the two ends of a round trip would decide every
// figure. On one CPU a figure is the work done plus the thread switches it takes, for the adapter and
// the bare clients alike. KUILE_BENCH_ANY_CPU=1 lets the scheduler place the threads.

#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "login/core/SorvLog.h"
#include "login/transport/RemortServerList.h"
#include "login/transport/SocketNetworkAdapter.h"
#include "login/transport/SorvTransportSettings.h"
#include "platform/net/CurlSupport.h"

namespace {

using asio::ip::tcp;

// Before any thread starts, so that every thread inherits the mask.
[[maybe_unused]] const bool kOneCpu = [] {
  if (const char* any = std::getenv("KUILE_BENCH_ANY_CPU"); any && *any && *any != '0') return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpu = ::sched_getcpu();
  CPU_SET(cpu < 0 ? 0 : cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) return false;
  std::fprintf(stderr, "bench_transport: every thread on CPU %d\n", cpu < 0 ? 0 : cpu);
  return true;
}();

constexpr std::size_t kPacket = 200;  // a typical login request
constexpr std::size_t kHead = 16;     // the engine reads the reply head first...
constexpr std::size_t kReply = 120;   // ...then the rest

// A loopback server: TCP (each packet answered by the reply) or HTTP (each POST answered by the
// reply, the connection kept for the next).
class LoopServer {
 public:
  explicit LoopServer(bool http) : http_(http), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LoopServer() {
    stopping_ = true;
    asio::error_code ec;
    // Wake the accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    {
      // Kept connections end here, so their workers see the end.
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void run() {
    while (!stopping_) {
      tcp::socket s(io_);
      asio::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) break;
      s.set_option(tcp::no_delay(true), ec);
      {
        std::lock_guard lock(mutex_);
        open_.push_back(s.native_handle());
      }
      workers_.emplace_back([this, s = std::move(s)]() mutable { http_ ? serveHttp(s) : serveTcp(s); });
    }
  }

  static void serveTcp(tcp::socket& s) {
    std::vector<uint8_t> in(kPacket), out(kReply, 0x5a);
    asio::error_code ec;
    while (asio::read(s, asio::buffer(in), ec) == kPacket && !ec) {
      asio::write(s, asio::buffer(out), ec);
      if (ec) break;
    }
  }

  // Answers POSTs on one connection until the client closes it (HTTP/1.1 keeps connections).
  static void serveHttp(tcp::socket& s) {
    asio::error_code ec;
    asio::streambuf buf;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kReply) + "\r\n\r\n" + std::string(kReply, 'Z');
    for (;;) {
      const std::size_t headLength = asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(asio::buffers_begin(buf.data()),
                       asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(headLength));
      buf.consume(headLength);
      std::size_t length = 0;
      for (const char* key : {"Content-Length: ", "content-length: "}) {
        if (auto at = head.find(key); at != std::string::npos)
          length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      }
      if (buf.size() < length) asio::read(s, buf, asio::transfer_exactly(length - buf.size()), ec);
      if (ec) return;
      buf.consume(length);
      asio::write(s, asio::buffer(reply), ec);
      if (ec) return;
    }
  }

  bool http_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<int> open_;
};

// Plays the protocol engine: reads the head under tag 1, the rest under tag 2, then signals.
// With a chain armed, it sends the next packet itself on the adapter's queue once a reply is read,
// as the engine does between the exchanges of a sign-in, and signals after the last.
class EngineStandIn : public sorvel::SocketNetworkAdapterProtocol {
 public:
  void onSocket(sorvel::SocketNetworkAdapter& a, std::vector<uint8_t>, int32_t tag) override {
    if (tag == 1) {
      a.readDataToLength(kReply - kHead, 10, 2);
      return;
    }
    if (chainLeft_ > 1) {
      --chainLeft_;
      exchange(a);
      return;
    }
    finish(true);
  }
  // One exchange: the packet out, the read of the reply head.
  void exchange(sorvel::SocketNetworkAdapter& a) {
    if (http_) a.connectToHost("127.0.0.1", 443, 10);
    a.writeData(packet_, 10, std::nullopt, 1);
    a.readDataToLength(kHead, 10, 1);
  }
  void onSocket(sorvel::SocketNetworkAdapter&, const sorvel::SorvNetworkError& e) override {
    {
      std::lock_guard lock(m_);
      error_ = e.domain + " " + std::to_string(e.code) + " " + e.localizedDescription;
    }
    finish(false);
  }
  void onSocketDidDisconnect(sorvel::SocketNetworkAdapter&) override {}
  void onSocket(sorvel::SocketNetworkAdapter&, const std::string&, uint16_t) override {}

  // `exchanges` round trips before the signal (the first is started by the caller).
  void arm(int exchanges = 1, bool http = false) {
    std::lock_guard lock(m_);
    done_ = false;
    chainLeft_ = exchanges;
    http_ = http;
  }
  bool wait() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
    return done_ && ok_;
  }
  // What the last failure said, for the benchmark's error line.
  std::string error() {
    std::lock_guard lock(m_);
    return error_.empty() ? "no answer" : error_;
  }

 private:
  void finish(bool ok) {
    {
      std::lock_guard lock(m_);
      ok_ = ok;
      done_ = true;
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::string error_;
  bool done_ = false, ok_ = false;
  int chainLeft_ = 1;  // on the adapter's queue only, once armed
  bool http_ = false;
  const std::vector<uint8_t> packet_ = std::vector<uint8_t>(kPacket, 0x11);
};

long voluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Counts the process's blocking waits over the timed loop, per round trip.
class WaitCounter {
 public:
  explicit WaitCounter(benchmark::State& state, int roundTripsPerIteration = 1)
      : state_(state), perIteration_(roundTripsPerIteration), start_(voluntarySwitches()) {}
  ~WaitCounter() {
    state_.counters["waits"] = benchmark::Counter(static_cast<double>(voluntarySwitches() - start_) / perIteration_,
                                                  benchmark::Counter::kAvgIterations);
  }
  WaitCounter(const WaitCounter&) = delete;
  WaitCounter& operator=(const WaitCounter&) = delete;

 private:
  benchmark::State& state_;
  int perIteration_;
  long start_;
};

// Round trips per iteration of the chained benchmarks.
constexpr int kChain = 64;

// A row of one round trip per iteration counts bytes, a chained row its round trips.
void countRoundTrips(benchmark::State& state, int perIteration) {
  if (perIteration == 1) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kPacket + kReply)));
  } else {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perIteration));
  }
}

size_t sinkBody(char*, size_t size, size_t count, void*) { return size * count; }

// The bare clients, run inside each adapter iteration right after the adapter's round trips, so that
// load coming and going on a shared machine hits both alike: the adapter rows' "xBare" is the sum
// of their round trips' time over the bare client's, within the same iterations.
class BareTcp {
 public:
  BareTcp() {
    s_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_.port()));
    s_.set_option(tcp::no_delay(true));
  }
  bool roundTrips(int n) {
    asio::error_code ec;
    for (int i = 0; i < n && !ec; ++i) {
      asio::write(s_, asio::buffer(packet_), ec);
      if (!ec) asio::read(s_, asio::buffer(head_), ec);
      if (!ec) asio::read(s_, asio::buffer(rest_), ec);
    }
    return !ec;
  }

 private:
  LoopServer server_{false};
  asio::io_context io_;
  tcp::socket s_{io_};
  const std::vector<uint8_t> packet_ = std::vector<uint8_t>(kPacket, 0x11);
  std::vector<uint8_t> head_ = std::vector<uint8_t>(kHead), rest_ = std::vector<uint8_t>(kReply - kHead);
};

class BareCurl {
 public:
  BareCurl() : url_("http://127.0.0.1:" + std::to_string(server_.port()) + "/cgi-bin/sorv_proxy_login") {
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, packet_.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(packet_.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, sinkBody);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    // The same request bytes as the adapter's.
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, platform::curl_support::kUserAgent);
  }
  ~BareCurl() { curl_easy_cleanup(curl_); }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;
  bool roundTrips(int n) {
    for (int i = 0; i < n; ++i) {
      if (curl_easy_perform(curl_) != CURLE_OK) return false;
    }
    return true;
  }

 private:
  LoopServer server_{true};
  CURL* curl_ = curl_easy_init();
  std::string url_;
  const std::vector<uint8_t> packet_ = std::vector<uint8_t>(kPacket, 0x11);
};

// Times the adapter's part of each iteration (manual time) and its waits, then runs the bare client.
class Interleaved {
 public:
  Interleaved(benchmark::State& state, int roundTripsPerIteration) : state_(state), n_(roundTripsPerIteration) {}
  ~Interleaved() {
    state_.counters["waits"] = benchmark::Counter(static_cast<double>(waits_) / n_, benchmark::Counter::kAvgIterations);
    if (bare_ > 0) state_.counters["xBare"] = adapter_ / bare_;
  }
  Interleaved(const Interleaved&) = delete;
  Interleaved& operator=(const Interleaved&) = delete;

  // Runs `adapterPart` (false: failed) then `barePart`, timing both.
  template <typename A, typename B>
  bool iteration(A&& adapterPart, B&& barePart) {
    const long w0 = voluntarySwitches();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = adapterPart();
    const auto t1 = std::chrono::steady_clock::now();
    waits_ += voluntarySwitches() - w0;
    const double a = std::chrono::duration<double>(t1 - t0).count();
    state_.SetIterationTime(a);
    if (!ok) return false;
    barePart();
    adapter_ += a;
    bare_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    return true;
  }

 private:
  benchmark::State& state_;
  int n_;
  long waits_ = 0;
  double adapter_ = 0, bare_ = 0;
};

// The library keeps its files under a home folder: give the benchmark a throw-away one.
void prepareProcess() {
  static bool once = [] {
    auto home = std::filesystem::temp_directory_path() / ("kuile-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("KUILE_HOME", home.c_str(), 1);
    // Measure the transport, not the trace lines.
    sorvel::sorvel_innerlog_ctl = 0;
    sorvel::sorvel_login_level = 0;
    return true;
  }();
  (void)once;
}

std::shared_ptr<sorvel::RemortServerList> makeList(bool http) {
  auto engine = std::make_shared<std::mt19937>(1);
  sorvel::RemortServerList::Sources s;
  s.random = [engine] { return static_cast<uint32_t>((*engine)()); };
  s.netState = [] { return 2; };
  s.carrier = "Unknown";
  auto list = std::make_shared<sorvel::RemortServerList>(s);
  if (http) list->switchNetworkType();
  return list;
}

// One adapter row: `exchanges` round trips per iteration, the first started on the adapter's queue
// by a call from this thread (a sync onto that queue) and each further one by the reply before it,
// as the engine does within a sign-in; the bare client of the same kind runs inside each iteration.
template <typename Bare>
void runAdapter(benchmark::State& state, bool http, int exchanges) {
  prepareProcess();
  LoopServer server(http);
  Bare bare;
  if (http) {
    auto settings = sorvel::SorvTransportSettings::builtIn();
    settings.httpPort = server.port();
    sorvel::SorvTransportSettings::setCurrent(settings);
  }
  auto engine = std::make_shared<EngineStandIn>();
  auto adapter = sorvel::SocketNetworkAdapter::initWithDelegate(engine, makeList(http));
  adapter->setSocketDispatchQueue(platform::DispatchQueue::create("bench run queue"));
  if (!http) {
    adapter->connectToHost("127.0.0.1", server.port(), 10);
    while (!adapter->isConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    Interleaved run(state, exchanges);
    for (auto _ : state) {
      const bool ok = run.iteration(
          [&] {
            engine->arm(exchanges, http);
            // The exchange's calls go onto the adapter's queue in one hop.
            adapter->perform([&] { engine->exchange(*adapter); });
            return engine->wait();
          },
          [&] { bare.roundTrips(exchanges); });
      if (!ok) {
        state.SkipWithError(("exchange failed: " + engine->error()).c_str());
        break;
      }
    }
  }
  if (http) {
    sorvel::SorvTransportSettings::setCurrent(std::nullopt);
  } else {
    adapter->disconnect();
  }
  countRoundTrips(state, exchanges);
}

void BM_AdapterTcpRoundTrip(benchmark::State& state) { runAdapter<BareTcp>(state, false, 1); }
BENCHMARK(BM_AdapterTcpRoundTrip)->UseManualTime();

void BM_AdapterHttpRoundTrip(benchmark::State& state) { runAdapter<BareCurl>(state, true, 1); }
BENCHMARK(BM_AdapterHttpRoundTrip)->UseManualTime();

// The engine's own pace: kChain exchanges per iteration, each started on the adapter's queue by the
// reply of the one before, with no other thread in between. Compare with BM_BareAsioTcpEchoChain.
void BM_AdapterTcpExchangeChain(benchmark::State& state) { runAdapter<BareTcp>(state, false, kChain); }
BENCHMARK(BM_AdapterTcpExchangeChain)->UseManualTime();

// The same over HTTP: one POST per exchange, each started from the reply of the one before.
// Compare with BM_BareCurlPostChain.
void BM_AdapterHttpExchangeChain(benchmark::State& state) { runAdapter<BareCurl>(state, true, kChain); }
BENCHMARK(BM_AdapterHttpExchangeChain)->UseManualTime();

// A bare client alone: `roundTrips` per iteration on one connection it keeps.
template <typename Bare>
void runBare(benchmark::State& state, int roundTrips) {
  Bare bare;
  {
    WaitCounter waits(state, roundTrips);
    for (auto _ : state) {
      if (!bare.roundTrips(roundTrips)) {
        state.SkipWithError("round trip failed");
        break;
      }
    }
  }
  countRoundTrips(state, roundTrips);
}

void BM_BareAsioTcpEcho(benchmark::State& state) { runBare<BareTcp>(state, 1); }
BENCHMARK(BM_BareAsioTcpEcho)->UseRealTime();

void BM_BareAsioTcpEchoChain(benchmark::State& state) { runBare<BareTcp>(state, kChain); }
BENCHMARK(BM_BareAsioTcpEchoChain)->UseRealTime();

// One POST of the packet per round trip with one easy handle, as a plain libcurl client would (it
// keeps the connection for the next POST): the anchor of the adapter's HTTP round trip.
void BM_BareCurlPost(benchmark::State& state) { runBare<BareCurl>(state, 1); }
BENCHMARK(BM_BareCurlPost)->UseRealTime();

void BM_BareCurlPostChain(benchmark::State& state) { runBare<BareCurl>(state, kChain); }
BENCHMARK(BM_BareCurlPostChain)->UseRealTime();

}  // namespace
