// Record codec costs: writing a password login's records, and reading a successful reply's record
// list as the ticket records in it grow (10, 100, 1,000), to show how the cost scales. Protobuf
// encodings of the same fields run in the same program as the anchor (BM_Proto*): read the record
// figures as ratios to them. Decoding is measured into a new message and into a reused one. Our rows
// print "xProto": their time over protobuf's for the same work (encoding; decoding into a reused
// message), from a short timing of protobuf's side made once per process.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvLog.h"
#include "login/core/SorvServerTlvs.h"
#include "login/core/SorvTlvFactory.h"

#ifdef KUILE_BENCH_PROTOBUF
#include "records_bench.pb.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using namespace sorvel;

double threadSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The best of a few batches of `calls` calls, in this thread's CPU time as the rows are: the
// anchor's seconds per call, for the "xProto" column (this row's time over protobuf's for the same
// work; below 1 is faster).
template <typename F>
double secondsPerCall(F&& f, int calls) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const double start = threadSeconds();
    for (int i = 0; i < calls; ++i) f();
    best = std::min(best, (threadSeconds() - start) / calls);
  }
  return best;
}

#ifdef KUILE_BENCH_PROTOBUF
double protoEncodeSeconds();
double protoDecodeReusedSeconds(int tickets);

void setRatio(benchmark::State& state, double (*anchor)(int), int arg) {
  state.counters["xProto"] = benchmark::Counter(static_cast<double>(state.iterations()) * anchor(arg),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
#endif

void quietLog() {
  sorvel_innerlog_ctl = 0;
  sorvel_login_level = 0;
}

// The records of a password login with every optional record present, and the records of the
// enciphered device record 0x144 that the login also writes.
std::vector<std::unique_ptr<SorvTlv>> passwordLoginRecords() {
  std::vector<std::unique_ptr<SorvTlv>> list;
  list.push_back(std::make_unique<SorvTlv_Buff>(0x108, Bytes(32, 0x4B)));
  auto r100 = std::make_unique<SorvTlv_0x100>();
  r100->dwSSOVer = 5;
  r100->dwAppID = 16;
  r100->dwSubAppID = 1;
  r100->dwAppClientVer = 1;
  r100->dwGetSig = 0x1000C0;
  list.push_back(std::move(r100));
  auto r107 = std::make_unique<SorvTlv_0x107>();
  r107->wPicType = 1;
  r107->cCapType = 1;
  r107->cPicRetType = 1;
  list.push_back(std::move(r107));
  auto r116 = std::make_unique<SorvTlv_0x116>();
  r116->dwMiscBitmap = 0x7FFC;
  r116->cAppidNum = 3;
  for (size_t i = 0; i < 3; ++i) r116->setAdwAppidList(100 + static_cast<uint32_t>(i), i);
  list.push_back(std::move(r116));
  auto r166 = std::make_unique<SorvTlv_0x166>();
  r166->cImgType = 1;
  list.push_back(std::move(r166));
  auto r142 = std::make_unique<SorvTlv_0x142>();
  r142->sIdentifier = "com.example.companion";
  list.push_back(std::move(r142));
  auto r16b = std::make_unique<SorvTlv_0x16b>();
  r16b->setArray({"a.example.com", "b.example.com", "c.example.com", "d.example.com", "e.example.com"});
  list.push_back(std::move(r16b));
  list.push_back(std::make_unique<SorvTlv_Buff>(0x16e, Bytes{'t', 'e', 's', 't', ' ', 'p', 'h', 'o', 'n', 'e'}));
  auto r147 = std::make_unique<SorvTlv_0x147>();
  r147->dwAppVerID = 16;
  r147->sAppVer = "1.0.0";
  r147->sAppSig = "com.example.companion";
  list.push_back(std::move(r147));
  list.push_back(std::make_unique<SorvTlv_Buff>(0x144, Bytes(320, 0x44)));
  list.push_back(std::make_unique<SorvTlv_Buff>(0x145, Bytes(16, 0x47)));
  auto r18 = std::make_unique<SorvTlv_0x18>();
  r18->dwSSOVer = 5;
  r18->dwAppClientVer = 0x01020304;
  r18->dwUin = 10001;
  list.push_back(std::move(r18));
  auto r185 = std::make_unique<SorvTlv_0x185>();
  r185->cVer = 1;
  r185->cFlag = 1;
  list.push_back(std::move(r185));
  auto r141 = std::make_unique<SorvTlv_0x141>();
  r141->wNetType = 2;
  list.push_back(std::move(r141));
  list.push_back(std::make_unique<SorvTlv_Buff>(0x106, Bytes(112, 0x10)));
  list.push_back(std::make_unique<SorvTlv_Buff>(0x16a, Bytes(56, 0x6A)));
  auto r8 = std::make_unique<SorvTlv_0x8>();
  r8->dwLocaleID = 2052;
  list.push_back(std::move(r8));
  list.push_back(std::make_unique<SorvTlv_Buff>(0x187, Bytes(16, 0x87)));
  list.push_back(std::make_unique<SorvTlv_Buff>(0x190, Bytes(16, 0x90)));
  list.push_back(std::make_unique<SorvTlv_0x191>());
  // Inside 0x144.
  auto r124 = std::make_unique<SorvTlv_0x124>();
  r124->sOs = "iPhone OS";
  r124->sOsVer = "9.0";
  r124->wNetInfo = 2;
  r124->sNetDetail = "Unknown";
  r124->sAddr = "";
  list.push_back(std::move(r124));
  auto r128 = std::make_unique<SorvTlv_0x128>();
  r128->deviceType = "iPhone 5";
  r128->guid = Bytes(16, 0x47);
  list.push_back(std::move(r128));
  auto r168 = std::make_unique<SorvTlv_0x168>();
  r168->guidArray = {Bytes(16, 1), Bytes(16, 2), Bytes(16, 3)};
  list.push_back(std::move(r168));
  return list;
}

void BM_EncodePasswordLoginRecords(benchmark::State& state) {
  quietLog();
  const auto records = passwordLoginRecords();
  Bytes out;
  for (auto _ : state) {
    out.clear();
    for (const auto& r : records) (void)r->encode(out);  // every record encodes: checked once by the tests
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
#ifdef KUILE_BENCH_PROTOBUF
  setRatio(
      state, [](int) { return protoEncodeSeconds(); }, 0);
#endif
}
BENCHMARK(BM_EncodePasswordLoginRecords);

// Big-endian writes of a server's reply, kept here so the benchmark needs no test code.
struct Writer {
  Bytes out;
  void u8(uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void bytes(std::span<const uint8_t> v) { out.insert(out.end(), v.begin(), v.end()); }
  void text16(std::string_view v) {
    u16(static_cast<uint32_t>(v.size()));
    bytes(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  }
  // Starts a record; close() fills its length.
  size_t open(uint16_t tag) {
    u16(tag);
    u16(0);
    return out.size();
  }
  void close(size_t start) {
    const size_t n = out.size() - start;
    out[start - 2] = static_cast<uint8_t>(n >> 8);
    out[start - 1] = static_cast<uint8_t>(n);
  }
};

// The inner list of a successful login: the user's records and `tickets` app tickets.
Bytes successReply(int tickets) {
  Writer w;
  size_t at = w.open(0x113);
  w.u32(10001);
  w.u16(0);
  w.text16("alice");
  w.close(at);
  at = w.open(0x11a);
  w.u16(1);
  w.u8(20);
  w.u8(1);
  w.u8(5);
  w.bytes(Bytes{'A', 'l', 'i', 'c', 'e'});
  w.close(at);
  at = w.open(0x10a);
  w.bytes(Bytes(64, 0x7E));
  w.close(at);
  at = w.open(0x143);
  w.bytes(Bytes(32, 0x44));
  w.close(at);
  at = w.open(0x16c);
  w.u16(2);
  w.text16("a.example.com");
  w.text16("0123456789abcdef");
  w.text16("b.example.com");
  w.text16("fedcba9876543210");
  w.close(at);
  at = w.open(0x186);
  w.u8(1);
  w.u8(0);
  w.close(at);
  for (int i = 0; i < tickets; ++i) {
    at = w.open(0x11d);
    w.u32(1000 + static_cast<uint32_t>(i));
    w.bytes(Bytes(16, 0x4B));
    w.u16(64);
    w.bytes(Bytes(64, 0x53));
    w.close(at);
  }
  return w.out;
}

void BM_DecodeSuccessReply(benchmark::State& state) {
  quietLog();
  const Bytes reply = successReply(static_cast<int>(state.range(0)));
  size_t count = 0;
  // The list that files the records is kept from reply to reply, as protobuf's reused message keeps
  // its repeated fields; every record is still made new, as the store keeps each one.
  std::vector<std::unique_ptr<SorvTlv>> filed;
  for (auto _ : state) {
    filed.clear();
    std::span<const uint8_t> in(reply);
    // The tag is read inline, as the protocol's list reader does.
    while (in.size() >= 2) {
      const auto tag = static_cast<uint16_t>(in[0] << 8 | in[1]);
      in = in.subspan(2);
      auto record = SorvTlvFactory::initTlvWithTag(tag);
      if (record->decode(in) != 0) break;
      filed.push_back(std::move(record));
    }
    count = filed.size();
    benchmark::DoNotOptimize(filed.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
#ifdef KUILE_BENCH_PROTOBUF
  setRatio(state, protoDecodeReusedSeconds, static_cast<int>(state.range(0)));
#endif
}
BENCHMARK(BM_DecodeSuccessReply)->Arg(10)->Arg(100)->Arg(1000);

#ifdef KUILE_BENCH_PROTOBUF

std::string str(size_t n, char c) { return std::string(n, c); }

recordsbench::PasswordLogin protoPasswordLogin() {
  recordsbench::PasswordLogin m;
  m.set_r108(str(32, 0x4B));
  m.set_sso_ver(5);
  m.set_app_id(16);
  m.set_sub_app_id(1);
  m.set_app_client_ver(1);
  m.set_get_sig(0x1000C0);
  m.set_pic_type(1);
  m.set_cap_type(1);
  m.set_pic_ret_type(1);
  m.set_misc_bitmap(0x7FFC);
  for (uint32_t i = 0; i < 3; ++i) m.add_appid_list(100 + i);
  m.set_img_type(1);
  m.set_identifier("com.example.companion");
  for (const char* d : {"a.example.com", "b.example.com", "c.example.com", "d.example.com", "e.example.com"})
    m.add_domains(d);
  m.set_device_name("test phone");
  m.mutable_app_version()->set_app_ver_id(16);
  m.mutable_app_version()->set_app_ver("1.0.0");
  m.mutable_app_version()->set_app_sig("com.example.companion");
  m.set_r144(str(320, 0x44));
  m.set_r145(str(16, 0x47));
  m.set_sso_ver18(5);
  m.set_app_client_ver18(0x01020304);
  m.set_uin(10001);
  m.set_ver185(1);
  m.set_flag185(1);
  m.set_net_type(2);
  m.set_r106(str(112, 0x10));
  m.set_r16a(str(56, 0x6A));
  m.set_locale_id(2052);
  m.set_r187(str(16, static_cast<char>(0x87)));
  m.set_r190(str(16, static_cast<char>(0x90)));
  m.mutable_device_os()->set_os("iPhone OS");
  m.mutable_device_os()->set_os_ver("9.0");
  m.mutable_device_os()->set_net_info(2);
  m.mutable_device_os()->set_net_detail("Unknown");
  m.set_device_type("iPhone 5");
  m.set_guid(str(16, 0x47));
  for (char g = 1; g <= 3; ++g) m.add_guids(str(16, g));
  return m;
}

void BM_ProtoEncodePasswordLogin(benchmark::State& state) {
  const auto m = protoPasswordLogin();
  std::string out;
  for (auto _ : state) {
    out.clear();
    m.AppendToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_ProtoEncodePasswordLogin);

std::string protoSuccessReply(int tickets) {
  recordsbench::SuccessReply m;
  m.set_uin(10001);
  m.set_name("alice");
  m.set_face_id(1);
  m.set_age(20);
  m.set_gender(1);
  m.set_nick_name("Alice");
  m.set_r10a(str(64, 0x7E));
  m.set_r143(str(32, 0x44));
  auto* d = m.add_domain_keys();
  d->set_domain("a.example.com");
  d->set_key("0123456789abcdef");
  d = m.add_domain_keys();
  d->set_domain("b.example.com");
  d->set_key("fedcba9876543210");
  m.set_ver186(1);
  for (int i = 0; i < tickets; ++i) {
    auto* t = m.add_tickets();
    t->set_appid(1000 + static_cast<uint32_t>(i));
    t->set_sig_key(str(16, 0x4B));
    t->set_sig(str(64, 0x53));
  }
  return m.SerializeAsString();
}

void BM_ProtoDecodeSuccessReplyNew(benchmark::State& state) {
  const std::string bytes = protoSuccessReply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    recordsbench::SuccessReply m;
    if (!m.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m.tickets_size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ProtoDecodeSuccessReplyNew)->Arg(10)->Arg(100)->Arg(1000);

void BM_ProtoDecodeSuccessReplyReused(benchmark::State& state) {
  const std::string bytes = protoSuccessReply(static_cast<int>(state.range(0)));
  recordsbench::SuccessReply m;
  for (auto _ : state) {
    if (!m.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m.tickets_size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ProtoDecodeSuccessReplyReused)->Arg(10)->Arg(100)->Arg(1000);

double protoEncodeSeconds() {
  static const double seconds = [] {
    const auto m = protoPasswordLogin();
    std::string out;
    return secondsPerCall(
        [&] {
          out.clear();
          m.AppendToString(&out);
          benchmark::DoNotOptimize(out.data());
        },
        4000);
  }();
  return seconds;
}

double protoDecodeReusedSeconds(int tickets) {
  static std::map<int, double> cache;
  auto [it, fresh] = cache.try_emplace(tickets, 0.0);
  if (fresh) {
    const std::string bytes = protoSuccessReply(tickets);
    recordsbench::SuccessReply m;
    it->second = secondsPerCall(
        [&] {
          if (!m.ParseFromString(bytes)) std::abort();
          benchmark::DoNotOptimize(m.tickets_size());
        },
        std::max(20, 40000 / tickets));
  }
  return it->second;
}

#endif  // KUILE_BENCH_PROTOBUF

}  // namespace
