// Kzo codec costs for the push messages: the register request, and the reconnect reply with 0, 10 and 100
// offline messages, each encoded and decoded. Protobuf encodings of the same fields run in the same
// program as the anchor: read the Kzo figures as ratios to them.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/log/SystemLog.h"
#include "push/kzo/YrkQrwoMessages.h"

#ifdef KUILE_BENCH_PROTOBUF
#include "kzo_bench.pb.h"
#endif

namespace {

using namespace yrk;

// The one register fixture: protoRegisterRequest copies its values from here, so both codecs are
// timed on the same data. A field added here has to be copied there as well, or the ratio stops
// comparing equal messages.
YrkQrwoRegisterReq registerRequest() {
  YrkQrwoRegisterReq r;
  r.kzo_accessId = 2200000001u;
  r.kzo_accessKey = "I5XX3Y8JMQ1A";
  r.kzo_deviceId = "3f1c2a9e8b7d6c5f4e3d2c1b0a9f8e7d6c5b4a39";
  r.kzo_token = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  r.kzo_deviceType = 1;
  r.kzo_keyEncrypted = 0;
  r.kzo_appVersion = "2.4.1";
  r.kzo_reserved = "{\"ch\":\"appstore\",\"gs\":\"server-7\"}";
  // The nested struct has to exist before its fields are assigned through the arrow, and
  // protoRegisterRequest reads it back without checking for it.
  r.kzo_deviceInfo.emplace();
  r.kzo_deviceInfo->kzo_model = "iPhone5,2";
  r.kzo_deviceInfo->kzo_os = "9.0";
  r.kzo_deviceInfo->kzo_language = "en";
  r.kzo_deviceInfo->kzo_resolution = "640x1136";
  r.kzo_deviceInfo->kzo_timezone = "Europe/Berlin";
  r.kzo_mutableInfo.emplace();
  r.kzo_mutableInfo->kzo_ssid = "office";
  r.kzo_mutableInfo->kzo_bssid = "a4:2b:b0:11:22:33";
  r.kzo_mutableInfo->kzo_mac = "02:00:00:00:00:00";
  return r;
}

// Builds the same reply for the same count on every call, so the encode, decode and protobuf rows
// of one size work on equal data.
YrkQrwoReconnectRsp reconnectReply(int messages) {
  YrkQrwoReconnectRsp r;
  r.kzo_confVersion = 12;
  // Too large for 32 bits, so the 64-bit path of the codec is exercised.
  r.kzo_timeUs = 1700000000123456;
  // Created even when the count is 0: the reply then carries an empty list, not an absent one, and
  // protoReconnectReply can dereference it unconditionally.
  r.kzo_appOfflinePushMsgList.emplace();
  for (int i = 0; i < messages; ++i) {
    YrkQrwoPushMsg m;
    m.kzo_msgId = 100000u + static_cast<uint32_t>(i);
    m.kzo_accessId = 2200000001u;
    // Ids differ per message: i = 0 gives 0 and i = 99 gives 693. The title also grows by a digit
    // at i = 10, so messages need not all encode to one size.
    m.kzo_busiMsgId = 7u * static_cast<uint32_t>(i);
    m.kzo_title = "Daily reward " + std::to_string(i);
    m.kzo_content = "Your daily reward is waiting: sign in today to collect it before midnight.";
    m.kzo_type = 1;
    m.kzo_appPkgName = "com.example.companion";
    m.kzo_timestamp = 1700000000u + static_cast<uint32_t>(i);
    m.kzo_date = "2026-12-14";
    m.kzo_serverTime = 1700000100u;
    m.kzo_ttl = 86400;
    r.kzo_appOfflinePushMsgList->push_back(std::move(m));
  }
  return r;
}

// The request is built once, before the loop. Each pass times toData together with the allocation
// and release of its result, which DoNotOptimize keeps from being discarded.
void BM_KzoEncodeRegisterReq(benchmark::State& state) {
  const YrkQrwoRegisterReq r = registerRequest();
  for (auto _ : state) benchmark::DoNotOptimize(r.toData());
}
BENCHMARK(BM_KzoEncodeRegisterReq);

void BM_KzoDecodeRegisterReq(benchmark::State& state) {
  const std::vector<uint8_t> bytes = registerRequest().toData();
  for (auto _ : state) benchmark::DoNotOptimize(YrkQrwoRegisterReq::fromData(bytes));
  // Bytes per second count the Kzo encoding's own length: 1000 passes over 200 bytes would report
  // 200000. The protobuf rows count theirs, so compare the two codecs by time, not by throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_KzoDecodeRegisterReq);

void BM_KzoEncodeReconnectRsp(benchmark::State& state) {
  const YrkQrwoReconnectRsp r = reconnectReply(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(r.toData());
}
// The argument is the message count. The 0 row gives the fixed cost of a reply, so (time at 100 -
// time at 0) / 100 approximates the cost per message.
BENCHMARK(BM_KzoEncodeReconnectRsp)->Arg(0)->Arg(10)->Arg(100);

void BM_KzoDecodeReconnectRsp(benchmark::State& state) {
  const std::vector<uint8_t> bytes = reconnectReply(static_cast<int>(state.range(0))).toData();
  for (auto _ : state) benchmark::DoNotOptimize(YrkQrwoReconnectRsp::fromData(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_KzoDecodeReconnectRsp)->Arg(0)->Arg(10)->Arg(100);

#ifdef KUILE_BENCH_PROTOBUF

// Dereferences each optional string without a check, so registerRequest must keep setting all
// those copied here.
kzobench::RegisterReq protoRegisterRequest() {
  const YrkQrwoRegisterReq k = registerRequest();
  kzobench::RegisterReq r;
  r.set_access_id(k.kzo_accessId);
  r.set_access_key(*k.kzo_accessKey);
  r.set_device_id(*k.kzo_deviceId);
  r.set_token(*k.kzo_token);
  r.set_device_type(k.kzo_deviceType);
  r.set_app_version(*k.kzo_appVersion);
  r.set_reserved(*k.kzo_reserved);
  auto* d = r.mutable_device_info();
  d->set_model(*k.kzo_deviceInfo->kzo_model);
  d->set_os(*k.kzo_deviceInfo->kzo_os);
  d->set_language(*k.kzo_deviceInfo->kzo_language);
  d->set_resolution(*k.kzo_deviceInfo->kzo_resolution);
  d->set_timezone(*k.kzo_deviceInfo->kzo_timezone);
  auto* m = r.mutable_mutable_info();
  m->set_ssid(*k.kzo_mutableInfo->kzo_ssid);
  m->set_bssid(*k.kzo_mutableInfo->kzo_bssid);
  m->set_mac(*k.kzo_mutableInfo->kzo_mac);
  return r;
}

kzobench::ReconnectRsp protoReconnectReply(int messages) {
  const YrkQrwoReconnectRsp k = reconnectReply(messages);
  kzobench::ReconnectRsp r;
  r.set_conf_version(k.kzo_confVersion);
  r.set_time_us(k.kzo_timeUs);
  for (const YrkQrwoPushMsg& km : *k.kzo_appOfflinePushMsgList) {
    // The new element belongs to the reply, so the pointer is only for filling it in. With 0
    // messages the loop never runs and the repeated field stays empty.
    auto* m = r.add_app_offline_push_msg_list();
    m->set_msg_id(km.kzo_msgId);
    m->set_access_id(km.kzo_accessId);
    m->set_busi_msg_id(km.kzo_busiMsgId);
    m->set_title(*km.kzo_title);
    m->set_content(*km.kzo_content);
    m->set_type(km.kzo_type);
    m->set_app_pkg_name(*km.kzo_appPkgName);
    m->set_timestamp(km.kzo_timestamp);
    m->set_date(*km.kzo_date);
    m->set_server_time(km.kzo_serverTime);
    m->set_ttl(km.kzo_ttl);
  }
  return r;
}

void BM_ProtoEncodeRegisterReq(benchmark::State& state) {
  const kzobench::RegisterReq r = protoRegisterRequest();
  for (auto _ : state) benchmark::DoNotOptimize(r.SerializeAsString());
}
BENCHMARK(BM_ProtoEncodeRegisterReq);

void BM_ProtoDecodeRegisterReq(benchmark::State& state) {
  const std::string bytes = protoRegisterRequest().SerializeAsString();
  for (auto _ : state) {
    // A new message each pass, as fromData returns a new value. One declared outside the loop
    // would keep its allocated memory between parses and make protobuf look cheaper.
    kzobench::RegisterReq r;
    benchmark::DoNotOptimize(r.ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ProtoDecodeRegisterReq);

void BM_ProtoEncodeReconnectRsp(benchmark::State& state) {
  const kzobench::ReconnectRsp r = protoReconnectReply(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(r.SerializeAsString());
}
// The same counts as the Kzo rows, so each row has its anchor; change them together.
BENCHMARK(BM_ProtoEncodeReconnectRsp)->Arg(0)->Arg(10)->Arg(100);

void BM_ProtoDecodeReconnectRsp(benchmark::State& state) {
  const std::string bytes = protoReconnectReply(static_cast<int>(state.range(0))).SerializeAsString();
  for (auto _ : state) {
    // Declared inside the loop so that allocating every list element is part of the timed decode.
    kzobench::ReconnectRsp r;
    benchmark::DoNotOptimize(r.ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ProtoDecodeReconnectRsp)->Arg(0)->Arg(10)->Arg(100);

#endif

}  // namespace
