/*
 * Hands out login processes from one lasting default and a pool whose members are reused. Values
 * set ahead of a request wait here until the next hand-out of either kind, which moves them into
 * that process and empties the store. A run queue set later reaches the existing engines as well
 * as those of processes pooled afterwards.
 */
#include "login/protocol/UserLoginProcessManager.h"

#include <algorithm>

#include "login/protocol/SorvProtocolHooks.h"

namespace sorvel {

UserLoginProcessManager::UserLoginProcessManager(uint16_t clientVer, std::string appVer, uint32_t pubNo,
                                                 uint32_t clientType, SorvSelfCallBackProcotol* delegate,
                                                 std::weak_ptr<void> sdkDelegate)
    : wUserVer_(clientVer),
      userAppVer_(std::move(appVer)),
      dwUserPubNo_(pubNo),
      dwUserClientType_(clientType),
      managerSdkDelegate_(std::move(sdkDelegate)),
      managerDelegate_(delegate) {
  // Runs before makeProcess, so the library is started before the first process is built.
  SorvStartProtocolLibrary();
  processArray_.reserve(5);
  defaultProcess_ = makeProcess();
}

std::shared_ptr<UserLoginProcess> UserLoginProcessManager::makeProcess() const {
  auto process =
      std::make_shared<UserLoginProcess>(wUserVer_, userAppVer_, dwUserPubNo_, dwUserClientType_, managerDelegate_);
  process->sdkDelegate = managerSdkDelegate_;
  return process;
}

// The caller holds monitor_, which is not recursive, so this must not lock it again. A sub-app id
// of 0 or an expired delegate means that none is waiting, and the process keeps the one it has.
void UserLoginProcessManager::applyPending(UserLoginProcess& process) {
  for (auto& [tag, tlv] : basicInfoTlvStore_) process.addBasicTlv(tlv);
  basicInfoTlvStore_.clear();
  if (dwTmpSubAppid_ != 0) {
    process.dwTmpSubAppid = dwTmpSubAppid_;
    dwTmpSubAppid_ = 0;
  }
  if (!tmpDelegate_.expired()) {
    process.sdkDelegate = tmpDelegate_;
    tmpDelegate_.reset();
  }
}

std::shared_ptr<UserLoginProcess> UserLoginProcessManager::emptyUserLoginProcess() {
  std::lock_guard lock(monitor_);
  // With A in use and B and C free, the loop ends on C, since it does not stop at the first match.
  std::shared_ptr<UserLoginProcess> found;
  // The last free one in pool order.
  for (const auto& process : processArray_)
    if (!process->isInUse) found = process;
  if (!found) {
    found = makeProcess();
    if (processQueue_) found->sorvProtocol()->setProtocolDispatchQueue(processQueue_);
    processArray_.push_back(found);
  }
  // The reset comes before the pending values, so it cannot wipe them.
  found->resetLoginProcess();
  found->isInUse = true;
  applyPending(*found);
  return found;
}

std::shared_ptr<UserLoginProcess> UserLoginProcessManager::defaultUserLoginProcess() {
  std::lock_guard lock(monitor_);
  applyPending(*defaultProcess_);
  return defaultProcess_;
}

std::shared_ptr<UserLoginProcess> UserLoginProcessManager::userLoginProcessByTag(int32_t tag) const {
  std::lock_guard lock(monitor_);
  if (defaultProcess_->dwProcessIndex() == tag) return defaultProcess_;
  for (const auto& process : processArray_)
    if (process->dwProcessIndex() == tag) return process;
  return nullptr;
}

void UserLoginProcessManager::setProcessDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(monitor_);
  // Without a new queue the stored one is still dropped, so processes pooled later are not given
  // it.
  processQueue_.reset();
  if (!queue) return;
  processQueue_ = std::move(queue);
  defaultProcess_->sorvProtocol()->setProtocolDispatchQueue(processQueue_);
  for (const auto& process : processArray_) process->sorvProtocol()->setProtocolDispatchQueue(processQueue_);
}

void UserLoginProcessManager::setPublicBasicInfoTlv(SorvProtocol::TlvPtr tlv) {
  if (!tlv) return;
  std::lock_guard lock(monitor_);
  // std::move is only a cast, so the tag can still be read for the key before the assignment
  // empties tlv.
  basicInfoTlvStore_[tlv->getTlvTagString()] = std::move(tlv);
}

// A process that is marked in use but idle does not count as open.
bool UserLoginProcessManager::anyConversationOpen() const {
  // State 0 is idle (the main login object names the states).
  auto open = [](const UserLoginProcess& p) { return p.iInProcess != 0 || p.iLoginState != 0; };
  if (open(*defaultProcess_)) return true;
  return std::any_of(processArray_.begin(), processArray_.end(), [&](const auto& p) { return open(*p); });
}

}  // namespace sorvel
