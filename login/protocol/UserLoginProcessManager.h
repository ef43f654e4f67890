#pragma once
// The login processes of the main login object: one default process (index 0) for requests without
// a tag, and a pool that grows by one process whenever a tagged request finds every pooled process
// in use. It also holds records, a sub-app id and a delegate that wait for the next process handed
// out, and hands the library's run queue to every process's engine.
//
// Threads: the main login object uses the pool on the run queue; handing out, lookups and the
// pending values take the pool's lock, so two callers never take the same free process and a
// lookup from another thread never sees the pool half-grown.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "login/protocol/UserLoginProcess.h"

namespace sorvel {

class UserLoginProcessManager {
 public:
  // `initWithClientVer:andAppVer:andPubNo:andClientType:andDelegate:andSdkDelegate:`. Neither the
  // main login object nor its delegate is owned.
  UserLoginProcessManager(uint16_t clientVer, std::string appVer, uint32_t pubNo, uint32_t clientType,
                          SorvSelfCallBackProcotol* delegate, std::weak_ptr<void> sdkDelegate);
  UserLoginProcessManager(const UserLoginProcessManager&) = delete;
  UserLoginProcessManager& operator=(const UserLoginProcessManager&) = delete;

  // The last free pooled process (or a new one), reset, in use, with the pending values applied.
  std::shared_ptr<UserLoginProcess> emptyUserLoginProcess();
  // The default process with the pending values applied; no reset.
  std::shared_ptr<UserLoginProcess> defaultUserLoginProcess();
  // The process with that index, or none.
  std::shared_ptr<UserLoginProcess> userLoginProcessByTag(int32_t tag) const;
  // None leaves the engines' queues as they are.
  void setProcessDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue);
  // Waits for the next process handed out; a record of the same tag replaces it.
  void setPublicBasicInfoTlv(SorvProtocol::TlvPtr tlv);
  // The pending values and the lookups take the pool's lock: they may come from other threads.
  uint32_t dwTmpSubAppid() const {
    std::lock_guard lock(monitor_);
    return dwTmpSubAppid_;
  }
  void setDwTmpSubAppid(uint32_t v) {
    std::lock_guard lock(monitor_);
    dwTmpSubAppid_ = v;
  }
  std::weak_ptr<void> tmpDelegate() const {
    std::lock_guard lock(monitor_);
    return tmpDelegate_;
  }
  void setTmpDelegate(std::weak_ptr<void> v) {
    std::lock_guard lock(monitor_);
    tmpDelegate_ = std::move(v);
  }

  const std::vector<std::shared_ptr<UserLoginProcess>>& processArray() const { return processArray_; }
  // Whether any process has a login under way: sent, or waiting for the person (a picture, an
  // SMS code). On the run queue.
  bool anyConversationOpen() const;
  std::shared_ptr<platform::DispatchQueue> processQueue() const { return processQueue_; }

 private:
  std::shared_ptr<UserLoginProcess> makeProcess() const;
  void applyPending(UserLoginProcess& process);

  uint16_t wUserVer_;
  std::string userAppVer_;
  uint32_t dwUserPubNo_;
  uint32_t dwUserClientType_;
  std::weak_ptr<void> managerSdkDelegate_;
  SorvSelfCallBackProcotol* managerDelegate_;
  std::shared_ptr<UserLoginProcess> defaultProcess_;
  std::vector<std::shared_ptr<UserLoginProcess>> processArray_;
  std::shared_ptr<platform::DispatchQueue> processQueue_;
  std::map<std::string, SorvProtocol::TlvPtr> basicInfoTlvStore_;
  uint32_t dwTmpSubAppid_ = 0;
  std::weak_ptr<void> tmpDelegate_;
  mutable std::mutex monitor_;
};

}  // namespace sorvel
