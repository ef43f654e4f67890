/*
 * Finds, and where needed creates, the tagged records a login process carries, turns raw process
 * pointers into shared ones, and holds process-wide account-list callbacks. The callbacks and
 * their mutex are statics inside inline functions, so the files that include this header share the
 * same objects.
 */
#pragma once
// Helpers shared by the main login object's files (not for other users).

#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "login/core/SorvClientTlvs.h"
#include "login/core/SorvUserInfo.h"
#include "login/protocol/UserLoginProcessManager.h"

namespace sorvel::sdk_detail {

inline constexpr const char* kTgtName = "TGT";

inline std::mutex& removerMutex() {
  static std::mutex m;
  return m;
}
// Empty until something is assigned, and calling an empty std::function throws, so test it first.
inline std::function<void(const std::string&)>& accountListRemover() {
  static std::function<void(const std::string&)> f;
  return f;
}
inline std::function<void(const SorvUserInfo&)>& accountListInserter() {
  static std::function<void(const SorvUserInfo&)> f;
  return f;
}

// Returns the record under the tag, adding a new one when there is none or when the one found has
// another type. Use recordOf to look without adding.
template <typename T>
inline std::shared_ptr<T> basicRecord(UserLoginProcess& process, uint16_t tag) {
  auto record = std::dynamic_pointer_cast<T>(process.basicTlvByTag(tag));
  if (!record) {
    record = std::make_shared<T>();
    record->wTlvT = tag;
    process.addBasicTlv(record);
  }
  return record;
}

// The leading digits as a number (0 when none), as a C reader would take them.
inline uint32_t leadingNumber(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Stops at the first value over 32 bits and keeps its low 32 bits, so "4294967297" gives 1.
    // Stopping here also keeps the 64-bit sum from overflowing on long digit strings.
    if (v > UINT32_MAX) return static_cast<uint32_t>(v);
  }
  return static_cast<uint32_t>(v);
}

// Looks the process up again by its index, because a raw pointer cannot share ownership by itself.
inline std::shared_ptr<UserLoginProcess> sharedOf(UserLoginProcessManager& pool, UserLoginProcess* process) {
  return process ? pool.userLoginProcessByTag(process->dwProcessIndex()) : nullptr;
}

// Gives null both for a missing record and for one of another type, and leaves the process
// unchanged.
template <typename T>
inline std::shared_ptr<T> recordOf(UserLoginProcess& process, uint16_t tag) {
  return std::dynamic_pointer_cast<T>(process.basicTlvByTag(tag));
}

// The pointer leads into the record, so it must not be used after the record is gone.
inline const std::vector<uint8_t>* bufferOf(const SorvProtocol::TlvPtr& record) {
  auto* buff = dynamic_cast<const SorvTlv_Buff*>(record.get());
  return buff ? &buff->acSigBuff : nullptr;
}

}  // namespace sorvel::sdk_detail
