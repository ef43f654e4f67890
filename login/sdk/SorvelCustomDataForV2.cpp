/*
 * Keeps the request's receiver, account, queue and dictionary behind one mutex, while the numeric
 * fields are atomics used without it. Getters return copies or strong pointers, so a caller goes
 * on working with what it got after another thread replaces the field. Each call is consistent by
 * itself only: two calls in a row may see values of different requests.
 */
#include "login/sdk/SorvelCustomDataForV2.h"

#include <algorithm>
#include <cstdio>

namespace sorvel {

std::shared_ptr<SorvCallbackProtocol_v2> SorvelCustomDataForV2::loginDelegate() const {
  std::lock_guard lock(mutex_);
  return loginDelegate_.lock();
}

void SorvelCustomDataForV2::setLoginDelegate(std::weak_ptr<SorvCallbackProtocol_v2> receiver) {
  std::lock_guard lock(mutex_);
  loginDelegate_ = std::move(receiver);
}

// The answer may be outdated at once; code that delivers must take loginDelegate() and test that
// pointer.
bool SorvelCustomDataForV2::hasLoginDelegate() const {
  std::lock_guard lock(mutex_);
  return !loginDelegate_.expired();
}

std::optional<std::string> SorvelCustomDataForV2::loginUserAccount() const {
  std::lock_guard lock(mutex_);
  return loginUserAccount_;
}

void SorvelCustomDataForV2::setLoginUserAccount(std::optional<std::string> account) {
  std::lock_guard lock(mutex_);
  loginUserAccount_ = std::move(account);
}

std::shared_ptr<platform::DispatchQueue> SorvelCustomDataForV2::fromQueue() const {
  std::lock_guard lock(mutex_);
  return fromQueue_;
}

void SorvelCustomDataForV2::setFromQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  fromQueue_ = std::move(queue);
}

std::map<std::string, std::string> SorvelCustomDataForV2::quickLoginDict() const {
  std::lock_guard lock(mutex_);
  return quickLoginDict_;
}

void SorvelCustomDataForV2::setQuickLoginDict(std::map<std::string, std::string> dict) {
  std::lock_guard lock(mutex_);
  quickLoginDict_ = std::move(dict);
}

// With count 12 the stored number is 12 but ten ids are copied, and otherAppids() returns ten. A
// null list still changes the count and leaves the earlier ids in place.
void SorvelCustomDataForV2::setOtherAppids(uint32_t count, const uint32_t* list) {
  dwLoginOtherNum = count;
  if (!list) return;
  const size_t n = std::min<size_t>(count, kMaxOtherAppids);
  for (size_t i = 0; i < n; ++i) adwLoginOtherAppid[i] = list[i];
}

std::vector<uint32_t> SorvelCustomDataForV2::otherAppids() const {
  const size_t n = std::min<size_t>(dwLoginOtherNum.load(), kMaxOtherAppids);
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = adwLoginOtherAppid[i].load();
  return out;
}

// Must not hold mutex_ here: the accessors called below lock it themselves and it is not
// recursive. The head text needs at most 96 characters, so it fits its buffer.
std::string SorvelCustomDataForV2::description() const {
  char head[160];
  std::snprintf(head, sizeof head, "********dd*******  dwLoginAppid=%u, dwLoginOtherNum=%u, dwLoginBitmap=%x, ",
                dwLoginAppid.load(), dwLoginOtherNum.load(), dwLoginBitmap.load());
  const auto receiver = loginDelegate();
  char receiverText[32];
  std::snprintf(receiverText, sizeof receiverText, "%p", static_cast<const void*>(receiver.get()));
  return std::string(head) + "loginUserAccount=" + loginUserAccount().value_or("(null)") +
         ", LoginType=" + std::to_string(cSmsVerifyLoginFlag.load()) +
         ", delegate=" + (receiver ? std::string(receiverText) : std::string("(null)"));
}

}  // namespace sorvel
