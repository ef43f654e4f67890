#pragma once
// The request context of one login process: the current request's account, app ids, bitmap,
// receiver, calling queue and in-flight mark. The process makes a fresh one whenever it is reset.
// Every field may be read and written from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "login/sdk/SorvCallbackProtocol.h"
#include "platform/dispatch/Dispatch.h"

namespace sorvel {

class SorvelCustomDataForV2 {
 public:
  static constexpr size_t kMaxOtherAppids = 10;

  std::atomic<uint32_t> dwLoginAppid{0};
  std::atomic<uint32_t> dwLoginOtherNum{0};
  std::array<std::atomic<uint32_t>, kMaxOtherAppids> adwLoginOtherAppid{};
  std::atomic<uint32_t> dwLoginBitmap{0};
  std::atomic<int8_t> isInProcoess_v2{0};
  std::atomic<uint8_t> cSmsVerifyLoginFlag{0};

  // Held weakly: a receiver that is gone answers nothing.
  std::shared_ptr<SorvCallbackProtocol_v2> loginDelegate() const;
  void setLoginDelegate(std::weak_ptr<SorvCallbackProtocol_v2> receiver);
  bool hasLoginDelegate() const;
  std::optional<std::string> loginUserAccount() const;
  void setLoginUserAccount(std::optional<std::string> account);
  // Held strongly until the context is replaced; none: deliveries go on the run queue.
  std::shared_ptr<platform::DispatchQueue> fromQueue() const;
  void setFromQueue(std::shared_ptr<platform::DispatchQueue> queue);
  std::map<std::string, std::string> quickLoginDict() const;
  void setQuickLoginDict(std::map<std::string, std::string> dict);

  // Copies the first min(count, 10) entries; the count is kept as given.
  void setOtherAppids(uint32_t count, const uint32_t* list);
  std::vector<uint32_t> otherAppids() const;

  std::string description() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<SorvCallbackProtocol_v2> loginDelegate_;
  std::optional<std::string> loginUserAccount_;
  std::shared_ptr<platform::DispatchQueue> fromQueue_;
  std::map<std::string, std::string> quickLoginDict_;
};

}  // namespace sorvel
