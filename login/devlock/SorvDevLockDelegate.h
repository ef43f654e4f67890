#pragma once
// What the application hears from the device-lock flow, one call per request, on the main queue.
// An empty slot is a method the delegate does not have: a success or typed failure it lacks turns
// into onDevLockFail (16, with the finer code 17 and "need <method>." in the error record).

#include <cstdint>
#include <functional>
#include <memory>

#include "login/devlock/SorvDevLocStatusInfo.h"
#include "login/protocol/SorvErrInfo.h"

namespace sorvel {

struct SorvDevLockDelegate {
  using Error = std::shared_ptr<SorvErrInfo>;

  // `onQueryStatusSucc:andDetail:`: the set-up state and the whole status.
  std::function<void(uint32_t devSetup, const SorvDevLocStatusInfo& detail)> onQueryStatusSucc;
  std::function<void()> onCloseDevLockSucc;
  // `onAskSmsSucc:andTimeLimit:`: SMS messages still available and the time limit.
  std::function<void(uint16_t availMsgCnt, uint16_t timeLimit)> onAskSmsSucc;
  // The SMS code (or key) was accepted: the lock is open.
  std::function<void()> onOpenDevLockSucc;
  // Any reply with result 1209 (a wrong SMS code): the server's texts.
  std::function<void(const Error& error)> onCheckSmsCodeFailed;
  // Typed failures: 16 for a refusal by the server, 1 for a network failure, 16 for another
  // failure of the carrier; the error record carries the finer code and the server's texts.
  std::function<void(int32_t code, const Error& error)> onQueryStatusFail;
  std::function<void(int32_t code, const Error& error)> onCloseDevLockFail;
  std::function<void(int32_t code, uint16_t availMsgCnt, uint16_t timeLimit, const Error& error)> onAskSmsFail;
  std::function<void(int32_t code, const Error& error)> onOpenDevLockFail;
  // Every other failure: 1 or 16, the finer code in the error record.
  std::function<void(int32_t code, const Error& error)> onDevLockFail;
};

}  // namespace sorvel
