// Device-lock replies (head and record list) read the way the flow reads them. The first byte picks
// the request that is out (status query, SMS request, SMS check, close); the rest is the reply,
// which is then read a second time as the answer to an SMS check, over the records the first
// reading left. Faults: an over-read, a reply that ends in no call or in more than one, a request
// record taken in from a reply, a status call without its detail.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/FuzzSupport.h"
#include "login/devlock/DevLockOutcome.h"

namespace {

constexpr uint32_t kSmsAppId = 0x5A5A;

int calls(const sorvel::DevLockOutcome& o) {
  int n = 0;
  sorvel::SorvDevLockDelegate d;
  d.onQueryStatusSucc = [&](uint32_t, const sorvel::SorvDevLocStatusInfo&) { ++n; };
  d.onCloseDevLockSucc = [&] { ++n; };
  d.onAskSmsSucc = [&](uint16_t, uint16_t) { ++n; };
  d.onOpenDevLockSucc = [&] { ++n; };
  d.onCheckSmsCodeFailed = [&](const auto&) { ++n; };
  d.onQueryStatusFail = [&](int32_t, const auto&) { ++n; };
  d.onCloseDevLockFail = [&](int32_t, const auto&) { ++n; };
  d.onAskSmsFail = [&](int32_t, uint16_t, uint16_t, const auto&) { ++n; };
  d.onOpenDevLockFail = [&](int32_t, const auto&) { ++n; };
  d.onDevLockFail = [&](int32_t, const auto&) { ++n; };
  sorvel::deliverDevLockOutcome(d, o);
  return n;
}

void check(const sorvel::DevLockCmd& cmd, const sorvel::DevLockOutcome& o) {
  if (calls(o) != 1) __builtin_trap();
  if (o.call == sorvel::DevLockOutcome::Call::QueryStatusSucc && !o.detail) __builtin_trap();
  for (const auto& [key, record] : cmd.devLockTlvList()) {
    if (record->isRequestRecord() && record->wTlvT != sorvel::kDevLockTlvSmsConfig) __builtin_trap();
  }
  const auto* sms = cmd.held<sorvel::Tlv_0x5_SmsConfig>(sorvel::kDevLockTlvSmsConfig);
  if (!sms || sms->dwSmsAppId != kSmsAppId) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto request = static_cast<sorvel::DevLockRequest>(1 + data[0] % 4);
  const std::span<const uint8_t> reply(data + 1, size - 1);
  sorvel::DevLockCmd cmd(static_cast<sorvel::SorvSdk*>(nullptr), 1, 1, kSmsAppId);
  check(cmd, sorvel::readDevLockReply(cmd, request, reply));
  check(cmd, sorvel::readDevLockReply(cmd, sorvel::DevLockRequest::CheckSms, reply));
  return 0;
}
